// Screen capture: the whole desktop, every monitor at once, in one BGRX buffer.
//
// On X11 the desktop is the root window; the capturer copies it with MIT-SHM
// (XGetImage when the server cannot share memory with us), follows size
// changes of the root (monitors added, removed or resized through RandR) and
// can draw the mouse pointer into the frame. No X header is needed to use it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace capture {

struct Point {
  int32_t X = 0;
  int32_t Y = 0;
};

// The desktop's position and size in screen coordinates.
struct Rect {
  int Left = 0;
  int Top = 0;
  int W = 0;
  int H = 0;
};

// One captured frame.
struct Frame {
  // A view of the capturer's own pixel memory, not a copy: rows top to
  // bottom, each exactly W * 4 bytes, packed one after another; each pixel
  // blue, green, red, then a fourth byte that carries no colour. Valid until
  // the next Capture, Close or destruction of the capturer that made it.
  std::span<const uint8_t> Pix;
  int W = 0;
  int H = 0;
  // Where the pointer was drawn (its position, not the image's corner),
  // relative to the desktop's top-left corner; (0, 0) when none was drawn.
  Point Cursor;
  // Every pixel may differ from the previous frame of this capturer: the
  // first frame, a size change, Scope::Everything, or changes not followed
  // (WatchChanges not called or not supported).
  bool All = true;
  // When All is false: the only areas that may differ from the previous
  // frame, in frame coordinates (Left/Top from the frame's top-left corner),
  // including where the pointer was drawn before and is drawn now. Empty
  // when nothing changed. Valid as long as Pix.
  std::span<const Rect> Damage;
};

// How much of the desktop a Capture copies.
enum class Scope {
  // What changed since the previous Capture, as the X server reported it,
  // plus the pointer's old and new place; everything when changes are not
  // followed. The pixels outside Damage are those of the previous frame.
  Changes,
  // The whole desktop, reported as All. Also the safety net for a change the
  // server did not report.
  Everything,
};

struct Options {
  // X display name (":0"); empty: the DISPLAY environment variable.
  std::string Display;
  // False skips MIT-SHM and always copies with XGetImage.
  bool UseShm = true;
};

// Capture fails with this when the display is gone for good (the X server
// closed the connection): no later capture can succeed. Any other failure
// may pass (a resize in progress, a transient X error).
inline const base::ErrorKind ErrLost{"capture: X connection lost"};

// Used by one thread at a time.
class Capturer {
 public:
  virtual ~Capturer() = default;

  // Draw the mouse pointer into each frame; true when created.
  bool ShowCursor = true;

  // Desktop geometry as of the last build of the capture objects.
  virtual Rect Bounds() const = 0;

  // Copies the desktop. Re-reads its geometry first and rebuilds the capture
  // objects when it changed (or when an earlier rebuild failed), so a frame
  // always has the desktop's current size. Errors carry the "capture: "
  // prefix; ErrLost when the display is gone.
  virtual base::Result<Frame> Capture(Scope scope = Scope::Everything) = 0;

  // Starts following the desktop's changes (XDamage, on an X connection and
  // thread of the capturer's own). onChange runs on that thread whenever new
  // changes arrive; it must be quick (fire a signal, post) and must not call
  // into the capturer. Returns false when the server cannot report changes:
  // Capture(Scope::Changes) then copies everything. Close stops it; onChange
  // never runs once Close has returned. Call at most once.
  virtual bool WatchChanges(std::function<void()> onChange) = 0;

  // Releases every resource; safe to call more than once. Capture fails
  // afterwards.
  virtual void Close() = 0;

  // How frames are copied right now: "MIT-SHM" or "XGetImage".
  virtual std::string_view Method() const = 0;
};

// Connects to the display and builds the capture objects; fails with the
// error of that first build.
base::Result<std::unique_ptr<Capturer>> New(const Options& opts = {});

}  // namespace capture
