#include "base/once_signal.h"

#include <utility>

namespace base {

OnceSignal::~OnceSignal() {
  // A Fire still calling wakers on another thread must be done with us.
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return !firing; });
}

bool OnceSignal::Fire() {
  std::vector<std::pair<WakerID, std::function<void()>>> toWake;
  {
    std::lock_guard lock(mu);
    if (fired.load(std::memory_order_relaxed)) return false;
    fired.store(true, std::memory_order_release);
    toWake.swap(wakers);
    firing = true;
  }
  cv.notify_all();
  for (auto& [id, fn] : toWake)
    fn();
  std::lock_guard lock(mu);
  firing = false;
  // Notified under the lock: a waiter in the destructor may free us as soon as
  // it can take it.
  cv.notify_all();
  return true;
}

void OnceSignal::Wait() const {
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return Fired(); });
}

bool OnceSignal::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mu);
  return cv.wait_until(lock, deadline, [&] { return Fired(); });
}

OnceSignal::WakerID OnceSignal::AddWaker(std::function<void()> fn) const {
  WakerID id;
  {
    std::lock_guard lock(mu);
    id = nextWaker++;
    if (!Fired()) {
      wakers.emplace_back(id, std::move(fn));
      return id;
    }
  }
  fn();
  return id;
}

void OnceSignal::RemoveWaker(WakerID id) const {
  std::unique_lock lock(mu);
  std::erase_if(wakers, [id](const auto& w) { return w.first == id; });
  // The waker may be among those a Fire on another thread is calling now.
  cv.wait(lock, [&] { return !firing; });
}

void WaitAny(std::initializer_list<const OnceSignal*> signals) {
  OnceSignal any;
  std::vector<std::pair<const OnceSignal*, OnceSignal::WakerID>> ids;
  ids.reserve(signals.size());
  for (const OnceSignal* s : signals)
    ids.emplace_back(s, s->AddWaker([&any] { any.Fire(); }));
  any.Wait();
  for (auto [s, id] : ids)
    s->RemoveWaker(id);
}

}  // namespace base
