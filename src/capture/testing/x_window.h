// An X client for tests: a window that watches the button and key events
// reaching the screen, and RandR screen resizes. Xlib stays in x_window.cc.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"

struct _XDisplay;  // Xlib's Display

namespace capture::testing {

// One button or key event as the window saw it.
struct WatchedEvent {
  int Type = 0;         // ButtonPress, ButtonRelease, KeyPress, KeyRelease
  unsigned Detail = 0;  // button number or keycode
  int X = 0, Y = 0;     // root position
  unsigned State = 0;   // modifiers and buttons held before the event
};

// A connection of its own with an override-redirect window over the whole
// screen, mapped and holding the keyboard focus.
class XWatchWindow {
 public:
  // waitLimit bounds the wait for the window's map and each Next.
  XWatchWindow(const std::string& display, std::chrono::milliseconds waitLimit);
  ~XWatchWindow();
  XWatchWindow(const XWatchWindow&) = delete;
  XWatchWindow& operator=(const XWatchWindow&) = delete;

  bool Ok() const { return dpy_ != nullptr && mapped_; }

  // The next button or key event, or nothing within the wait limit.
  std::optional<WatchedEvent> Next();

  // The pointer's root position.
  std::pair<int, int> Pointer();

  _XDisplay* Dpy() const { return dpy_; }
  unsigned long Root() const { return root_; }

 private:
  bool waitReadable(std::chrono::steady_clock::time_point deadline);

  _XDisplay* dpy_;
  std::chrono::milliseconds waitLimit_;
  unsigned long root_ = 0;
  unsigned long win_ = 0;
  bool mapped_ = false;
};

// Changes the screen's size through RandR, as plugging in or removing a
// monitor does: the one output gets a mode of that size (made on the spot
// when there is none) and the screen is resized to match.
base::Status ResizeScreen(_XDisplay* dpy, int w, int h);

}  // namespace capture::testing
