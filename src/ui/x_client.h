// Test support: a second X client beside the process's own GTK connection,
// with a small window of its own, to take the keyboard focus elsewhere and
// to contend for the keyboard. Xlib stays in x_client.cc.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

struct _XDisplay;  // Xlib's Display

namespace ui::testing {

class XClient {
 public:
  // Connects to $DISPLAY and maps a w x h window at (x, y), watching the keys
  // that reach it. Ok() tells whether the window is on the screen.
  XClient(int x, int y, int w, int h);
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  bool Ok() const { return mapped_; }
  uint64_t Window() const { return win_; }

  // XGrabKeyboard on its window, answered by the server: AlreadyHeld for
  // AlreadyGrabbed (another client holds the keyboard).
  enum class Grab { Granted, AlreadyHeld, Refused };
  Grab GrabKeyboard();
  void UngrabKeyboard();

  // Waits for the next key press on its window: its keycode, or 0 when none
  // comes in time.
  unsigned NextKeyPress(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The key presses that reached the window so far, after a round trip to
  // the server (so everything sent before the call has been delivered).
  std::vector<unsigned> KeyPressesSoFar();

 private:
  _XDisplay* dpy_ = nullptr;
  unsigned long win_ = 0;
  bool mapped_ = false;
};

}  // namespace ui::testing
