/*
 * Opens an Xlib connection, covers the root with an input window, and turns the button and key
 * events that arrive there into plain structs. The constructor creates, maps and focuses the
 * window in that order; Next and Pointer then use the same connection. Both the constructor and
 * Next sleep in waitReadable, against a deadline each sets itself. ResizeScreen stands apart and
 * works on the connection its caller passes.
 */
#include <string>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>

// Xlib's `#define Status int` would rewrite base::Status below.
#undef Status

#include "capture/testing/x_window.h"

namespace capture::testing {

XWatchWindow::XWatchWindow(const std::string& display, std::chrono::milliseconds waitLimit)
    : dpy_(XOpenDisplay(display.c_str())), waitLimit_(waitLimit) {
  if (dpy_ == nullptr) return;
  root_ = DefaultRootWindow(dpy_);
  XWindowAttributes ra{};
  XGetWindowAttributes(dpy_, root_, &ra);
  XSetWindowAttributes wa{};
  wa.override_redirect = True;
  // StructureNotifyMask is what delivers the MapNotify awaited below; without it the wait would
  // run to the deadline.
  wa.event_mask =
      ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask | StructureNotifyMask;
  win_ = XCreateWindow(dpy_, root_, 0, 0, static_cast<unsigned>(ra.width),
                       static_cast<unsigned>(ra.height), 0, CopyFromParent, InputOutput,
                       CopyFromParent, CWOverrideRedirect | CWEventMask, &wa);
  XMapRaised(dpy_, win_);
  XSync(dpy_, False);
  const auto deadline = std::chrono::steady_clock::now() + waitLimit_;
  XEvent ev{};
  while (!mapped_ && std::chrono::steady_clock::now() < deadline) {
    if (XCheckTypedWindowEvent(dpy_, win_, MapNotify, &ev))
      mapped_ = true;
    else
      waitReadable(deadline);
  }
  // Key events go to the focus window, and the XSync makes the server handle the request before
  // the constructor returns.
  XSetInputFocus(dpy_, win_, RevertToPointerRoot, CurrentTime);
  XSync(dpy_, False);
}

XWatchWindow::~XWatchWindow() {
  if (dpy_ != nullptr) XCloseDisplay(dpy_);
}

// Empties Xlib's queue before sleeping, because events already read off the socket would not wake
// poll. Other event types, such as ConfigureNotify, are dropped on the way, and waking for them
// does not restart the deadline.
std::optional<WatchedEvent> XWatchWindow::Next() {
  const auto deadline = std::chrono::steady_clock::now() + waitLimit_;
  for (;;) {
    while (XPending(dpy_) > 0) {
      XEvent ev{};
      XNextEvent(dpy_, &ev);
      if (ev.type == ButtonPress || ev.type == ButtonRelease)
        return WatchedEvent{ev.type, ev.xbutton.button, ev.xbutton.x_root, ev.xbutton.y_root,
                            ev.xbutton.state};
      if (ev.type == KeyPress || ev.type == KeyRelease)
        return WatchedEvent{ev.type, ev.xkey.keycode, ev.xkey.x_root, ev.xkey.y_root,
                            ev.xkey.state};
    }
    if (!waitReadable(deadline)) return std::nullopt;
  }
}

std::pair<int, int> XWatchWindow::Pointer() {
  Window r = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(dpy_, root_, &r, &child, &rx, &ry, &wx, &wy, &mask);
  return {rx, ry};
}

// True means look again, not that data arrived: poll's result is ignored, and after a timeout the
// next call returns false. Less than one millisecond left truncates to 0 and counts as expired.
bool XWatchWindow::waitReadable(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{.fd = ConnectionNumber(dpy_), .events = POLLIN, .revents = 0};
  poll(&p, 1, static_cast<int>(left.count()));
  return true;
}

base::Status ResizeScreen(Display* dpy, int w, int h) {
  Window root = DefaultRootWindow(dpy);
  XRRScreenResources* res = XRRGetScreenResources(dpy, root);
  if (res == nullptr || res->noutput < 1 || res->ncrtc < 1) {
    if (res != nullptr) XRRFreeScreenResources(res);
    return base::Fail("resize: no RandR output");
  }
  RRMode mode = None;
  for (int i = 0; i < res->nmode; ++i)
    if (static_cast<int>(res->modes[i].width) == w && static_cast<int>(res->modes[i].height) == h)
      mode = res->modes[i].id;
  if (mode == None) {
    std::string name = std::to_string(w) + "x" + std::to_string(h) + "_test";
    XRRModeInfo info{};
    info.width = static_cast<unsigned>(w);
    info.height = static_cast<unsigned>(h);
    // Totals equal to the visible size leave no blanking, so the clock below gives 60 Hz: 800x600
    // needs 28,800,000.
    info.hTotal = info.width;
    info.vTotal = info.height;
    info.dotClock = 60ul * info.width * info.height;
    info.name = name.data();
    info.nameLength = static_cast<unsigned>(name.size());
    mode = XRRCreateMode(dpy, root, &info);
    XRRAddOutputMode(dpy, res->outputs[0], mode);
  }
  // Off, resize, on: the screen cannot shrink below a CRTC that is still on.
  XGrabServer(dpy);
  const int off =
      XRRSetCrtcConfig(dpy, res, res->crtcs[0], CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0);
  // The last two arguments are millimetres at 96 dpi: 960 pixels give 254.
  XRRSetScreenSize(dpy, root, w, h, w * 254 / 960, h * 254 / 960);
  const int on = XRRSetCrtcConfig(dpy, res, res->crtcs[0], CurrentTime, 0, 0, mode, RR_Rotate_0,
                                  res->outputs, 1);
  XUngrabServer(dpy);
  XSync(dpy, False);
  XRRFreeScreenResources(res);
  XWindowAttributes attrs{};
  // Success needs the root's actual size to match, not just two good CRTC replies.
  XGetWindowAttributes(dpy, root, &attrs);
  if (off != RRSetConfigSuccess || on != RRSetConfigSuccess || attrs.width != w ||
      attrs.height != h) {
    return base::Fail(base::Errorf("resize: the screen is {}x{}", attrs.width, attrs.height));
  }
  return {};
}

}  // namespace capture::testing
