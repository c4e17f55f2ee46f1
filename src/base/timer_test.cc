#include "base/timer.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(TimerTest, RunsOnceAfterItsDuration) {
  ManualClock clock;
  TaskGroup tasks;
  std::atomic<int> runs{0};
  auto timer = Timer::AfterFunc(clock, tasks, 60s, [&] { runs++; });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(59s);
  EXPECT_EQ(runs, 0);
  clock.Advance(1s);
  tasks.Wait();
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(timer->Stop());  // too late
}

TEST(TimerTest, StopKeepsItFromRunning) {
  ManualClock clock;
  TaskGroup tasks;
  std::atomic<int> runs{0};
  auto timer = Timer::AfterFunc(clock, tasks, 60s, [&] { runs++; });
  EXPECT_TRUE(timer->Stop());
  EXPECT_FALSE(timer->Stop());
  tasks.Wait();  // the task ends without waiting for the clock
  clock.Advance(120s);
  EXPECT_EQ(runs, 0);
}

TEST(TimerTest, StopRacingTheDeadlineRunsOrStopsExactlyOnce) {
  for (int i = 0; i < 200; i++) {
    ManualClock clock;
    TaskGroup tasks;
    std::atomic<int> runs{0};
    auto timer = Timer::AfterFunc(clock, tasks, 1s, [&] { runs++; });
    ASSERT_TRUE(clock.WaitForSleepers(1));
    std::atomic<bool> stopped{false};
    std::thread stopper([&] { stopped = timer->Stop(); });
    clock.Advance(1s);
    stopper.join();
    tasks.Wait();
    EXPECT_EQ(runs + (stopped ? 1 : 0), 1);
  }
}

TEST(TaskGroupTest, WaitsForEveryTask) {
  std::atomic<int> done{0};
  {
    TaskGroup tasks;
    OnceSignal go;
    for (int i = 0; i < 8; i++)
      tasks.Go([&] {
        go.Wait();
        done++;
      });
    go.Fire();
  }  // the destructor waits
  EXPECT_EQ(done, 8);
}

}  // namespace
}  // namespace base
