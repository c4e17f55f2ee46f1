// Xlib and the extensions the capturer and its tests use. Private to this
// folder: include it instead of the X headers themselves.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

// Xlib's `#define Status int` would rewrite base::Status in every file that
// includes our headers after this one; the X functions' declarations are
// already read.
#undef Status
