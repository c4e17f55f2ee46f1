// Top-level windows, the message loop and the process-wide desktop services.
//
// Threads: one thread, the UI thread, runs every window, the loop, every
// callback and every paint. It is the thread that first calls SetDPIAware or
// NewWindow. Other threads may call only Window::Invalidate,
// Window::RequestAttention, SetClipboard, ClipboardText, ClipboardHasFiles,
// SetClipboardFiles and Post. The clipboard functions run on the UI thread
// and the caller waits for their result; when the UI thread does not get to
// them within a short time (it is itself waiting, or the loop has ended) they
// fail instead of blocking.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "ui/canvas.h"

namespace ui {

enum Cursor : int { CursorArrow = 0, CursorHand = 1, CursorText = 2 };

// Button numbers of OnMouseButton.
enum MouseButton : int { MouseLeft = 0, MouseMiddle = 1, MouseRight = 2 };

// Virtual-key codes reported in KeyEvent::VK and to OnKey, with their
// system names. Letters are 'A'..'Z' and digits '0'..'9'.
inline constexpr int VK_BACK = 0x08;
inline constexpr int VK_TAB = 0x09;
inline constexpr int VK_RETURN = 0x0D;
inline constexpr int VK_SHIFT = 0x10;
inline constexpr int VK_CONTROL = 0x11;
inline constexpr int VK_MENU = 0x12;  // Alt
inline constexpr int VK_ESCAPE = 0x1B;
inline constexpr int VK_SPACE = 0x20;
inline constexpr int VK_LEFT = 0x25;
inline constexpr int VK_UP = 0x26;
inline constexpr int VK_RIGHT = 0x27;
inline constexpr int VK_DOWN = 0x28;
inline constexpr int VK_DELETE = 0x2E;
inline constexpr int VK_F1 = 0x70;

struct KeyEvent {
  int VK = 0;             // virtual-key code
  int Scan = 0;           // the key's Linux evdev code (X keycode - 8)
  bool Extended = false;  // the key sits in the extended block (right Ctrl/Alt, arrows, ...)
  bool Down = false;      // press rather than release
  bool Repeat = false;    // a press of a key already held
};

namespace internal {
struct NativeWindow;
}

class Window {
 public:
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  // Destroys the native window if it is still open, without asking OnClose.
  // UI thread only, and never from inside one of this window's callbacks.
  ~Window();

  // Draws the whole client area; the rectangle is {0, 0, width, height}.
  std::function<void(Canvas&, Rect)> OnPaint;
  // Pointer positions are client pixels; while a button is held they keep
  // coming from outside the window and may be negative.
  std::function<void(int x, int y)> OnMouseMove;
  std::function<void(int x, int y)> OnMouseDown;  // left button
  std::function<void(int x, int y)> OnMouseUp;    // left button
  std::function<void()> OnMouseLeave;
  std::function<void(int32_t character)> OnChar;
  // A key press; called only when OnKeyEvent is absent.
  std::function<void(int vk)> OnKey;
  // Asked before the window closes; false keeps it open.
  std::function<bool()> OnClose;
  // Any of the three buttons, after OnMouseDown/OnMouseUp for the left one.
  std::function<void(int x, int y, int button, bool down)> OnMouseButton;
  // In notches: dy > 0 turned away from the user, dx > 0 tilted right.
  std::function<void(int x, int y, double dx, double dy)> OnMouseWheel;
  // Every key transition. While set, the window consumes all keys.
  std::function<void(const KeyEvent&)> OnKeyEvent;
  // The clipboard changed (own writes included), after WatchClipboard.
  std::function<void()> OnClipboardChange;
  // The window gained (true) or lost (false) the keyboard focus. Only real
  // moves count: taking or releasing the keyboard grab reports nothing, a
  // move to another window while the grab is held is reported.
  std::function<void(bool focused)> OnFocus;
  // Destroying this window ends Run. Set for the first window of the process.
  bool QuitOnDestroy = false;

  void Show();
  void Maximize();
  // Runs the loop for every window until a window with QuitOnDestroy is
  // destroyed. UI thread.
  void Run();
  // Client area in device pixels.
  std::pair<int, int> ClientSize() const;
  // Asks for a repaint of the whole window. Any thread; bursts cost one paint.
  void Invalidate();
  // Repaints every millis ms until StopTimer(id) or the window's end. A
  // second start with the same id replaces the first.
  void StartTimer(int id, int millis);
  void StopTimer(int id);
  // Minimum size in logical units (1/96 inch), applied as logical * DPI / 96.
  void SetMinSize(int logicalW, int logicalH);
  void SetTitle(std::string_view text);
  void SetCursorShape(Cursor c);
  // Closes the window later, from the loop, through OnClose.
  void Close();
  // The native window id (the X window), 0 once the window is gone.
  uint64_t Handle() const;
  int DPI() const;
  int Scale(int v) const { return v * DPI() / 96; }
  // Reports clipboard changes to OnClipboardChange from now on.
  void WatchClipboard();
  // Restores the window if minimised; when it is not in front, brings it
  // forward, marks it urgent until the user turns to it, and beeps. Any thread.
  void RequestAttention();
  // True until the native window has been destroyed.
  bool IsOpen() const;
  // Sends every key of the keyboard to this window, the desktop's own
  // shortcuts (Alt+Tab, Super) included, until ReleaseKeyboard, until the
  // window is hidden or minimised, or until it is destroyed. Taking it again
  // while held does nothing. When another program holds the keyboard, or the
  // window is not on the screen, the refusal is logged and nothing is taken.
  void GrabKeyboard();
  void ReleaseKeyboard();
  bool KeyboardGrabbed() const;

 private:
  friend struct internal::NativeWindow;
  friend base::Result<std::unique_ptr<Window>> NewWindow(std::string_view, std::string_view, int,
                                                         int);
  explicit Window(std::shared_ptr<internal::NativeWindow> n);
  const std::shared_ptr<internal::NativeWindow> native;
};

// Prepares the process for the desktop (connects to the display and takes
// the calling thread as the UI thread). Call once before any window.
base::Status SetDPIAware();

// Creates a hidden window whose client area is logicalW x logicalH pixels,
// centred 20 pixels above the middle of the primary monitor. The minimum size
// starts as the logical size. className only names the window to the desktop.
base::Result<std::unique_ptr<Window>> NewWindow(std::string_view title, std::string_view className,
                                                int logicalW, int logicalH);

// Runs fn on the UI thread from the loop, later. Any thread.
void Post(std::function<void()> fn);

// Clipboard text, UTF-8. A text holding a zero character is refused.
base::Status SetClipboard(std::string_view text);
// The clipboard's text, or "" when it holds none.
base::Result<std::string> ClipboardText();
// Whether the clipboard offers a list of files.
bool ClipboardHasFiles();
// Offers the files (absolute paths, in order) for pasting in file managers.
// The offer stays served from the loop after the call returns, until someone
// else takes the clipboard. An empty list leaves the clipboard alone.
base::Status SetClipboardFiles(const std::vector<std::string>& paths);

}  // namespace ui
