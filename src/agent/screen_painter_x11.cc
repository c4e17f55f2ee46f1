/*
 * Each call opens its own X connection, does one job on the default screen and closes the
 * connection on every path, so calls share no state.
 */
#include <cstdlib>
#include <cstring>
#include <string>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

// Xlib's `#define Status int` would rewrite base::Status below.
#undef Status

#include "agent/screen_painter.h"
#include "capture/testing/x_window.h"

namespace agent::testing {

base::Status PaintRoot(const std::string& display, std::span<const uint8_t> bgrx, int w, int h) {
  // Extra bytes are accepted and ignored; a 1920 x 1080 picture needs at least 8294400.
  if (bgrx.size() < 4 * static_cast<size_t>(w) * h) return base::Fail("paint: picture too small");
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) return base::Fail(base::Errorf("paint: cannot open display {}", display));
  // A 24-bit TrueColor root takes BGRX bytes as they are.
  XImage* img = XCreateImage(dpy, DefaultVisual(dpy, 0), 24, ZPixmap, 0, nullptr,
                             static_cast<unsigned>(w), static_cast<unsigned>(h), 32, 4 * w);
  if (img == nullptr) {
    XCloseDisplay(dpy);
    return base::Fail("paint: XCreateImage failed");
  }
  // The pixels must come from malloc, since XDestroyImage below frees them together with the
  // image.
  img->data = static_cast<char*>(std::malloc(bgrx.size()));
  std::memcpy(img->data, bgrx.data(), 4 * static_cast<size_t>(w) * h);
  Window root = DefaultRootWindow(dpy);
  GC gc = XCreateGC(dpy, root, 0, nullptr);
  XPutImage(dpy, root, gc, img, 0, 0, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
  // XPutImage only queues the request; the round trip here makes the picture visible to captures
  // made after returning.
  XSync(dpy, False);
  XFreeGC(dpy, gc);
  XDestroyImage(img);
  XCloseDisplay(dpy);
  return {};
}

base::Status ResizeRoot(const std::string& display, int w, int h) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) return base::Fail(base::Errorf("resize: cannot open display {}", display));
  // The result is kept so that the connection is closed on failure too.
  base::Status st = capture::testing::ResizeScreen(dpy, w, h);
  XCloseDisplay(dpy);
  return st;
}

}  // namespace agent::testing
