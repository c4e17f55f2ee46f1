// Time as the program sees it, behind an interface tests can drive.
//
// Code that waits or stamps times takes a Clock&: SystemClock() in the
// program, a ManualClock in tests, so a 60-second time-out or a back-off
// ladder runs in microseconds. Waits measure monotonic time; Now() is the wall
// clock used for stamps shown to people or written to files.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/once_signal.h"

namespace base {

using Time = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;

  // Wall-clock time.
  virtual Time Now() = 0;
  // Monotonic time, for deadlines.
  virtual MonoTime Mono() = 0;
  // Blocks until Mono() reaches deadline or stop (when given) fires. Returns
  // true when the time came, false when stop fired first or already had.
  virtual bool SleepUntil(MonoTime deadline, const OnceSignal* stop) = 0;

  bool Sleep(Duration d, const OnceSignal* stop) { return SleepUntil(Mono() + d, stop); }
};

// The real clocks of the machine.
Clock& SystemClock();

// A clock that moves only when told. Sleepers wake when Advance carries the
// time past their deadline or their stop signal fires.
class ManualClock : public Clock {
 public:
  // Starts at a fixed wall time (2024-03-01 12:00:00 UTC) unless given one.
  ManualClock();
  explicit ManualClock(Time start);

  Time Now() override;
  MonoTime Mono() override;
  bool SleepUntil(MonoTime deadline, const OnceSignal* stop) override;

  // Moves both clocks forward by d and wakes the sleepers that are due.
  void Advance(Duration d);

  // How far ahead of now each current sleeper's deadline is, soonest first.
  std::vector<Duration> Sleepers();
  // Waits (in real time, up to timeout) until at least n threads sleep on the
  // clock. Returns false on time-out. Tests call it before Advance so a
  // sleeper that has not started yet does not miss the move.
  bool WaitForSleepers(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits (in real time) until some thread sleeps until exactly now + d: the
  // way to know that a particular timer has started.
  bool WaitForSleeperAt(Duration d, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  std::mutex mu;  // guards wall, mono and sleepers
  std::condition_variable cv;
  Time wall;
  MonoTime mono;
  std::multimap<MonoTime, int> sleepers;  // deadline -> unused
};

// A duration as people read it: "1s", "1m0s", "1.5s", "250ms", "1h2m3s".
std::string FormatDuration(Duration d);

}  // namespace base
