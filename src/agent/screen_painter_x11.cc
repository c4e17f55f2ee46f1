#include <cstdlib>
#include <cstring>
#include <string>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

// Xlib's `#define Status int` would rewrite base::Status below.
#undef Status

#include "agent/screen_painter.h"

namespace agent::testing {

base::Status PaintRoot(const std::string& display, std::span<const uint8_t> bgrx, int w, int h) {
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
  img->data = static_cast<char*>(std::malloc(bgrx.size()));
  std::memcpy(img->data, bgrx.data(), 4 * static_cast<size_t>(w) * h);
  Window root = DefaultRootWindow(dpy);
  GC gc = XCreateGC(dpy, root, 0, nullptr);
  XPutImage(dpy, root, gc, img, 0, 0, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
  XSync(dpy, False);
  XFreeGC(dpy, gc);
  XDestroyImage(img);
  XCloseDisplay(dpy);
  return {};
}

base::Status ResizeRoot(const std::string& display, int w, int h) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) return base::Fail(base::Errorf("resize: cannot open display {}", display));
  Window root = DefaultRootWindow(dpy);
  XRRScreenResources* res = XRRGetScreenResources(dpy, root);
  if (res == nullptr || res->noutput < 1 || res->ncrtc < 1) {
    if (res != nullptr) XRRFreeScreenResources(res);
    XCloseDisplay(dpy);
    return base::Fail("resize: no RandR output");
  }
  // A mode of exactly that size, made on the spot, on the one output.
  std::string name = std::to_string(w) + "x" + std::to_string(h) + "_stream_test";
  XRRModeInfo info{};
  info.width = static_cast<unsigned>(w);
  info.height = static_cast<unsigned>(h);
  info.hTotal = info.width;
  info.vTotal = info.height;
  info.dotClock = 60ul * info.width * info.height;
  info.name = name.data();
  info.nameLength = static_cast<unsigned>(name.size());
  RRMode mode = XRRCreateMode(dpy, root, &info);
  XRRAddOutputMode(dpy, res->outputs[0], mode);
  XGrabServer(dpy);
  const int off =
      XRRSetCrtcConfig(dpy, res, res->crtcs[0], CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0);
  XRRSetScreenSize(dpy, root, w, h, w * 254 / 960, h * 254 / 960);
  const int on = XRRSetCrtcConfig(dpy, res, res->crtcs[0], CurrentTime, 0, 0, mode, RR_Rotate_0,
                                  res->outputs, 1);
  XUngrabServer(dpy);
  XSync(dpy, False);
  XRRFreeScreenResources(res);
  XWindowAttributes attrs{};
  XGetWindowAttributes(dpy, root, &attrs);
  XCloseDisplay(dpy);
  if (off != RRSetConfigSuccess || on != RRSetConfigSuccess || attrs.width != w ||
      attrs.height != h) {
    return base::Fail(base::Errorf("resize: the screen is {}x{}", attrs.width, attrs.height));
  }
  return {};
}

}  // namespace agent::testing
