// Private to the toolkit (and its tests): the GTK side of windows, canvas and
// the UI thread. Nothing outside src/ui includes this header.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include <gtk/gtk.h>

#include "base/error.h"
#include "ui/canvas.h"
#include "ui/window.h"
#include "ui/x11_gtk.h"

namespace ui::internal {

// ---- The UI thread -------------------------------------------------------

// Connects to the X display once and takes the calling thread as the UI
// thread. Later calls return the first outcome.
base::Status EnsureInit();
bool Initialised();
bool OnUIThread();

// Runs fn from the loop on the UI thread. Any thread.
void PostToUI(std::function<void()> fn);

inline const base::ErrorKind ErrUIUnavailable{"ui: the window loop did not answer"};

// s as GTK and Pango want it, valid UTF-8: bad bytes become U+FFFD, so the
// rest of a damaged text still shows, with the damage marked.
std::string ValidText(std::string_view s);

// How long another thread waits for the UI thread to start a call.
inline constexpr std::chrono::milliseconds uiAnswerTimeout{2000};

// Runs fn on the UI thread and returns once it has run: directly when called
// on the UI thread, otherwise through the loop. When the loop does not start
// it within uiAnswerTimeout (the UI thread is busy waiting, or the loop has
// ended) fn is dropped and ErrUIUnavailable returned, so a caller never
// deadlocks against a UI thread that waits for it.
base::Status CallOnUI(const std::function<void()>& fn);

// The loop behind Window::Run, and the quit request of a QuitOnDestroy window.
void RunLoop();
void RequestQuit();

// ---- Canvas --------------------------------------------------------------

// The font of a Font at a DPI, made once and kept for the life of the
// process. nullptr when the family name cannot be used.
const PangoFontDescription* FontHandle(const Font& f, int dpi);

struct CanvasState {
  CanvasState(cairo_t* cr, int dpi) : cr(cr), dpi(dpi) {}
  ~CanvasState();
  CanvasState(const CanvasState&) = delete;
  CanvasState& operator=(const CanvasState&) = delete;

  // A layout bound to cr, made on first use and reused for every text.
  PangoLayout* Layout();

  cairo_t* const cr;
  const int dpi;
  PangoLayout* layout = nullptr;
};

// ---- Keys ----------------------------------------------------------------

// The virtual-key code of a key event (0 when the key has none).
int VirtualKeyOf(const GdkEventKey* ev);
// Whether the key with this evdev code sits in the extended block.
bool IsExtendedKey(int evdev);
// The character a key press that the input method did not take produces on
// its own (backspace 8, tab 9, enter 13, escape 27, Ctrl+letter 1..26), or 0.
int32_t ControlCharOf(const GdkEventKey* ev);

// ---- Windows -------------------------------------------------------------

// The X window id of a GDK window (0 when it is not an X11 window).
uint64_t XidOf(GdkWindow* w);

// The native side of a Window. Shared with closures posted to the loop, so
// that a late Invalidate finds out the window is gone instead of crashing.
// Every field except refreshPending and dpi belongs to the UI thread.
struct NativeWindow {
  Window* owner = nullptr;      // null once the Window object is gone
  GtkWidget* window = nullptr;  // toplevel; null once destroyed
  GtkWidget* area = nullptr;    // the drawing area filling it
  GtkIMContext* im = nullptr;   // turns key presses into characters
  std::atomic<bool> refreshPending{false};
  std::atomic<int> dpi{96};
  int scale = 1;  // GDK scale factor (device pixels per GTK unit)
  Cursor cursor = CursorArrow;
  int minW = 0, minH = 0;        // logical units
  int clientW = 0, clientH = 0;  // device pixels, last allocation or creation size
  bool tracking = false;         // the pointer moved in since it last left
  bool clipWatched = false;
  gulong clipHandler = 0;
  gulong settingsHandler = 0;
  int buttons = 0;              // bit n: MouseButton n is held
  std::map<int, guint> timers;  // timer id -> GLib source
  std::set<guint16> keysDown;   // hardware keycodes held
  uint64_t xid = 0;             // the toplevel's X window
  bool focused = false;         // as last reported to OnFocus
  bool keyboardGrabbed = false;
  cairo_surface_t* back = nullptr;  // the off-screen bitmap, reused while the size holds

  static NativeWindow& Of(const Window& w) { return *w.native; }

  void RequestClose();
  void OnDestroyed();
  void UpdateDPI();
  void ApplyMinSize();
  void ApplyCursor();
  // Reports a real move of the keyboard focus to OnFocus, once per change.
  // May be the last use of this object: OnFocus may destroy the window.
  void SetFocused(bool in);
  void UngrabKeyboard();
  void Paint(cairo_t* cr);
};

}  // namespace ui::internal
