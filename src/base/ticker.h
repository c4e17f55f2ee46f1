// A periodic ticker that keeps at most one tick waiting.
//
// Ticks fall every period from the start. A consumer that comes late finds
// one tick waiting and gets it at once; the ticks it missed beyond that one
// are dropped, so a slow consumer never works through a backlog. One thread
// waits on a ticker at a time.
#pragma once

#include "base/clock.h"
#include "base/once_signal.h"

namespace base {

class Ticker {
 public:
  // period must be positive.
  Ticker(Clock& clock, Duration period);

  // Blocks until the next tick. Returns false when stop (when given) fired
  // first; the tick is then left waiting.
  bool Wait(const OnceSignal* stop);

  // Starts a new period from now; a waiting tick is dropped.
  void Reset(Duration period);

 private:
  Clock& clock;
  Duration period;
  MonoTime next;
};

}  // namespace base
