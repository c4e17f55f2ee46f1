/*
 * Exercises OnceSignal across threads: competing Fire calls, blocked waiters, wakers added and
 * removed, and WaitAny over two signals. No sleeps order the threads, so the checks must hold for
 * every interleaving, and counters shared between threads are read after the joins.
 */
#include "base/once_signal.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(OnceSignalTest, FiresOnceAndReleasesEveryWaiter) {
  OnceSignal s;
  EXPECT_FALSE(s.Fired());
  EXPECT_FALSE(s.WaitFor(1ms));

  std::atomic<int> woke{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; i++)
    waiters.emplace_back([&] {
      // May start before or after the firing; Wait has to return either way.
      s.Wait();
      woke++;
    });

  std::atomic<int> first{0};
  std::vector<std::thread> firers;
  for (int i = 0; i < 4; i++)
    firers.emplace_back([&] {
      if (s.Fire()) first++;
    });
  for (auto& t : firers)
    t.join();
  for (auto& t : waiters)
    t.join();

  EXPECT_EQ(first, 1);
  EXPECT_EQ(woke, 4);
  EXPECT_TRUE(s.Fired());
  EXPECT_TRUE(s.WaitFor(0ms));
}

TEST(OnceSignalTest, WakersRunOnceAndNotAfterRemoval) {
  OnceSignal s;
  int kept = 0, removed = 0;
  s.AddWaker([&] { kept++; });
  auto id = s.AddWaker([&] { removed++; });
  s.RemoveWaker(id);
  s.Fire();
  s.Fire();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(removed, 0);

  int late = 0;
  s.AddWaker([&] { late++; });  // already fired: runs at once
  EXPECT_EQ(late, 1);
}

TEST(OnceSignalTest, WaitAnyReturnsOnEitherSignal) {
  for (int which = 0; which < 2; which++) {
    OnceSignal a, b;
    // Fire may come before WaitAny has added its wakers or after, and both must wake it. The join
    // below also keeps a and b alive while this thread uses them.
    std::thread t([&] { WaitAny({&a, &b}); });
    (which == 0 ? a : b).Fire();
    t.join();  // hangs (and the test times out) if WaitAny missed it
  }
  OnceSignal a, b;
  b.Fire();
  WaitAny({&a, &b});  // already fired
}

}  // namespace
}  // namespace base
