/*
 * Checks how stored files are gathered into batches, with a clock that moves when a test moves it.
 * The fixture's two callbacks record what is offered to the clipboard and what is handed on, and a
 * log sink keeps the messages. Each test adds files, advances the clock through the fixture and
 * then reads the records.
 */
#include "app/arrivals.h"

#include <condition_variable>

#include <gtest/gtest.h>

#include "base/log.h"

namespace app {
namespace {

using namespace std::chrono_literals;

class ArrivalsTest : public ::testing::Test {
 protected:
  ArrivalsTest()
      : timers("arrivals", clock),
        arrivals(
            timers,
            [this](const std::vector<std::string>& paths) -> base::Status {
              offered.push_back(paths);
              if (refuse) return base::Fail("no clipboard");
              return {};
            },
            [this](std::vector<std::string> paths) { batches.push_back(std::move(paths)); }) {
    base::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(logMu);
      // Drops the 20 characters in front of the message, so the tests compare text that starts at
      // "clipboard:".
      logs.emplace_back(line.substr(20));
    });
  }
  ~ArrivalsTest() override {
    // Shutting down first meets the rule of the Arrivals destructor: no flush may still run when
    // the members go. The sink is cleared next because it writes to this fixture's log.
    timers.Shutdown();
    base::SetLogSink(nullptr);
  }

  // Moves the clock and lets what came due run.
  void advance(base::Duration d) {
    clock.Advance(d);
    timers.Flush();
  }

  base::ManualClock clock;
  base::Sequence timers;
  // Touched by the timers only, read after Flush.
  std::vector<std::vector<std::string>> offered, batches;
  bool refuse = false;
  std::mutex logMu;
  std::vector<std::string> logs;
  // Declared last, so it is built after the sequence it refers to and destroyed before it; its
  // destructor may still cancel a timer there.
  Arrivals arrivals;
};

TEST_F(ArrivalsTest, ABurstIsOneBatchAfterItsLastFile) {
  arrivals.Add("/d/a.txt");
  advance(1s);
  arrivals.Add("/d/b.txt");
  // Now at 2.499 s: the first file's own wait would have ended at 1.5 s, but the second, added at
  // 1 s, moved the end to 2.5 s.
  advance(1499ms);
  EXPECT_TRUE(batches.empty());
  advance(1ms);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0], (std::vector<std::string>{"/d/a.txt", "/d/b.txt"}));
  EXPECT_EQ(offered, batches);

  // A third file two seconds later forms a batch of its own.
  advance(500ms);
  arrivals.Add("/d/c.txt");
  advance(1500ms);
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[1], std::vector<std::string>{"/d/c.txt"});
  EXPECT_EQ(offered.back(), std::vector<std::string>{"/d/c.txt"});
  advance(10s);
  EXPECT_EQ(batches.size(), 2u);
  EXPECT_EQ(timers.Delays().size(), 0u);
  std::lock_guard lock(logMu);
  EXPECT_EQ(logs, (std::vector<std::string>{"clipboard: 2 received file(s) ready to paste",
                                            "clipboard: 1 received file(s) ready to paste"}));
}

TEST_F(ArrivalsTest, ABatchTheClipboardRefusesStillReachesTheList) {
  // Set before the file is added, so the flush on the timers sees it.
  refuse = true;
  arrivals.Add("/d/a.txt");
  advance(1500ms);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0], std::vector<std::string>{"/d/a.txt"});
  std::lock_guard lock(logMu);
  EXPECT_EQ(logs, std::vector<std::string>{
                      "clipboard: could not offer 1 received file(s) for pasting: no clipboard"});
}

TEST_F(ArrivalsTest, FilesFromManyThreadsAllArrive) {
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([this, t] {
      for (int i = 0; i < 50; ++i)
        arrivals.Add("/d/" + std::to_string(t) + "-" + std::to_string(i));
    });
  for (auto& s : senders)
    s.join();
  // The clock stood still while the threads added, so each new timer was due at the same 1500 ms
  // and replaced the one before: 4 times 50 files, one batch.
  advance(1500ms);
  size_t total = 0;
  for (const auto& b : batches)
    total += b.size();
  EXPECT_EQ(total, 200u);
  EXPECT_EQ(batches.size(), 1u);
}

}  // namespace
}  // namespace app
