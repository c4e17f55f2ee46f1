/*
 * Checks the time formatting, parsing and age wording against tables of cases. Most cases are
 * offsets from one fixed noon in UTC, so the expected text can be worked out by hand. The zone
 * test changes the TZ variable of the whole process and puts it back at its end.
 */
#include "app/times.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace app {
namespace {

using namespace std::chrono;

// 2024-03-01T12:00:00Z
const base::Time noon = base::Time(sys_days(2024y / March / 1) + 12h);

// Each text is also parsed back, so one table checks both directions and shows that no precision
// is lost on the way.
TEST(TimesTest, FormatRFC3339) {
  struct Case {
    nanoseconds after;
    seconds offset;
    std::string want;
  };
  // The leap day case: noon less 12 h 1 s is 23:59:59Z on 29 February, and one hour behind UTC
  // that reads 22:59:59.
  const Case cases[] = {
      {0ns, 0s, "2024-03-01T12:00:00Z"},
      {250ms, 0s, "2024-03-01T12:00:00.25Z"},
      {1ns, 0s, "2024-03-01T12:00:00.000000001Z"},
      {123456789ns, 3600s, "2024-03-01T13:00:00.123456789+01:00"},
      {500ms, -(5h + 30min), "2024-03-01T06:30:00.5-05:30"},
      {13h, 0s, "2024-03-02T01:00:00Z"},
      {-12h - 1s, -1h, "2024-02-29T22:59:59-01:00"},  // across a leap day, backwards
      {0ns, 14h, "2024-03-02T02:00:00+14:00"},
  };
  for (const auto& c : cases) {
    auto t = noon + duration_cast<system_clock::duration>(c.after);
    EXPECT_EQ(FormatRFC3339(t, c.offset), c.want);
    auto back = ParseRFC3339(c.want);
    ASSERT_TRUE(back) << c.want;
    EXPECT_EQ(*back, t) << c.want;
  }
}

TEST(TimesTest, ParseRFC3339) {
  struct Case {
    std::string in;
    std::optional<nanoseconds> after;  // from noon; nullopt: refused
  };
  const Case cases[] = {
      {"2024-03-01T12:00:00Z", 0ns},
      {"2024-03-01t12:00:00z", 0ns},
      {"2024-03-01T14:30:00+02:30", 0ns},
      {"2024-03-01T12:00:00.1234567891234Z", 123456789ns},  // kept to the nanosecond
      {"2024-03-01T12:00:00.5", std::nullopt},              // no zone
      {"2024-03-01T12:00:00.Z", std::nullopt},
      {"2024-03-01 12:00:00Z", std::nullopt},
      {"2024-02-30T12:00:00Z", std::nullopt},
      {"2023-02-29T12:00:00Z", std::nullopt},
      {"2024-03-01T24:00:00Z", std::nullopt},
      {"2024-03-01T12:60:00Z", std::nullopt},
      {"2024-03-01T12:00:60Z", std::nullopt},
      {"2024-03-01T12:00:00+24:00", std::nullopt},
      {"2024-03-01T12:00:00+0100", std::nullopt},
      {"2024-03-01T12:00:00Zjunk", std::nullopt},
      {"2024-3-01T12:00:00Z", std::nullopt},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    // Stops here on a mismatch, because the lines below read both optionals.
    ASSERT_EQ(t.has_value(), c.after.has_value()) << c.in;
    if (t) {
      EXPECT_EQ(*t, noon + duration_cast<system_clock::duration>(*c.after)) << c.in;
    }
  }
}

// Times are nanoseconds in 64 bits: dates past either end are refused, not
// wrapped round into another century.
TEST(TimesTest, ParseRFC3339RefusesDatesATimeCannotHold) {
  // The largest count is about 9223372036.85 s after 1970, within the second 23:47:16, and the
  // parser refuses that partial second. The -00:01 case looks in range but is a minute later in
  // UTC, which puts it past the end.
  const struct {
    std::string in;
    bool ok;
  } cases[] = {
      {"2262-04-11T23:47:15.999999999Z", true}, {"2262-04-11T23:47:16Z", false},
      {"2262-04-11T23:47:15-00:01", false},     {"8201-03-01T12:00:00Z", false},
      {"9999-12-31T23:59:59Z", false},          {"1677-09-21T00:12:45Z", true},
      {"1677-09-21T00:12:44Z", false},          {"0000-01-01T00:00:00Z", false},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_EQ(t.has_value(), c.ok) << c.in;
    if (t) {
      // Formatting is checked at the ends as well: midnight of 1677-09-21 lies before the earliest
      // moment nanoseconds can hold, so the formatter must find the day in seconds.
      EXPECT_EQ(FormatRFC3339(*t, 0s), c.in) << c.in;
    }
  }
}

TEST(TimesTest, LocalFormUsesTheZoneOfTheMachine) {
  // Copied into a string, since setenv may invalidate the pointer getenv returned.
  std::string old = std::getenv("TZ") ? std::getenv("TZ") : "";
  // Tells an unset TZ from an empty one, which are restored differently.
  bool had = std::getenv("TZ") != nullptr;
  struct Case {
    const char* tz;
    std::string want;
  };
  // POSIX zone strings need no zone database: "XST-1:30" is 1 h 30 ahead of UTC.
  const Case cases[] = {
      {"UTC0", "2024-03-01T12:00:00.75Z"},
      {"XST-1:30", "2024-03-01T13:30:00.75+01:30"},
      {"YST8", "2024-03-01T04:00:00.75-08:00"},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    // localtime_r need not reread TZ by itself, so tzset is called after each change.
    tzset();
    EXPECT_EQ(FormatRFC3339Local(noon + 750ms), c.want) << c.tz;
  }
  if (had) {
    setenv("TZ", old.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(TimesTest, HumanSince) {
  struct Case {
    system_clock::duration ago;
    std::string want;
  };
  // Pairs sit on both sides of each limit, and a negative age means a time after now.
  const Case cases[] = {
      {-5min, "just now"}, {0s, "just now"},
      {59s, "just now"},   {59s + 999ms, "just now"},
      {60s, "1 min ago"},  {59min + 59s, "59 min ago"},
      {1h, "1 hr ago"},    {23h + 59min, "23 hr ago"},
      {24h, "yesterday"},  {47h + 59min, "yesterday"},
      {48h, "2 days ago"}, {71h + 59min, "2 days ago"},
      {72h, "3 days ago"}, {24h * 400, "400 days ago"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HumanSince(noon - c.ago, noon), c.want)
        << duration_cast<seconds>(c.ago).count() << " s";
}

}  // namespace
}  // namespace app
