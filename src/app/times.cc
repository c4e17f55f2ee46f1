/*
 * Converts time points to RFC 3339 text and back, and words an age for people. Formatting and
 * parsing both work in whole seconds and treat the fraction separately, because calendar
 * arithmetic in nanoseconds would overflow near the ends of the range. The local form looks up the
 * offset for the given moment and leaves the rest to the general formatter. Nothing is kept
 * between calls, but the local offset depends on the process's time zone setting.
 */
#include "app/times.h"

#include <charconv>
#include <ctime>

#include <fmt/format.h>

namespace app {

using namespace std::chrono;

namespace {

// Reads exactly n digits at text[pos], or -1.
int digits(std::string_view text, size_t pos, size_t n) {
  if (pos + n > text.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    char ch = text[i];
    if (ch < '0' || ch > '9') return -1;
    // Callers ask for four digits at most, so v cannot overflow.
    v = v * 10 + (ch - '0');
  }
  return v;
}

}  // namespace

std::string FormatRFC3339(base::Time t, seconds offset) {
  // In whole seconds: near either end of what a time holds, the start of its
  // day (or the time moved by the offset) is past what nanoseconds can count.
  const auto whole = floor<seconds>(t);
  // floor rounds down before 1970 too, so t - whole is never negative: a quarter second before the
  // epoch gives whole = -1 s and a fraction of .75.
  const auto local = whole + offset;
  const auto date = floor<days>(local);
  year_month_day ymd{date};
  hh_mm_ss<seconds> hms{local - date};
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (auto ns = duration_cast<nanoseconds>(t - whole).count(); ns != 0) {
    std::string frac = fmt::format("{:09}", ns);
    // 250 ms prints as "250000000" and is cut to "25". ns is not zero here, so a digit is left.
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  if (offset == seconds(0)) return out + "Z";
  // The sign is taken off first so that quotient and remainder are both positive: -19800 s is 330
  // min, written "-05:30".
  auto off = duration_cast<minutes>(offset < seconds(0) ? -offset : offset).count();
  return out + fmt::format("{}{:02}:{:02}", offset < seconds(0) ? '-' : '+', off / 60, off % 60);
}

seconds LocalOffset(base::Time t) {
  std::time_t tt = system_clock::to_time_t(t);
  std::tm tm{};
  // A moment the C library cannot convert counts as UTC.
  if (!localtime_r(&tt, &tm)) return seconds(0);
  return seconds(tm.tm_gmtoff);
}

std::string FormatRFC3339Local(base::Time t) {
  return FormatRFC3339(t, LocalOffset(t));
}

// The first 19 characters have fixed places, then comes the optional fraction, and all that
// remains must be the zone, so trailing text is refused.
base::Result<base::Time> ParseRFC3339(std::string_view text) {
  auto bad = [&] { return base::Fail(base::Errorf("not an RFC 3339 time: \"{}\"", text)); };
  // 2006-01-02T15:04:05
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':')
    return bad();
  int y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
  int h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
  if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || s < 0) return bad();
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // ok() knows month lengths and leap years. A leap second, written :60, is refused.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return bad();
  size_t pos = 19;
  nanoseconds frac{0};
  // The length check above guarantees that text[19] exists.
  if (text[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t ns = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits after the ninth are skipped, not rounded.
      if (pos - start < 9) ns = ns * 10 + (text[pos] - '0');
      ++pos;
    }
    if (pos == start) return bad();
    // Scales a short fraction up: ".25" reads as 25 and takes seven more zeros.
    for (size_t n = pos - start; n < 9; ++n)
      ns *= 10;
    frac = nanoseconds(ns);
  }
  seconds offset{0};
  std::string_view zone = text.substr(pos);
  if (zone == "Z" || zone == "z") {
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int oh = digits(zone, 1, 2), om = digits(zone, 4, 2);
    if (oh < 0 || om < 0 || oh > 23 || om > 59) return bad();
    offset = hours(oh) + minutes(om);
    if (zone[0] == '-') offset = -offset;
  } else {
    return bad();
  }
  // A time counts nanoseconds in 64 bits (1677 to 2262): a date outside
  // that span is refused rather than wrapped round.
  const sys_seconds at = sys_days(ymd) + hours(h) + minutes(mi) + seconds(s) - offset;
  // Both end seconds are refused whole, which leaves room to add the fraction without overflow.
  constexpr seconds span = duration_cast<seconds>(system_clock::duration::max());
  if (at.time_since_epoch() >= span || at.time_since_epoch() <= -span) return bad();
  return time_point_cast<system_clock::duration>(at) + frac;
}

std::string HumanSince(base::Time t, base::Time now) {
  auto d = now - t;
  if (d < minutes(1)) return "just now";
  if (d < hours(1)) return fmt::format("{} min ago", duration_cast<minutes>(d).count());
  if (d < hours(24)) return fmt::format("{} hr ago", duration_cast<hours>(d).count());
  if (d < hours(48)) return "yesterday";
  // Elapsed time, not calendar days: 71 h 59 min is 71 / 24 = 2.
  return fmt::format("{} days ago", duration_cast<hours>(d).count() / 24);
}

}  // namespace app
