/*
 * Opens a separate X connection with one small window, and through it grabs the keyboard and reads
 * key presses. Each timed wait looks in Xlib's event queue first and sleeps on the socket only
 * when nothing there fits, until a deadline fixed at the start. Grabbing and reading need an open
 * display, so Ok() is checked before them.
 */
#include <X11/Xlib.h>
#include <poll.h>

// Xlib's macros would rewrite names in our header.
#undef Status
#undef None
#undef Bool

#include "ui/x_client.h"

namespace ui::testing {
namespace {

// Waits until the connection has something to read or the deadline passes.
bool waitReadable(Display* dpy, std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // The cast drops fractions, so 0.9 ms left counts as none. It also keeps a negative timeout from
  // poll, which would wait for ever.
  if (left.count() <= 0) return false;
  pollfd p{.fd = ConnectionNumber(dpy), .events = POLLIN, .revents = 0};
  return poll(&p, 1, static_cast<int>(left.count())) > 0;
}

}  // namespace

XClient::XClient(int x, int y, int w, int h) : dpy_(XOpenDisplay(nullptr)) {
  if (dpy_ == nullptr) return;
  XSetWindowAttributes wa{};
  wa.event_mask = KeyPressMask | KeyReleaseMask | StructureNotifyMask;
  win_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), x, y, static_cast<unsigned>(w),
                       static_cast<unsigned>(h), 0, CopyFromParent, InputOutput, CopyFromParent,
                       CWEventMask, &wa);
  XMapRaised(dpy_, win_);
  XFlush(dpy_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  XEvent ev{};
  while (!mapped_) {
    // Comes before the poll because events Xlib has already read sit in its queue and no longer
    // make the socket readable.
    if (XCheckTypedWindowEvent(dpy_, win_, MapNotify, &ev)) {
      mapped_ = true;
    } else if (!waitReadable(dpy_, deadline)) {
      break;
    }
  }
}

XClient::~XClient() {
  if (dpy_ != nullptr) XCloseDisplay(dpy_);
}

XClient::Grab XClient::GrabKeyboard() {
  switch (XGrabKeyboard(dpy_, win_, False, GrabModeAsync, GrabModeAsync, CurrentTime)) {
    case GrabSuccess:
      return Grab::Granted;
    case AlreadyGrabbed:
      return Grab::AlreadyHeld;
    default:
      return Grab::Refused;
  }
}

void XClient::UngrabKeyboard() {
  XUngrabKeyboard(dpy_, CurrentTime);
  // Waits until the server has handled the ungrab, so this grab is gone when the call returns.
  XSync(dpy_, False);
}

unsigned XClient::NextKeyPress(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  XEvent ev{};
  for (;;) {
    if (XCheckTypedWindowEvent(dpy_, win_, KeyPress, &ev)) return ev.xkey.keycode;
    if (!waitReadable(dpy_, deadline)) return 0;
  }
}

std::vector<unsigned> XClient::KeyPressesSoFar() {
  XSync(dpy_, False);
  std::vector<unsigned> out;
  XEvent ev{};
  while (XCheckTypedWindowEvent(dpy_, win_, KeyPress, &ev))
    out.push_back(ev.xkey.keycode);
  return out;
}

}  // namespace ui::testing
