#include "base/sequence.h"

#include <utility>

namespace base {

struct Sequence::core {
  explicit core(Clock& clk) : clock(clk) {}

  struct queued {
    TaskID ID = 0;  // 0 for plain posts
    std::function<void()> Fn;
  };

  Clock& clock;
  std::mutex mu;  // guards every field below
  std::condition_variable changed;
  std::deque<queued> queue;
  std::map<std::pair<MonoTime, TaskID>, std::function<void()>> delayed;
  TaskID nextID = 1;
  TaskID runningID = 0;  // the delayed closure running now, if any
  uint64_t posted = 0;   // closures queued so far
  uint64_t done = 0;     // closures run or dropped so far
  bool stopping = false;
  std::shared_ptr<OnceSignal> wake;  // fired to rouse an idle loop
  std::thread::id threadID;

  // Takes the wake signal of an idle loop, to fire once mu is released.
  std::shared_ptr<OnceSignal> takeWake() { return std::exchange(wake, nullptr); }

  // Moves the delayed closures that came due to the queue, in due order.
  // Under mu.
  void promoteDue() {
    if (delayed.empty()) return;
    MonoTime now = clock.Mono();
    while (!delayed.empty() && delayed.begin()->first.first <= now) {
      auto node = delayed.extract(delayed.begin());
      queue.push_back({node.key().second, std::move(node.mapped())});
      posted++;
    }
  }
};

namespace {

// Joins the threads of sequences destroyed from inside their own closures,
// which cannot join themselves. Lives until the process exits.
class reaper {
 public:
  static reaper& Get() {
    static reaper r;
    return r;
  }
  void Adopt(std::thread t) {
    {
      std::lock_guard lock(mu);
      if (!worker.joinable()) worker = std::thread([this] { run(); });
      threads.push_back(std::move(t));
    }
    cv.notify_one();
  }
  ~reaper() {
    {
      std::lock_guard lock(mu);
      quit = true;
    }
    cv.notify_one();
    if (worker.joinable()) worker.join();
  }

 private:
  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return quit || !threads.empty(); });
      if (threads.empty()) return;
      std::thread t = std::move(threads.front());
      threads.erase(threads.begin());
      lock.unlock();
      t.join();
      lock.lock();
    }
  }

  std::mutex mu;  // guards threads, quit and worker
  std::condition_variable cv;
  std::vector<std::thread> threads;
  bool quit = false;
  std::thread worker;
};

thread_local const void* currentSequence = nullptr;

}  // namespace

Sequence::Sequence(std::string name, Clock& clock)
    : name(std::move(name)), c(std::make_shared<core>(clock)) {
  std::lock_guard lock(c->mu);
  thread = std::thread(loop, c);
  c->threadID = thread.get_id();
}

Sequence::~Sequence() {
  Shutdown();
  if (thread.joinable()) reaper::Get().Adopt(std::move(thread));
}

void Sequence::loop(std::shared_ptr<core> c) {
  currentSequence = c.get();
  std::unique_lock lock(c->mu);
  for (;;) {
    c->promoteDue();
    if (!c->queue.empty()) {
      core::queued q = std::move(c->queue.front());
      c->queue.pop_front();
      c->runningID = q.ID;
      lock.unlock();
      q.Fn();
      q.Fn = nullptr;  // what it captured goes before the next closure runs
      lock.lock();
      c->runningID = 0;
      c->done++;
      c->changed.notify_all();
      continue;
    }
    if (c->stopping) break;
    auto wake = std::make_shared<OnceSignal>();
    c->wake = wake;
    bool timed = !c->delayed.empty();
    MonoTime due = timed ? c->delayed.begin()->first.first : MonoTime{};
    lock.unlock();
    if (timed) {
      c->clock.SleepUntil(due, wake.get());
    } else {
      wake->Wait();
    }
    lock.lock();
    c->wake = nullptr;
  }
  // Delayed closures never due now; destroyed outside the lock.
  auto dropped = std::move(c->delayed);
  c->delayed.clear();
  lock.unlock();
  dropped.clear();
  currentSequence = nullptr;
}

void Sequence::Post(std::function<void()> fn) {
  std::shared_ptr<OnceSignal> wake;
  {
    std::lock_guard lock(c->mu);
    if (c->stopping) {
      // Destroyed below, outside the lock: it may own things whose
      // destructors post again.
    } else {
      c->queue.push_back({0, std::move(fn)});
      c->posted++;
      wake = c->takeWake();
    }
  }
  if (wake) wake->Fire();
}

Sequence::TaskID Sequence::PostDelayed(Duration d, std::function<void()> fn) {
  std::shared_ptr<OnceSignal> wake;
  TaskID id;
  {
    std::lock_guard lock(c->mu);
    id = c->nextID++;
    if (c->stopping) return id;
    MonoTime due = c->clock.Mono() + d;
    bool earliest = c->delayed.empty() || due < c->delayed.begin()->first.first;
    c->delayed.emplace(std::pair{due, id}, std::move(fn));
    if (earliest) wake = c->takeWake();
    c->changed.notify_all();
  }
  if (wake) wake->Fire();
  return id;
}

bool Sequence::Cancel(TaskID id) {
  std::function<void()> fn;  // destroyed outside the lock
  std::shared_ptr<OnceSignal> wake;
  {
    std::lock_guard lock(c->mu);
    for (auto it = c->delayed.begin(); it != c->delayed.end(); ++it) {
      if (it->first.second != id) continue;
      fn = std::move(it->second);
      // An idle loop sleeping until this one's time sleeps anew until the
      // next one's, so that is the time the clock sees it wait for.
      if (it == c->delayed.begin()) wake = c->takeWake();
      c->delayed.erase(it);
      c->changed.notify_all();
      break;
    }
    if (!wake && !fn) {
      for (auto it = c->queue.begin(); it != c->queue.end(); ++it) {
        if (it->ID != id) continue;
        fn = std::move(it->Fn);
        c->queue.erase(it);
        c->done++;
        c->changed.notify_all();
        break;
      }
    }
  }
  if (wake) wake->Fire();
  return wake || fn;
}

bool Sequence::IsCurrent() const {
  return currentSequence == c.get();
}

void Sequence::Flush() {
  if (IsCurrent()) return;
  std::unique_lock lock(c->mu);
  c->promoteDue();  // what is due by now counts as posted before the call
  uint64_t target = c->posted;
  c->changed.wait(lock, [&] { return c->done >= target; });
}

void Sequence::Shutdown() {
  std::shared_ptr<OnceSignal> wake;
  {
    std::lock_guard lock(c->mu);
    c->stopping = true;
    wake = c->takeWake();
  }
  if (wake) wake->Fire();
  if (IsCurrent() || !thread.joinable()) return;
  thread.join();
}

std::vector<Duration> Sequence::Delays() {
  std::lock_guard lock(c->mu);
  MonoTime now = c->clock.Mono();
  std::vector<Duration> out;
  for (const auto& [key, fn] : c->delayed)
    out.push_back(key.first - now);
  return out;
}

bool Sequence::WaitForDelay(Duration d, std::chrono::milliseconds timeout) {
  std::unique_lock lock(c->mu);
  auto has = [&] {
    MonoTime want = c->clock.Mono() + d;
    for (const auto& [key, fn] : c->delayed)
      if (key.first == want) return true;
    return false;
  };
  return c->changed.wait_for(lock, timeout, has);
}

Notifier::Notifier(Executor* owner, std::string name) : target(owner) {
  if (!target) {
    own = std::make_unique<Sequence>(std::move(name));
    target = own.get();
  }
}

Notifier::~Notifier() {
  Close();
  if (own) own->Shutdown();
}

void Notifier::Post(std::function<void()> fn) {
  target->Post([g = g, fn = std::move(fn)]() mutable {
    {
      std::lock_guard lock(g->mu);
      if (g->closed) return;
      g->running++;
      g->runner = std::this_thread::get_id();
    }
    fn();
    fn = nullptr;
    std::lock_guard lock(g->mu);
    if (--g->running == 0) g->runner = {};
    g->idle.notify_all();
  });
}

void Notifier::Close() {
  std::unique_lock lock(g->mu);
  g->closed = true;
  // A callback running on this very thread is the caller's own frame.
  g->idle.wait(lock, [&] { return g->running == 0 || g->runner == std::this_thread::get_id(); });
}

bool Notifier::Closed() const {
  std::lock_guard lock(g->mu);
  return g->closed;
}

}  // namespace base
