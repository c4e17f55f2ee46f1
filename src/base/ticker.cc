#include "base/ticker.h"

namespace base {

Ticker::Ticker(Clock& c, Duration p) : clock(c), period(p), next(c.Mono() + p) {}

bool Ticker::Wait(const OnceSignal* stop) {
  if (!clock.SleepUntil(next, stop)) return false;
  // The tick at `next` is taken; any that fell since are dropped.
  MonoTime now = clock.Mono();
  next += period;
  if (next <= now) next += ((now - next) / period + 1) * period;
  return true;
}

void Ticker::Reset(Duration p) {
  period = p;
  next = clock.Mono() + p;
}

}  // namespace base
