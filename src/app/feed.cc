/*
 * Keeps a short list of recent events with two running totals, and words counts, sizes, paths and
 * clipboard text for display. Add, Snapshot and Reset hold the same mutex, so the rows and totals
 * of one snapshot belong together. The formatting functions share no state with the feed.
 */
#include "app/feed.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"

namespace app {

void FileFeed::Add(const agent::FileActivity& a) {
  std::lock_guard lock(mu);
  if (a.Kind == agent::FileTaken) ++taken;
  if (a.Kind == agent::FileArrived) ++arrived;
  // Only the newest row is compared, so a download between two listings keeps both of them.
  if (a.Kind == agent::FolderBrowsed && !items.empty() &&
      items.front().Kind == agent::FolderBrowsed) {
    items.front() = FeedItem{.Kind = a.Kind, .Name = a.Name, .Bytes = 0, .At = a.At};
    return;
  }
  items.insert(items.begin(),
               FeedItem{.Kind = a.Kind, .Name = a.Name, .Bytes = a.Bytes, .At = a.At});
  // Drops the oldest row; the totals still count it.
  if (items.size() > FeedRows) items.resize(FeedRows);
}

FeedSnapshot FileFeed::Snapshot() const {
  std::lock_guard lock(mu);
  return FeedSnapshot{.Items = items, .Taken = taken, .Arrived = arrived};
}

void FileFeed::Reset() {
  std::lock_guard lock(mu);
  items.clear();
  taken = 0;
  arrived = 0;
}

namespace {

std::string files(int n) {
  return n == 1 ? "1 file" : fmt::format("{} files", n);
}

}  // namespace

std::string SummaryLine(int taken, int arrived) {
  std::string out;
  if (taken > 0) out = files(taken) + " copied from this PC";
  if (arrived > 0) {
    if (!out.empty()) out += "   \u00b7   ";
    out += files(arrived) + " sent to you";
  }
  return out;
}

std::string HumanSize(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  static constexpr const char* units[] = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(n) / 1024;
  size_t u = 0;
  // The bound on u keeps the last unit for larger values: 2048 TB stays 2048 TB.
  while (v >= 1024 && u + 1 < std::size(units)) {
    v /= 1024;
    ++u;
  }
  // The choice is made before rounding: 10239 bytes are 9.999 KB, so they show as "10.0 KB", while
  // 10240 show as "10 KB".
  return v < 10 ? fmt::format("{:.1f} {}", v, units[u]) : fmt::format("{:.0f} {}", v, units[u]);
}

std::string ShortPath(std::string_view p) {
  std::string_view trimmed = p;
  while (!trimmed.empty() && trimmed.back() == '/')
    trimmed.remove_suffix(1);
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t slash = trimmed.find('/', start);
    // For the last part slash is npos, and the huge length makes substr take the rest.
    parts.push_back(trimmed.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // A leading slash makes an empty first part, so "/home" has two parts and "/home/bob/Documents"
  // four. The uncut path is returned with its trailing slashes.
  if (parts.size() <= 2) return std::string(p);
  return fmt::format("\u2026/{}/{}", parts[parts.size() - 2], parts.back());
}

std::string ClipSummary(std::string_view text) {
  // Code points; a byte that starts no valid sequence counts as one.
  int n = 0;
  // Steps over at least one byte each time, so the loop ends on invalid text too.
  for (size_t i = 0; i < text.size(); ++n)
    i += std::max<size_t>(1, base::Utf8SequenceLength(text.substr(i)));
  return n == 1 ? "1 character of text" : fmt::format("{} characters of text", n);
}

}  // namespace app
