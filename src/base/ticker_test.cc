#include "base/ticker.h"

#include <thread>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(TickerTest, KeepsAtMostOneTickWaiting) {
  ManualClock clock;
  Ticker ticker(clock, 25s);
  OnceSignal stop;

  // Consumer on time: ticks at 25 s and 50 s.
  std::thread t([&] { EXPECT_TRUE(ticker.Wait(&stop)); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(clock.Sleepers(), std::vector<Duration>{25s});
  clock.Advance(25s);
  t.join();

  // Late consumer: 100 s pass (ticks at 50, 75, 100, 125 fall due), one tick waits,
  // the rest are dropped and the next one keeps the phase.
  clock.Advance(101s);
  EXPECT_TRUE(ticker.Wait(&stop));  // at once
  std::thread t2([&] { EXPECT_TRUE(ticker.Wait(&stop)); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(clock.Sleepers(), std::vector<Duration>{24s});  // 150 s from the start
  clock.Advance(24s);
  t2.join();

  stop.Fire();
  EXPECT_FALSE(ticker.Wait(&stop));

  ticker.Reset(10s);
  std::thread t3([&] { EXPECT_TRUE(ticker.Wait(nullptr)); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(clock.Sleepers(), std::vector<Duration>{10s});
  clock.Advance(10s);
  t3.join();
}

}  // namespace
}  // namespace base
