// The activity feed of the main window: the newest file and clipboard events
// of the technician's visits, and how many files were taken and received
// since the last connection request.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "base/clock.h"

namespace app {

// Rows of the feed shown at once.
inline constexpr size_t FeedRows = 3;

struct FeedItem {
  agent::FileActivityKind Kind = agent::FileTaken;
  std::string Name;
  int64_t Bytes = 0;
  base::Time At;

  friend bool operator==(const FeedItem&, const FeedItem&) = default;
};

struct FeedSnapshot {
  std::vector<FeedItem> Items;  // newest first, at most FeedRows
  int Taken = 0;                // FileTaken events since the last reset
  int Arrived = 0;              // FileArrived events since the last reset
};

// Safe to use from any thread.
class FileFeed {
 public:
  // Records one event. A folder listing right after another replaces it, so
  // a walk through folders shows as one line naming the latest.
  void Add(const agent::FileActivity& a);
  FeedSnapshot Snapshot() const;
  void Reset();

 private:
  mutable std::mutex mu;  // guards items, taken and arrived
  std::vector<FeedItem> items;
  int taken = 0;
  int arrived = 0;
};

// "2 files copied from this PC   ·   1 file sent to you"; empty when both are 0.
std::string SummaryLine(int taken, int arrived);
// "512 B", "1.5 KB", "12 MB", ... up to TB.
std::string HumanSize(int64_t n);
// A folder path cut to its last two elements after "…/" when it has more;
// "/" separates.
std::string ShortPath(std::string_view p);
// "1 character of text" or "%d characters of text", counting code points.
std::string ClipSummary(std::string_view text);

}  // namespace app
