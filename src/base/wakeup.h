// A re-armable wake-up for one sleeping thread.
//
// Clock::SleepUntil watches one OnceSignal, which fires only once. A Wakeup
// hands each sleep the signal of the moment and starts a fresh one when a
// sleeper has taken a notice, so any number of notices from any threads wake
// the sleeper, and a notice given while it was awake is not lost: its next
// sleep returns at once. Notices given before one sleep count as one.
#pragma once

#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/once_signal.h"

namespace base {

class Wakeup {
 public:
  Wakeup();

  // Wakes the current sleep, or the next one. Any thread; quick.
  void Notify();

  // Sleeps on clock until deadline or a notice. Returns true for a notice
  // (taken: the next sleep waits for a new one), false when the time came
  // first. One thread sleeps at a time.
  bool SleepUntil(Clock& clock, MonoTime deadline);

 private:
  std::mutex mu;  // guards current; held while it fires
  std::shared_ptr<OnceSignal> current;
};

}  // namespace base
