#include "base/wakeup.h"

#include <thread>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(WakeupTest, NoticesWakeTheSleeperOnceEach) {
  ManualClock clock;
  Wakeup w;

  // Without a notice the deadline ends the sleep.
  std::thread t([&] { EXPECT_FALSE(w.SleepUntil(clock, clock.Mono() + 5s)); });
  ASSERT_TRUE(clock.WaitForSleeperAt(5s));
  clock.Advance(5s);
  t.join();

  // A notice wakes a sleeper without the clock moving, again and again.
  for (int i = 0; i < 3; ++i) {
    std::thread s([&] { EXPECT_TRUE(w.SleepUntil(clock, clock.Mono() + 1h)); });
    ASSERT_TRUE(clock.WaitForSleeperAt(1h));
    w.Notify();
    s.join();
  }

  // Notices given while awake are kept, as one: the next sleep returns at
  // once and the one after waits.
  w.Notify();
  w.Notify();
  EXPECT_TRUE(w.SleepUntil(clock, clock.Mono() + 1h));
  std::thread u([&] { EXPECT_FALSE(w.SleepUntil(clock, clock.Mono() + 2s)); });
  ASSERT_TRUE(clock.WaitForSleeperAt(2s));
  clock.Advance(2s);
  u.join();
}

TEST(WakeupTest, NoticeFromAnotherThreadIsNeverLost) {
  // Each round the sleeper must see the round's notice, whichever side comes
  // first.
  ManualClock clock;
  Wakeup w;
  for (int i = 0; i < 200; ++i) {
    std::thread n([&] { w.Notify(); });
    EXPECT_TRUE(w.SleepUntil(clock, clock.Mono() + 1h));
    n.join();
  }
}

}  // namespace
}  // namespace base
