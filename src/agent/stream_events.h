// What wakes a session's streaming loop besides its tick: kept apart from
// the loop itself so the session can own one without the loop's
// dependencies.
#pragma once

#include <atomic>

#include "base/wakeup.h"

namespace agent {

class Streamer;

// What wakes the streaming loop besides its tick. Input and Change may be
// called from any thread, quickly; the object must outlive both the loop and
// the capturer it watches.
class StreamEvents {
 public:
  // Remote input was injected.
  void Input();
  // The capturer reported a change of the screen.
  void Change();

 private:
  friend class Streamer;
  base::Wakeup wake;
  std::atomic<bool> input{false}, change{false};
};

}  // namespace agent
