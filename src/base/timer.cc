#include "base/timer.h"

#include <thread>
#include <utility>

namespace base {

TaskGroup::~TaskGroup() {
  Wait();
}

void TaskGroup::Go(std::function<void()> fn) {
  {
    std::lock_guard lock(mu);
    running++;
  }
  std::thread([this, fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;  // whatever it captured goes before the group can end
    std::lock_guard lock(mu);
    // Notified under the lock: once Wait can take it the group may be gone,
    // and this thread touches nothing after unlocking.
    if (--running == 0) cv.notify_all();
  }).detach();
}

void TaskGroup::Wait() {
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return running == 0; });
}

std::shared_ptr<Timer> Timer::AfterFunc(Clock& clock, TaskGroup& tasks, Duration d,
                                        std::function<void()> fn) {
  std::shared_ptr<Timer> t(new Timer);
  tasks.Go([&clock, t, d, fn = std::move(fn)] {
    if (!clock.Sleep(d, &t->cancel)) return;
    int expected = statePending;
    if (t->state.compare_exchange_strong(expected, stateFired)) fn();
  });
  return t;
}

bool Timer::Stop() {
  int expected = statePending;
  bool stopped = state.compare_exchange_strong(expected, stateStopped);
  cancel.Fire();
  return stopped;
}

}  // namespace base
