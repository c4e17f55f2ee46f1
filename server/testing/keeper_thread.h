// Where test helpers fork the servers they start: a thread that lives as
// long as the process. PR_SET_PDEATHSIG fires when the forking *thread*
// ends, and a caller's thread may end long before its server should.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <sys/types.h>

namespace brenvo::testing {

// Runs fn on the keeper thread and returns what it returns.
inline pid_t OnKeeperThread(std::function<pid_t()> fn) {
  struct Keeper {
    std::mutex mu;  // guards jobs and quit
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    bool quit = false;
    std::thread thread{[this] { run(); }};

    void run() {
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(mu);
          cv.wait(lock, [this] { return quit || !jobs.empty(); });
          if (jobs.empty()) return;
          job = std::move(jobs.front());
          jobs.pop_front();
        }
        job();
      }
    }
    // At exit: the thread ends, and with it the servers still running.
    ~Keeper() {
      {
        std::lock_guard lock(mu);
        quit = true;
      }
      cv.notify_one();
      thread.join();
    }
  };
  static Keeper keeper;
  std::packaged_task<pid_t()> task(std::move(fn));
  auto result = task.get_future();
  {
    std::lock_guard lock(keeper.mu);
    keeper.jobs.push_back([&task] { task(); });
  }
  keeper.cv.notify_one();
  return result.get();
}

}  // namespace brenvo::testing
