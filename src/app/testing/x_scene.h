// A picture put on a display for the end-to-end tests to find again in the
// technician's window. Xlib stays in x_scene.cc.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "ui/canvas.h"

struct _XDisplay;  // Xlib's Display

namespace app::testing {

// An override-redirect window with the picture as its background pixmap: the
// X server repaints it by itself, so it needs no event loop and comes back
// whole when a window over it goes.
class XScene {
 public:
  // Shows pixels (where.W x where.H colours, row by row) at where, in root
  // coordinates, above every other window.
  static base::Result<std::unique_ptr<XScene>> Show(const std::string& display, ui::Rect where,
                                                    const std::vector<ui::Color>& pixels);
  ~XScene();
  XScene(const XScene&) = delete;
  XScene& operator=(const XScene&) = delete;

  // Replaces the picture; the server has it on the screen when this returns.
  base::Status Paint(const std::vector<ui::Color>& pixels);

 private:
  XScene(_XDisplay* dpy, unsigned long win, ui::Rect where) : dpy(dpy), win(win), where(where) {}

  _XDisplay* dpy;
  unsigned long win;
  ui::Rect where;
};

// A left click at (x, y) of the root window through XTEST, handled by the
// server when this returns: for timings that start at a click.
base::Status Click(const std::string& display, int x, int y);

// The keycode that the display's keyboard map gives the keysym named name
// (such as "a"); 0 when there is none.
unsigned KeycodeOf(const std::string& display, const std::string& name);

}  // namespace app::testing
