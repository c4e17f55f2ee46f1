// Input injection: the technician's pointer, wheel and keys turned into real
// input on this machine's desktop.
//
// Positions arrive as fractions of the shared area (the desktop area the
// capturer streams); key presses arrive as key-code names of the shared
// vocabulary (protocol/keycodes.h). On X11 the injector speaks XTEST over an
// X connection of its own; no X header is needed to use it.
//
// Threads and ownership. An Injector is not synchronised inside: calls must
// not overlap, but may come from any thread. The agent serialises them with
// its `injMu` (the input handler on WebRTC callback threads, Resize from the
// streaming loop), which also keeps a move from seeing half of an old and
// half of a new geometry. Each injector owns its X connection; the connection
// needs no process-wide X set-up (no XInitThreads, no X error handlers) and
// shares nothing with other X clients of the process (capturer, GTK). New
// may run on any thread; so may the destructor, once no call is running.
//
// Cost, for callers that hold a lock: Resize touches no X server; MoveTo and
// Button make one round trip to read the desktop's size (some 25 us against
// a local server), Scroll and Key none. Nothing blocks beyond that.
//
// None of the injecting operations reports an error: a request the server
// refuses is dropped, and once the X connection is lost every call does
// nothing (logged once with the "input: " prefix).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace input {

struct Options {
  // X display name (":0"); empty: the DISPLAY environment variable.
  std::string Display;
};

class Injector {
 public:
  virtual ~Injector() = default;

  // The shared area: position and size in desktop pixels, the bounds the
  // capturer used for the frames the technician sees.
  virtual void Resize(int left, int top, int w, int h) = 0;

  // fx, fy below are fractions of the shared area's width and height from
  // its top-left corner. A fraction names the desktop pixel
  // left + fx * w (top + fy * h), cut towards zero; the desktop's geometry is
  // read afresh for every event and a point off the desktop is held at its
  // edge, never wrapped. A NaN fraction is taken as 0.

  // Moves the pointer.
  virtual void MoveTo(double fx, double fy) = 0;

  // Moves the pointer, then presses (down) or releases the button there, in
  // one injection. Button 1 is the middle button, 2 the right one, every
  // other value the left one.
  virtual void Button(int button, bool down, double fx, double fy) = 0;

  // Turns the wheels where the pointer is, without moving it (fx, fy are not
  // used on X11: a wheel click lands at the pointer's position, which the
  // technician's moves have already set). dy and dx are in wheel units, 120
  // per notch; positive dy scrolls down (towards the end), positive dx to the
  // right. Each amount is cut towards zero to a whole number; what does not
  // make a whole notch is kept per axis and added to the next scroll in the
  // same direction (a turn the other way drops it). At most 50 notches per
  // axis are injected for one call; the rest is dropped.
  virtual void Scroll(double fx, double fy, double dx, double dy) = 0;

  // Presses (down) or releases the key named by code ("KeyA", "ShiftLeft",
  // "NumpadEnter", ...). A code outside the vocabulary injects nothing. A
  // release injects the same physical key as the press.
  virtual void Key(std::string_view code, bool down) = 0;
};

// Most wheel notches one Scroll injects per axis.
inline constexpr int MaxScrollNotches = 50;

// Connects to the X display and checks for the XTEST extension. The injector
// starts with the shared area (left, top, w, h). Errors carry the "input: "
// prefix.
//
// Destroying the injector releases every key and button it holds down, so a
// session that ends mid-press leaves no stuck modifier behind, then closes
// the connection.
base::Result<std::unique_ptr<Injector>> New(int left, int top, int w, int h,
                                            const Options& opts = {});

}  // namespace input
