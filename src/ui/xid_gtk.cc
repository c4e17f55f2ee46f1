// The one use of GDK's X11 header, kept apart: Xlib's macros (Status, None,
// Bool) would clash with our own names, so this file includes nothing of ours.

#include <cstdint>

#include <gdk/gdkx.h>

namespace ui::internal {

uint64_t XidOf(GdkWindow* w);  // declared for the others in ui_gtk.h

uint64_t XidOf(GdkWindow* w) {
  return GDK_IS_X11_WINDOW(w) ? gdk_x11_window_get_xid(w) : 0;
}

}  // namespace ui::internal
