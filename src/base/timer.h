// Tasks that run on threads of their own, and one-shot timers built on them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/once_signal.h"

namespace base {

// Runs functions on threads of their own and lets the owner wait for all of
// them, so an object can start background work that refers to it and still be
// destroyed safely: its destructor waits for the group.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Waits for every task.
  ~TaskGroup();

  // Starts fn on a new thread.
  void Go(std::function<void()> fn);
  // Blocks until every task started so far has returned. Must not be called
  // from one of the group's tasks.
  void Wait();

 private:
  std::mutex mu;  // guards running
  std::condition_variable cv;
  int running = 0;
};

// A one-shot timer: runs fn once, on a task of the group, when d has passed on
// the clock, unless Stop comes first.
class Timer {
 public:
  static std::shared_ptr<Timer> AfterFunc(Clock& clock, TaskGroup& tasks, Duration d,
                                          std::function<void()> fn);

  // Keeps fn from running. Returns true when this call did so, false when fn
  // had already started or the timer was stopped before. Never waits for fn.
  bool Stop();

 private:
  Timer() = default;

  enum { statePending, stateStopped, stateFired };
  std::atomic<int> state{statePending};
  OnceSignal cancel;
};

}  // namespace base
