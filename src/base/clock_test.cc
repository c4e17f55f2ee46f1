/*
 * Tests sleeping on both clocks and the duration text. The manual-clock tests sleep in a second
 * thread and wait until it is registered before they advance the clock or fire the stop signal, so
 * the outcome does not depend on thread timing.
 */
#include "base/clock.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(ManualClockTest, SleeperWakesWhenTimeReachesItsDeadline) {
  ManualClock clock;
  Time start = clock.Now();
  std::atomic<bool> done{false};
  // A plain bool is enough, as it is read only after join; done is atomic because it is read while
  // the thread runs.
  bool result = false;
  std::thread t([&] {
    result = clock.Sleep(10s, nullptr);
    done = true;
  });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(clock.Sleepers(), std::vector<Duration>{10s});
  EXPECT_TRUE(clock.WaitForSleeperAt(10s));
  // The match is exact: a sleeper due in 10s does not count for 9s.
  EXPECT_FALSE(clock.WaitForSleeperAt(9s, std::chrono::milliseconds(1)));

  clock.Advance(9s);
  EXPECT_EQ(clock.Sleepers(), std::vector<Duration>{1s});
  EXPECT_FALSE(done);
  clock.Advance(1s);
  t.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(clock.Now() - start, 10s);
  EXPECT_TRUE(clock.Sleepers().empty());
}

TEST(ManualClockTest, StopSignalEndsASleepEarly) {
  ManualClock clock;
  OnceSignal stop;
  // Starts as true so that only the sleep's own result can make it false.
  bool result = true;
  std::thread t([&] { result = clock.Sleep(1h, &stop); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  stop.Fire();
  t.join();
  EXPECT_FALSE(result);
  // A fired stop wins at once, even for a deadline already due.
  EXPECT_FALSE(clock.Sleep(0s, &stop));
  EXPECT_TRUE(clock.Sleep(0s, nullptr));
}

TEST(SystemClockTest, StopSignalEndsASleepEarly) {
  OnceSignal stop;
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    stop.Fire();
  });
  EXPECT_FALSE(SystemClock().Sleep(1h, &stop));
  t.join();
  EXPECT_TRUE(SystemClock().Sleep(1ms, nullptr));
  EXPECT_TRUE(SystemClock().Sleep(1ms, &*std::make_unique<OnceSignal>()));
}

TEST(FormatDurationTest, ReadsLikeADuration) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0s, "0s"},     {1s, "1s"},        {16s, "16s"},     {30s, "30s"},      {60s, "1m0s"},
      {90s, "1m30s"}, {1500ms, "1.5s"},  {250ms, "250ms"}, {1500us, "1.5ms"}, {2us, "2\u00b5s"},
      {7ns, "7ns"},   {3723s, "1h2m3s"}, {2h, "2h0m0s"},   {-5s, "-5s"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

}  // namespace
}  // namespace base
