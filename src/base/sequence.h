// Serial sequences: the thread model of agents, sessions and windows.
//
// An object that has events coming in from several threads (signalling reads,
// libwebrtc callbacks, the UI, time-outs) owns one Sequence and posts each
// event to it as a closure. The closures run one at a time, in the order they
// were posted, on the sequence's own thread, so the fields only they touch
// need no lock, and a slow closure delays that object alone.
//
// Callbacks to an owner go through the Executor the owner supplies (the UI
// loop for a window, a Sequence in tests) by way of a Notifier, which keeps
// them in order and stops them for good when the object closes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/once_signal.h"

namespace base {

// Somewhere closures run.
class Executor {
 public:
  virtual ~Executor() = default;
  // Queues fn to run later, never inline and never blocking the caller.
  // Closures posted after the executor stopped are destroyed unrun.
  virtual void Post(std::function<void()> fn) = 0;
};

// Closures run one at a time, in order, on a thread the sequence owns.
// Delayed closures come due on the given clock, so tests can drive them.
class Sequence final : public Executor {
 public:
  explicit Sequence(std::string name, Clock& clock = SystemClock());
  // Shutdown.
  ~Sequence() override;
  Sequence(const Sequence&) = delete;
  Sequence& operator=(const Sequence&) = delete;

  void Post(std::function<void()> fn) override;

  using TaskID = uint64_t;
  // Runs fn once d has passed on the clock. The id cancels it.
  TaskID PostDelayed(Duration d, std::function<void()> fn);
  // Keeps a delayed closure from running. True when this call did so; false
  // when it has run, is running or was cancelled before.
  bool Cancel(TaskID id);

  // True on the sequence's own thread, inside one of its closures.
  bool IsCurrent() const;

  // Blocks until every closure posted before the call has run. Returns at
  // once on the sequence itself or after Shutdown.
  void Flush();

  // Takes no more closures, drops the delayed ones not yet due, runs those
  // already queued and joins the thread: after it returns no closure of this
  // sequence runs. Called from the sequence itself it cannot wait: the
  // current closure is the last, and the thread is joined later. Idempotent.
  void Shutdown();

  // How far ahead of now each pending delayed closure is due, soonest first.
  std::vector<Duration> Delays();
  // Waits (in real time, up to timeout) until a delayed closure is due at
  // exactly now + d: how a test knows a particular time-out has started.
  bool WaitForDelay(Duration d, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  const std::string& Name() const { return name; }

 private:
  struct core;
  static void loop(std::shared_ptr<core> c);

  const std::string name;
  // Shared with the thread, which may outlive this object by the rest of its
  // last closure when the sequence is destroyed from inside one.
  std::shared_ptr<core> c;
  std::thread thread;
};

// Delivers an object's callbacks to its owner: on the owner's executor, in the
// order they were posted, and never once Close has returned.
class Notifier {
 public:
  // owner: where the callbacks run. Null: a sequence of the notifier's own.
  explicit Notifier(Executor* owner, std::string name = "notify");
  // Close.
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Queues fn for the owner; dropped after Close.
  void Post(std::function<void()> fn);

  // After Close returns, no closure of this notifier starts, and none is
  // running except on the calling thread (a callback that closes the object
  // that called it). Safe from any thread, any number of times.
  void Close();
  bool Closed() const;

 private:
  struct gate {
    std::mutex mu;  // guards the fields below
    std::condition_variable idle;
    bool closed = false;
    int running = 0;
    std::thread::id runner;
  };
  std::shared_ptr<gate> g = std::make_shared<gate>();
  std::unique_ptr<Sequence> own;  // when no owner was given
  Executor* target;
};

}  // namespace base
