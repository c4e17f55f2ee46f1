// The uses of GDK's X11 header and of Xlib, kept apart: Xlib's macros
// (Status, None, Bool) would clash with our own names, so this file includes
// nothing of ours but the plain declarations of x11_gtk.h.

#include "ui/x11_gtk.h"

#include <cstdint>

#include <X11/extensions/XInput2.h>
#include <gdk/gdkx.h>

namespace ui::internal {

uint64_t XidOf(GdkWindow* w);  // declared for the others in ui_gtk.h

uint64_t XidOf(GdkWindow* w) {
  return GDK_IS_X11_WINDOW(w) ? gdk_x11_window_get_xid(w) : 0;
}

namespace {

// The XInput extension's opcode on the default display, -1 without it. GDK
// takes focus events through XInput 2 when the server has it.
int xiOpcode() {
  static const int opcode = [] {
    GdkDisplay* d = gdk_display_get_default();
    if (!d || !GDK_IS_X11_DISPLAY(d)) return -1;
    int op = 0, ev = 0, err = 0;
    return XQueryExtension(gdk_x11_display_get_xdisplay(d), "XInputExtension", &op, &ev, &err) ? op
                                                                                               : -1;
  }();
  return opcode;
}

// Core and XInput 2 share the mode and detail numbers.
FocusMove classify(bool in, int mode, int detail) {
  // Grab and ungrab moves say where keys go during a grab; the focus itself
  // stays. Moves made while a grab is held are real.
  if (mode != NotifyNormal && mode != NotifyWhileGrabbed) return FocusMove::Stays;
  switch (detail) {
    case NotifyAncestor:
    case NotifyVirtual:
    case NotifyNonlinear:
    case NotifyNonlinearVirtual:
      return in ? FocusMove::In : FocusMove::Out;
    default:  // NotifyInferior: within the window; NotifyPointer: follows the pointer
      return FocusMove::Stays;
  }
}

}  // namespace

FocusMove FocusMoveOf(const void* xevent, uint64_t xid) {
  const auto* ev = static_cast<const XEvent*>(xevent);
  if (ev->type == FocusIn || ev->type == FocusOut) {
    if (ev->xfocus.window != xid) return FocusMove::Stays;
    return classify(ev->type == FocusIn, ev->xfocus.mode, ev->xfocus.detail);
  }
  if (ev->type == GenericEvent && ev->xcookie.extension == xiOpcode() && ev->xcookie.data &&
      (ev->xcookie.evtype == XI_FocusIn || ev->xcookie.evtype == XI_FocusOut)) {
    const auto* f = static_cast<const XIFocusInEvent*>(ev->xcookie.data);
    if (f->event != xid) return FocusMove::Stays;
    return classify(ev->xcookie.evtype == XI_FocusIn, f->mode, f->detail);
  }
  return FocusMove::Stays;
}

}  // namespace ui::internal
