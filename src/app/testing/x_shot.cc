/*
 * Takes pictures of windows on an X display as Shot values, saves them as PNG and asks windows to
 * close. The two public capture functions share capture(), which clips the area, reads it from the
 * server and turns the pixels into ui::Color order; WritePNG turns them back for cairo. Each call
 * opens its own connection and closes it on return.
 */
#include "app/testing/x_shot.h"

#include <algorithm>
#include <memory>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo.h>
// Xlib's macros would rename this program's own names.
#undef Status

namespace app::testing {

// Parts of r outside the picture are skipped: with X = -5 and W = 10 the columns 0 to 4 are
// searched. An area wholly outside gives false.
bool Shot::Has(ui::Rect r, ui::Color c) const {
  for (int y = std::max(r.Y, 0); y < std::min(r.Y + r.H, H); ++y)
    for (int x = std::max(r.X, 0); x < std::min(r.X + r.W, W); ++x)
      if (At(x, y) == c) return true;
  return false;
}

namespace {

using DisplayPtr = std::unique_ptr<Display, int (*)(Display*)>;

// An empty name becomes null, for which Xlib uses the DISPLAY variable. If opening fails the
// pointer is null, and XCloseDisplay isn't called.
DisplayPtr open(const std::string& display) {
  return {XOpenDisplay(display.empty() ? nullptr : display.c_str()), XCloseDisplay};
}

// Reads r of the drawable (clipped to it), or the whole of it when r is empty.
base::Result<Shot> capture(const std::string& display, uint64_t xid, ui::Rect r) {
  DisplayPtr dpy = open(display);
  if (!dpy) return base::Fail("cannot open the display");
  if (xid == 0) xid = DefaultRootWindow(dpy.get());
  // A window that is gone raises an X error; the default handler would end
  // the process.
  auto old = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  XWindowAttributes attr{};
  // On failure attr keeps its zeros and got is 0, so no image is asked for and the call ends in an
  // error.
  int got = XGetWindowAttributes(dpy.get(), xid, &attr);
  if (r.W <= 0 || r.H <= 0) r = {0, 0, attr.width, attr.height};
  const int x0 = std::max(r.X, 0), y0 = std::max(r.Y, 0);
  // An X of -10 with a width of 50 in a window 100 wide gives x0 = 0 and w = 40. The part left of
  // the edge is cut off, not shifted in. XGetImage raises an error for an area that reaches
  // outside, hence the clipping.
  const int w = std::min(r.X + r.W, attr.width) - x0, h = std::min(r.Y + r.H, attr.height) - y0;
  XImage* img = got && w > 0 && h > 0 ? XGetImage(dpy.get(), xid, x0, y0, static_cast<unsigned>(w),
                                                  static_cast<unsigned>(h), AllPlanes, ZPixmap)
                                      : nullptr;
  // Brings in any error still under way while the quiet handler is in place. The handler is shared
  // by the whole process, so the old one is put back on every path.
  XSync(dpy.get(), False);
  XSetErrorHandler(old);
  if (!img) return base::Fail("cannot read the window");
  Shot s{.W = w, .H = h};
  s.Data.reserve(static_cast<size_t>(s.W) * s.H);
  for (int y = 0; y < s.H; ++y) {
    for (int x = 0; x < s.W; ++x) {
      unsigned long p = XGetPixel(img, x, y);  // 0xRRGGBB on a TrueColor screen
      s.Data.push_back(
          static_cast<ui::Color>(((p & 0xFF) << 16) | (p & 0xFF00) | ((p >> 16) & 0xFF)));
    }
  }
  XDestroyImage(img);
  return s;
}

}  // namespace

base::Result<Shot> CaptureWindow(uint64_t xid, const std::string& display) {
  return capture(display, xid, {});
}

base::Result<Shot> CaptureArea(const std::string& display, uint64_t xid, ui::Rect r) {
  // capture() takes an empty area to mean the whole window, so it is refused here.
  if (r.W <= 0 || r.H <= 0) return base::Fail("empty area");
  return capture(display, xid, r);
}

base::Status WritePNG(const Shot& s, const std::string& path) {
  cairo_surface_t* surf = cairo_image_surface_create(CAIRO_FORMAT_RGB24, s.W, s.H);
  cairo_surface_flush(surf);
  unsigned char* data = cairo_image_surface_get_data(surf);
  int stride = cairo_image_surface_get_stride(surf);
  for (int y = 0; y < s.H; ++y) {
    // Rows are found through cairo's stride, which may be larger than four bytes times the width.
    auto* row = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * stride);
    for (int x = 0; x < s.W; ++x) {
      ui::Color c = s.At(x, y);
      row[x] = ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF);
    }
  }
  // Tells cairo that the pixels were changed behind its back; the flush above is the other half of
  // that rule.
  cairo_surface_mark_dirty(surf);
  cairo_status_t st = cairo_surface_write_to_png(surf, path.c_str());
  cairo_surface_destroy(surf);
  if (st != CAIRO_STATUS_SUCCESS) {
    return base::Fail("cannot write " + path + ": " + cairo_status_to_string(st));
  }
  return {};
}

base::Status AskToClose(uint64_t xid, const std::string& display) {
  DisplayPtr dpy = open(display);
  if (!dpy) return base::Fail("cannot open the display");
  XEvent ev{};
  // The message a window manager sends for its close button. The program decides what to do with
  // it, so success here means that it was sent, not that the window has gone.
  ev.xclient.type = ClientMessage;
  ev.xclient.window = xid;
  ev.xclient.message_type = XInternAtom(dpy.get(), "WM_PROTOCOLS", False);
  // Format 32 makes Xlib read the data as longs, which is how the two values below are stored.
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy.get(), "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the event goes to the client that created the window.
  if (!XSendEvent(dpy.get(), xid, False, NoEventMask, &ev)) return base::Fail("cannot send");
  XSync(dpy.get(), False);
  return {};
}

}  // namespace app::testing
