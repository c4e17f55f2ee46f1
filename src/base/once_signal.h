// A one-shot signal: fired once, watched by any number of threads.
//
// Tasks that must end together wait on one (an agent's stop, a connection's
// done, a session's closed). Firing is idempotent; waiting after it fired
// returns at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <vector>

namespace base {

class OnceSignal {
 public:
  OnceSignal() = default;
  OnceSignal(const OnceSignal&) = delete;
  OnceSignal& operator=(const OnceSignal&) = delete;
  ~OnceSignal();

  // Fires the signal. Only the first call does anything; it returns true.
  bool Fire();
  bool Fired() const { return fired.load(std::memory_order_acquire); }

  void Wait() const;
  // Each returns true when the signal fired, false when the time ran out first.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    return WaitUntil(std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
  }

  // Waiting on something else as well: fn runs once, on the firing thread and
  // with no lock held, when the signal fires (or at once, on this thread, when
  // it already has). fn must be quick and must not call back into this
  // signal. After RemoveWaker returns, fn is not running and will not run.
  using WakerID = uint64_t;
  WakerID AddWaker(std::function<void()> fn) const;
  void RemoveWaker(WakerID id) const;

 private:
  std::atomic<bool> fired{false};
  mutable std::mutex mu;  // guards wakers, nextWaker and firing
  mutable std::condition_variable cv;
  mutable std::vector<std::pair<WakerID, std::function<void()>>> wakers;
  mutable WakerID nextWaker = 1;
  mutable bool firing = false;
};

// Blocks until any of the signals has fired.
void WaitAny(std::initializer_list<const OnceSignal*> signals);

}  // namespace base
