// Private to the toolkit: what is read straight from X. Declared apart from
// ui_gtk.h because x11_gtk.cc, which holds Xlib and its macros, cannot
// include our other headers.
#pragma once

#include <cstdint>

namespace ui::internal {

// How a raw X event (a GdkXEvent) moves the keyboard focus of the X window
// xid. In and Out: the focus really came to the window or left it, including
// moves made while a keyboard grab is held. Stays: any other event, another
// window, a move between the window and its own children, focus that only
// follows the pointer (PointerRoot), and the moves the server reports when a
// keyboard grab starts or ends, which leave the focus where it is.
enum class FocusMove { Stays, In, Out };
FocusMove FocusMoveOf(const void* xevent, uint64_t xid);

}  // namespace ui::internal
