// A private X server for tests that need a real display.
#pragma once

#include <memory>
#include <string>

#include <sys/types.h>

#include "base/error.h"

namespace capture::testing {

class Xvfb {
 public:
  // Starts Xvfb with one screen of w x h pixels at depth 24 on a display
  // number the server picks itself (-displayfd), so tests running in
  // parallel never collide. RandR is on, MIT-SHM when shm is set; the
  // server does not reset when its last client leaves, so a RandR size
  // change made by a short-lived client stays. No TCP listener. DAMAGE is
  // left out when damage is false.
  static base::Result<std::unique_ptr<Xvfb>> Start(int w, int h, bool shm = true,
                                                   bool damage = true);

  ~Xvfb();  // terminates the server and waits for it
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N", for XOpenDisplay and the DISPLAY variable.
  const std::string& Display() const { return display_; }

  // Ends the server now, as a crash or shutdown would.
  void Kill();

 private:
  Xvfb(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
  pid_t pid_;
  std::string display_;
};

}  // namespace capture::testing
