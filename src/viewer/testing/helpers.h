// What the viewer's tests share: one way to wait for a condition, and a
// recorder of the phases a session reports.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/testing/eventually.h"
#include "viewer/session.h"

namespace viewer::testing {

using base::testing::Eventually;

// Records the phases a session reports.
struct Phases {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<Phase, std::string>> seen;  // under mu

  void Add(Phase p, const std::string& detail) {
    {
      std::lock_guard lock(mu);
      seen.emplace_back(p, detail);
    }
    cv.notify_all();
  }
  bool WaitFor(Phase p, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] {
      for (auto& [q, d] : seen) {
        if (q == p) return true;
      }
      return false;
    });
  }
  std::vector<Phase> List() {
    std::lock_guard lock(mu);
    std::vector<Phase> out;
    for (auto& [p, d] : seen)
      out.push_back(p);
    return out;
  }
  std::string Detail(Phase p) {
    std::lock_guard lock(mu);
    for (auto& [q, d] : seen) {
      if (q == p) return d;
    }
    return "<none>";
  }
};

}  // namespace viewer::testing
