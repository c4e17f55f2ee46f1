/*
 * Checks the feed and its wording with tables of cases. For the feed, each case plays a list of
 * events into a new FileFeed, compares the snapshot's rows and totals, then resets it and expects
 * nothing left. The other tests call one formatting function per row and compare the whole string,
 * with the cases gathered around the points where the wording changes.
 */
#include "app/feed.h"

#include <gtest/gtest.h>

namespace app {
namespace {

using namespace std::chrono;
using agent::FileActivity;

// A fixed moment, so that the times in the expected rows can be written out and compared exactly.
const base::Time t0 = base::Time(sys_days(2024y / March / 1) + 12h);

// Makes an event sec seconds after t0. The path is the same for all events, since a feed row has
// no field for it.
FileActivity act(agent::FileActivityKind kind, std::string name, int64_t bytes = 0, int sec = 0) {
  return FileActivity{
      .Kind = kind, .Name = std::move(name), .Path = "/x", .Bytes = bytes, .At = t0 + seconds(sec)};
}

TEST(FileFeedTest, KeepsTheNewestAndCounts) {
  using K = agent::FileActivityKind;
  struct Case {
    std::string what;
    std::vector<FileActivity> events;
    // Compared with the defaulted operator==, so kind, name, bytes and time must all match, and so
    // must the order.
    std::vector<FeedItem> want;  // newest first
    int taken, arrived;
  };
  // The third listing of the folder walk carries 7 bytes but 0 is expected, because a listing that
  // replaces another is stored with Bytes 0. In the case of six events the first three downloads
  // lose their rows, yet Taken is still 5.
  const Case cases[] = {
      {"folder walk is one line",
       {act(K::FolderBrowsed, "/home", 0, 1), act(K::FolderBrowsed, "/home/al", 0, 2),
        act(K::FolderBrowsed, "/home/al/Documents", 7, 3)},
       {{K::FolderBrowsed, "/home/al/Documents", 0, t0 + 3s}},
       0,
       0},
      {"a download between listings",
       {act(K::FolderBrowsed, "/a", 0, 1), act(K::FileTaken, "x.pdf", 10, 2),
        act(K::FolderBrowsed, "/b", 0, 3)},
       {{K::FolderBrowsed, "/b", 0, t0 + 3s},
        {K::FileTaken, "x.pdf", 10, t0 + 2s},
        {K::FolderBrowsed, "/a", 0, t0 + 1s}},
       1,
       0},
      {"five downloads and an upload",
       {act(K::FileTaken, "1", 1, 1), act(K::FileTaken, "2", 2, 2), act(K::FileTaken, "3", 3, 3),
        act(K::FileTaken, "4", 4, 4), act(K::FileTaken, "5", 5, 5),
        act(K::FileArrived, "up.txt", 6, 6)},
       {{K::FileArrived, "up.txt", 6, t0 + 6s},
        {K::FileTaken, "5", 5, t0 + 5s},
        {K::FileTaken, "4", 4, t0 + 4s}},
       5,
       1},
      {"clipboard events are rows, not counts",
       {act(K::ClipboardShared, "4 characters of text", 0, 1),
        act(K::ClipboardReplaced, "1 character of text", 0, 2)},
       {{K::ClipboardReplaced, "1 character of text", 0, t0 + 2s},
        {K::ClipboardShared, "4 characters of text", 0, t0 + 1s}},
       0,
       0},
  };
  for (const auto& c : cases) {
    // A new feed for each case, so no rows or totals carry over even if Reset fails.
    FileFeed feed;
    for (const auto& e : c.events)
      feed.Add(e);
    auto snap = feed.Snapshot();
    EXPECT_EQ(snap.Items, c.want) << c.what;
    EXPECT_EQ(snap.Taken, c.taken) << c.what;
    EXPECT_EQ(snap.Arrived, c.arrived) << c.what;
    feed.Reset();
    snap = feed.Snapshot();
    EXPECT_TRUE(snap.Items.empty());
    // Neither total can be below 0 here, so a sum of 0 means that both are.
    EXPECT_EQ(snap.Taken + snap.Arrived, 0);
  }
}

TEST(FileFeedTest, SummaryLine) {
  struct Case {
    int taken, arrived;
    std::string want;
  };
  // The singular is chosen for each half by itself, as in 5 and 1, and the separator appears only
  // when both halves do.
  const Case cases[] = {
      {0, 0, ""},
      {1, 0, "1 file copied from this PC"},
      {0, 1, "1 file sent to you"},
      {5, 1, "5 files copied from this PC   \u00b7   1 file sent to you"},
      {2, 3, "2 files copied from this PC   \u00b7   3 files sent to you"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SummaryLine(c.taken, c.arrived), c.want) << c.taken << " " << c.arrived;
}

TEST(FileFeedTest, HumanSize) {
  struct Case {
    int64_t n;
    std::string want;
  };
  // The pairs sit on either side of each change: 1023 and 1024 for the unit, 10 * 1024 - 1 and 10
  // * 1024 for the decimal.
  const Case cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {10 * 1024 - 1, "10.0 KB"},
      {10 * 1024, "10 KB"},
      {1023 * 1024, "1023 KB"},
      {1024 * 1024, "1.0 MB"},
      {int64_t{5} << 30, "5.0 GB"},
      {int64_t{3} << 40, "3.0 TB"},
      {int64_t{2048} << 40, "2048 TB"},  // TB is the last unit
  };
  for (const auto& c : cases)
    EXPECT_EQ(HumanSize(c.n), c.want) << c.n;
}

TEST(FileFeedTest, ShortPath) {
  struct Case {
    std::string in, want;
  };
  // "/" is trimmed to nothing and still comes back as "/", because a path that needs no cut is
  // returned as given. A backslash is part of a name and does not separate.
  const Case cases[] = {
      {"This PC", "This PC"},
      {"/", "/"},
      {"/home", "/home"},
      {"/home/", "/home/"},
      {"/home/bob/Documents", "\u2026/bob/Documents"},
      {"/home/bob/Documents///", "\u2026/bob/Documents"},
      {"/media/usb/a b/c\\d", "\u2026/a b/c\\d"},
      {"home/bob", "home/bob"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ShortPath(c.in), c.want) << c.in;
}

TEST(FileFeedTest, ClipSummary) {
  struct Case {
    std::string in, want;
  };
  // The two bytes of "\xc3\xa9" and the four of "\xf0\x9f\x98\x80" make one code point each.
  const Case cases[] = {
      {"", "0 characters of text"},        {"a", "1 character of text"},
      {"\xc3\xa9", "1 character of text"}, {"\xf0\x9f\x98\x80!", "2 characters of text"},
      {"ab\xff", "3 characters of text"},  // an invalid byte counts once
  };
  for (const auto& c : cases)
    EXPECT_EQ(ClipSummary(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace app
