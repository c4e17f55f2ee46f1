#include "base/wakeup.h"

namespace base {

Wakeup::Wakeup() : current(std::make_shared<OnceSignal>()) {}

void Wakeup::Notify() {
  // Fired under the lock, so a sleeper cannot swap in a fresh signal between
  // the pick and the firing and miss this notice. The signal's wakers (a
  // clock's) never take this lock.
  std::lock_guard lock(mu);
  current->Fire();
}

bool Wakeup::SleepUntil(Clock& clock, MonoTime deadline) {
  std::shared_ptr<OnceSignal> sig;
  {
    std::lock_guard lock(mu);
    sig = current;
  }
  clock.SleepUntil(deadline, sig.get());
  std::lock_guard lock(mu);
  if (!current->Fired()) return false;
  current = std::make_shared<OnceSignal>();
  return true;
}

}  // namespace base
