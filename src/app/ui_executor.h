// The UI loop as an executor: what the agent's callbacks run on, so they
// reach the main window on its own thread.
#pragma once

#include <functional>

#include "base/sequence.h"

namespace app {

class UIExecutor final : public base::Executor {
 public:
  // Queues fn for the loop. Any thread. Closures posted once the loop has
  // ended never run; they are dropped with the process.
  void Post(std::function<void()> fn) override;
};

}  // namespace app
