/*
 * Exercises the ordering, delay, cancellation and shutdown guarantees of Sequence, then how
 * Notifier delivers and stops callbacks. Delayed closures run against a ManualClock the test
 * advances by hand, so their delays cost no real time. A OnceSignal holds a closure in place or
 * reports that it has started, which fixes the interleaving without sleeps. Closures write to
 * locals captured by reference, and the test thread reads those only once a Flush, Shutdown, Close
 * or signal has put it after the writes; changes must keep that order.
 */
#include "base/sequence.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(SequenceTest, ClosuresRunOneAtATimeInPostOrderPerPoster) {
  Sequence seq("test");
  constexpr int posters = 4, each = 500;
  std::atomic<int> inside{0};
  bool overlapped = false;
  std::vector<std::vector<int>> seen(posters);  // touched only on seq
  std::vector<std::thread> threads;
  for (int p = 0; p < posters; p++) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < each; i++) {
        // Order is promised per poster only: the four threads interleave freely, so each list is
        // checked for 0 to 499 rather than one global order.
        seq.Post([&, p, i] {
          if (inside.fetch_add(1) != 0) overlapped = true;
          EXPECT_TRUE(seq.IsCurrent());
          seen[p].push_back(i);
          inside.fetch_sub(1);
        });
      }
    });
  }
  // Joined before the flush, because Flush covers only closures posted before it; otherwise some
  // of the 2000 could still be missing.
  for (auto& t : threads)
    t.join();
  seq.Flush();
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(seq.IsCurrent());
  for (int p = 0; p < posters; p++) {
    ASSERT_EQ(seen[p].size(), size_t(each));
    for (int i = 0; i < each; i++)
      ASSERT_EQ(seen[p][i], i);
  }
}

TEST(SequenceTest, DelayedClosuresComeDueInOrderOnTheClock) {
  ManualClock clock;
  Sequence seq("test", clock);
  std::vector<std::string> ran;  // touched only on seq
  seq.PostDelayed(20s, [&] { ran.push_back("20s"); });
  auto cancelled = seq.PostDelayed(5s, [&] { ran.push_back("5s cancelled"); });
  seq.PostDelayed(10s, [&] { ran.push_back("10s"); });
  // Due at the same moment as the previous one, so post order has to break the tie.
  seq.PostDelayed(10s, [&] { ran.push_back("10s second"); });
  EXPECT_TRUE(seq.WaitForDelay(20s));
  EXPECT_TRUE(seq.Cancel(cancelled));
  EXPECT_FALSE(seq.Cancel(cancelled));
  EXPECT_EQ(seq.Delays(), (std::vector<Duration>{10s, 10s, 20s}));

  // At 9 s the nearest delay still has 1 s to go, so only the undelayed closure may run.
  clock.Advance(9s);
  seq.Post([&] { ran.push_back("now"); });
  seq.Flush();
  EXPECT_EQ(ran, std::vector<std::string>{"now"});

  clock.Advance(1s);
  seq.Flush();  // what came due counts as posted
  EXPECT_EQ(ran, (std::vector<std::string>{"now", "10s", "10s second"}));
  EXPECT_EQ(seq.Delays(), std::vector<Duration>{10s});
}

TEST(SequenceTest, AnEarlierDelayWakesALoopSleepingOnALaterOne) {
  ManualClock clock;
  Sequence seq("test", clock);
  OnceSignal early, late;
  seq.PostDelayed(60s, [&] { late.Fire(); });
  // The loop must really be asleep until 60 s before the shorter delay is posted, or the wake-up
  // would go untested.
  ASSERT_TRUE(clock.WaitForSleeperAt(60s));
  seq.PostDelayed(1s, [&] { early.Fire(); });
  ASSERT_TRUE(clock.WaitForSleeperAt(1s));
  clock.Advance(1s);
  early.Wait();
  EXPECT_FALSE(late.Fired());
}

TEST(SequenceTest, ShutdownRunsWhatIsQueuedAndDropsTheRest) {
  ManualClock clock;
  auto token = std::make_shared<int>(0);
  std::vector<int> ran;
  {
    Sequence seq("test", clock);
    OnceSignal release;
    // Holds the thread so that everything below is posted before any of it can run.
    seq.Post([&] { release.Wait(); });
    for (int i = 0; i < 3; i++)
      seq.Post([&, i] { ran.push_back(i); });
    // The clock never advances, so this is still not due at shutdown. The token's use count shows
    // whether the closure was destroyed.
    seq.PostDelayed(1s, [&, token] { ran.push_back(99); });
    release.Fire();
    seq.Shutdown();
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
    // Dropped closures are destroyed, with what they hold.
    EXPECT_EQ(token.use_count(), 1);
    seq.Post([&, token] { ran.push_back(100); });
    seq.PostDelayed(0s, [&, token] { ran.push_back(101); });
    EXPECT_EQ(token.use_count(), 1);
    seq.Flush();
  }
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
}

TEST(SequenceTest, ACancelledQueuedClosureDoesNotRun) {
  ManualClock clock;
  Sequence seq("test", clock);
  OnceSignal release;
  bool ran = false;
  seq.Post([&] { release.Wait(); });
  auto id = seq.PostDelayed(0s, [&] { ran = true; });
  // Due at once: queued behind the blocked closure, still cancellable.
  EXPECT_TRUE(seq.Cancel(id));
  // Must follow Cancel: once released, the closure could already have run and Cancel would return
  // false.
  release.Fire();
  seq.Flush();
  EXPECT_FALSE(ran);
}

TEST(SequenceTest, DestroyedFromInsideItsOwnClosure) {
  auto seq = std::make_unique<Sequence>("test");
  OnceSignal done;
  Sequence* raw = seq.get();
  raw->Post([&seq, &done] {
    // The closure must outlive the Sequence it destroys, since its captured reference to done is
    // used afterwards.
    seq.reset();  // the last closure of this sequence
    done.Fire();
  });
  done.Wait();
  EXPECT_EQ(seq, nullptr);
}

TEST(SequenceTest, ShutdownFromInsideAClosureEndsAfterIt) {
  Sequence seq("test");
  std::vector<int> ran;
  OnceSignal inside;
  seq.Post([&] {
    // Returns without waiting for the current closure, so the 1 below is still recorded while the
    // later 2 is dropped.
    seq.Shutdown();
    ran.push_back(1);
    inside.Fire();
  });
  inside.Wait();
  seq.Post([&] { ran.push_back(2); });
  seq.Shutdown();
  EXPECT_EQ(ran, std::vector<int>{1});
}

TEST(NotifierTest, CallbacksRunOnTheOwnersExecutorInOrder) {
  Sequence owner("owner");
  Notifier n(&owner);
  std::vector<int> got;
  std::atomic<bool> onOwner{true};
  for (int i = 0; i < 100; i++) {
    n.Post([&, i] {
      if (!owner.IsCurrent()) onOwner = false;
      got.push_back(i);
    });
  }
  owner.Flush();
  EXPECT_TRUE(onOwner);
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; i++)
    EXPECT_EQ(got[i], i);
}

TEST(NotifierTest, CloseWaitsForARunningCallbackAndStopsTheQueuedOnes) {
  Sequence owner("owner");
  Notifier n(&owner);
  OnceSignal entered, release;
  std::atomic<bool> finished{false}, late{false};
  n.Post([&] {
    entered.Fire();
    release.Wait();
    finished = true;
  });
  n.Post([&] { late = true; });
  // Without this wait, Close could stop the first callback before it starts, and finished would
  // stay false.
  entered.Wait();
  std::thread releaser([&] {
    // Lets the running callback finish only once Close has begun, so a Close
    // that did not wait would return before it.
    while (!n.Closed())
      std::this_thread::yield();
    // Relies on Closed turning true while Close is still waiting; otherwise the two threads would
    // wait for each other.
    release.Fire();
  });
  n.Close();
  EXPECT_TRUE(finished);
  releaser.join();
  n.Post([&] { late = true; });
  // Gives a wrongly queued callback the chance to run before late is checked.
  owner.Flush();
  EXPECT_FALSE(late);
}

TEST(NotifierTest, ClosingFromInsideACallbackAndFromOtherThreads) {
  Sequence owner("owner");
  Notifier n(&owner);
  OnceSignal entered;
  std::atomic<int> after{0};
  n.Post([&] {
    entered.Fire();
    // Waiting here for the running callback would deadlock, as it is this very one.
    n.Close();  // the object's owner closes it from its own callback
    n.Close();
  });
  n.Post([&] { after++; });
  entered.Wait();
  std::vector<std::thread> closers;
  for (int i = 0; i < 4; i++)
    closers.emplace_back([&] { n.Close(); });
  for (auto& t : closers)
    t.join();
  owner.Flush();
  EXPECT_EQ(after, 0);
  EXPECT_TRUE(n.Closed());
}

TEST(NotifierTest, WithoutAnOwnerCallbacksRunOnASequenceOfItsOwn) {
  Notifier n(nullptr);
  OnceSignal done;
  std::thread::id where;
  n.Post([&] {
    where = std::this_thread::get_id();
    done.Fire();
  });
  // Also orders the write to where before the read below, so it needs no lock.
  done.Wait();
  EXPECT_NE(where, std::this_thread::get_id());
  n.Close();
}

}  // namespace
}  // namespace base
