// Tests: waiting for a state that another process or the library reaches
// with no event to wait for.
#pragma once

#include <chrono>
#include <thread>

namespace base::testing {

// Polls pred until it holds or the time is up. The limit only keeps a broken
// test from hanging; it is generous because end-to-end steps share the
// machine with other tests.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace base::testing
