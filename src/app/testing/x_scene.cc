/*
 * Puts a known picture on an X display, and clicks or looks up keys there, for tests that drive
 * the real programs. Show opens a connection, creates the window, paints it and only then maps it;
 * the picture becomes the window's background, so the server redraws it without help. The scene
 * owns its connection and window until it is destroyed. Click and KeycodeOf open a connection of
 * their own for the one call.
 */
#include "app/testing/x_scene.h"

#include <cstdlib>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
// Xlib's macros would rename this program's own names.
#undef Status

namespace app::testing {

base::Result<std::unique_ptr<XScene>> XScene::Show(const std::string& display, ui::Rect where,
                                                   const std::vector<ui::Color>& pixels) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) return base::Fail("cannot open the display " + display);
  XSetWindowAttributes wa{};
  // Keeps a window manager from moving or framing the window, so the picture stays exactly at
  // where.
  wa.override_redirect = True;
  const unsigned long win =
      XCreateWindow(dpy, DefaultRootWindow(dpy), where.X, where.Y, static_cast<unsigned>(where.W),
                    static_cast<unsigned>(where.H), 0, CopyFromParent, InputOutput, CopyFromParent,
                    CWOverrideRedirect, &wa);
  // From here the scene owns the connection and the window, so the early return below releases
  // both.
  std::unique_ptr<XScene> s(new XScene(dpy, win, where));
  if (auto st = s->Paint(pixels); !st) return base::Fail(st.error());
  XMapRaised(dpy, win);
  XSync(dpy, False);
  return s;
}

XScene::~XScene() {
  // The window goes first, because destroying it needs the open connection.
  XDestroyWindow(dpy, win);
  XCloseDisplay(dpy);
}

base::Status XScene::Paint(const std::vector<ui::Color>& pixels) {
  // The copy below fills where.W x where.H pixels, and XPutImage reads that many from it.
  if (pixels.size() != static_cast<size_t>(where.W) * where.H) return base::Fail("wrong size");
  const int screen = DefaultScreen(dpy);
  // The image and the pixmap are made with depth 24, and a background pixmap must have the depth
  // of its window, which is inherited from the root.
  if (DefaultDepth(dpy, screen) != 24) return base::Fail("not a 24-bit screen");
  // XDestroyImage frees the data with free().
  auto* data = static_cast<uint32_t*>(std::malloc(pixels.size() * 4));
  if (data == nullptr) return base::Fail("out of memory");
  for (size_t i = 0; i < pixels.size(); ++i) {
    const ui::Color c = pixels[i];  // 0x00BBGGRR; the server wants 0x00RRGGBB
    // Swaps the outer bytes: pure red 0x000000FF becomes 0x00FF0000, and green stays in place.
    data[i] = ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF);
  }
  XImage* img =
      XCreateImage(dpy, DefaultVisual(dpy, screen), 24, ZPixmap, 0, reinterpret_cast<char*>(data),
                   static_cast<unsigned>(where.W), static_cast<unsigned>(where.H), 32, 0);
  // Without an image nothing has taken over the buffer, so it is freed by hand.
  if (img == nullptr) {
    std::free(data);
    return base::Fail("cannot make the image");
  }
  const Pixmap pm =
      XCreatePixmap(dpy, win, static_cast<unsigned>(where.W), static_cast<unsigned>(where.H), 24);
  GC gc = XCreateGC(dpy, pm, 0, nullptr);
  XPutImage(dpy, pm, gc, img, 0, 0, 0, 0, static_cast<unsigned>(where.W),
            static_cast<unsigned>(where.H));
  XFreeGC(dpy, gc);
  XDestroyImage(img);
  // The window keeps the pixmap's contents; the pixmap itself can go.
  XSetWindowBackgroundPixmap(dpy, win, pm);
  XFreePixmap(dpy, pm);
  // Setting the background doesn't change what is on the screen; clearing the window paints it.
  XClearWindow(dpy, win);
  XSync(dpy, False);
  return {};
}

base::Status Click(const std::string& display, int x, int y) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) return base::Fail("cannot open the display " + display);
  int ev = 0, err = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(dpy, &ev, &err, &major, &minor)) {
    XCloseDisplay(dpy);
    return base::Fail("no XTEST on " + display);
  }
  // The pointer moves first because the button events carry no position of their own. Screen -1
  // means the one the pointer is on.
  XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
  XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return {};
}

unsigned KeycodeOf(const std::string& display, const std::string& name) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) return 0;
  const KeySym sym = XStringToKeysym(name.c_str());
  // 0 covers both an unknown name and a keysym that no key produces.
  const unsigned code = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy, sym);
  XCloseDisplay(dpy);
  return code;
}

}  // namespace app::testing
