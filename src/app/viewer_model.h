// The remote-screen window's model: what the window shows besides the remote
// picture (phase, bar figures, buttons, file panel) and how it answers the
// pointer, the wheel, the keys, the focus and the clipboard. It draws nothing
// and calls no platform service itself: the window behind ViewerDesk and the
// viewer session behind RemoteSession do that, and tests stand in for both.
//
// Threads: the UI thread only. The session's callbacks reach the model through
// the window's executor (the UI loop), so nothing here needs a lock; only
// ViewerDesk::Invalidate is called from elsewhere, and it is thread-safe.
#pragma once

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/viewer_layout.h"
#include "base/clock.h"
#include "base/error.h"
#include "protocol/input.h"
#include "ui/window.h"
#include "viewer/files.h"
#include "viewer/frame.h"
#include "viewer/session.h"

namespace app {

// The window's title and its class for the desktop.
inline constexpr std::string_view ViewerTitle = "BrenvoConnect — Remote screen";
inline constexpr std::string_view ViewerClass = "BrenvoConnectViewer";

// A quality preset: frame rate and JPEG quality asked of the other side.
struct Preset {
  std::string_view Name;
  int FPS = 0;
  int Quality = 0;
};
inline constexpr std::array<Preset, 3> CaptureModes{{
    {"Sharp", 5, 92},
    {"Balanced", 12, 78},
    {"Smooth", 20, 55},
}};

// The wheel amount of one notch on the wire.
inline constexpr int WheelStep = 120;
// Rows the file list moves per wheel notch.
inline constexpr int WheelRows = 3;

inline constexpr std::string_view PickFilesTitle = "Choose files to send to the remote machine";
inline constexpr std::string_view PickFolderTitle = "Choose a folder to send to the remote machine";

// One line of the file panel.
struct FileRow {
  std::string Name;
  std::string Path;  // the full remote path
  bool Dir = false;
  int64_t Size = 0;
};

// The viewer session as the window uses it (viewer::Session, or a stand-in).
class RemoteSession {
 public:
  virtual ~RemoteSession() = default;
  virtual viewer::Stats GetStats() = 0;
  virtual viewer::Frame& FrameBuffer() = 0;
  virtual base::Status SendInput(const protocol::InputEvent& ev) = 0;
  virtual base::Status Tune(int fps, int quality) = 0;
  virtual base::Status SendClipboard(const std::string& text) = 0;
  virtual bool Files() = 0;
  virtual std::string Path() = 0;
  virtual std::vector<viewer::Transfer> Transfers() = 0;
  virtual base::Status List(const std::string& path) = 0;
  virtual base::Status Get(const std::string& remotePath) = 0;
  virtual base::Status Put(const std::string& localPath) = 0;
  virtual base::Status PutFolder(const std::string& root) = 0;
  virtual void Note(const std::string& name, const std::string& detail) = 0;
  // The session's check code (viewer::Session::CheckCode); empty when none.
  virtual std::string CheckCode() { return {}; }
  // Returns at once; no callback of the session runs afterwards.
  virtual void Close() = 0;
};

// The window and the desktop services the model uses.
class ViewerDesk {
 public:
  virtual ~ViewerDesk() = default;
  // The client area (device pixels) and the DPI.
  virtual ui::Rect ClientArea() = 0;
  virtual int DPI() = 0;
  virtual void SetCursorShape(ui::Cursor c) = 0;
  // Any thread.
  virtual void Invalidate() = 0;
  virtual base::Status SetClipboard(std::string_view text) = 0;
  virtual base::Result<std::string> ClipboardText() = 0;
  virtual bool ClipboardHasFiles() = 0;
  // Empty results when the user cancelled.
  virtual base::Result<std::vector<std::string>> PickFiles(std::string_view title) = 0;
  virtual base::Result<std::string> PickFolder(std::string_view title) = 0;
  // Closes the window later, from the loop.
  virtual void CloseWindow() = 0;
  // Takes or releases every key of the keyboard, so that the desktop's own
  // shortcuts (Alt+Tab, Super) reach the window. Taking it twice is harmless.
  virtual void GrabKeyboard(bool on) = 0;
};

class ViewerModel {
 public:
  // id: the number dialled, as typed.
  ViewerModel(RemoteSession& session, ViewerDesk& desk, std::string id, base::Clock& clock);
  ViewerModel(const ViewerModel&) = delete;
  ViewerModel& operator=(const ViewerModel&) = delete;

  // Session callbacks.
  void OnState(viewer::Phase p, const std::string& detail);
  void OnFrame();
  void OnListing(const viewer::Listing& l);
  void OnTransfers();
  void OnClipboard(const std::string& text);

  // Window callbacks.
  void OnMouseMove(int x, int y);
  void OnMouseButton(int x, int y, int button, bool down);
  void OnMouseWheel(int x, int y, double dx, double dy);
  void OnMouseLeave();
  void OnKeyEvent(const ui::KeyEvent& ev);
  void OnFocus(bool focused);
  void OnClipboardChange();
  // The window is about to close: keys held are let go, the grab released
  // and the session closed. Always lets the window close.
  bool OnClose();

  // The element id under the point ("" for none).
  std::string HitTest(int x, int y);
  // Click actions, by element id.
  void Activate(const std::string& id);
  // Asks the other side for the current preset's rate and quality.
  void ApplyPreset();

  // What painting reads.
  ViewerLayout Layout();
  std::vector<FileRow> Rows() const;
  viewer::Phase Phase() const { return phase; }
  const std::string& Detail() const { return detail; }
  bool IsLive() const { return phase == viewer::PhaseLive; }
  const std::string& ID() const { return id; }
  const std::string& Hover() const { return hover; }
  const std::string& Pressed() const { return pressed; }
  bool Keyboard() const { return keyboard; }
  bool FilesOpen() const { return filesOpen; }
  const ViewMode& Mode() const { return mode; }
  const Preset& CurrentPreset() const { return CaptureModes[preset]; }
  // The first file row shown, clamped to the rows and slots of the layout.
  int Scroll(const ViewerLayout& l);
  RemoteSession& Session() { return session; }
  // Samples the session's counters for the bar's rates (at most once a second).
  void Sample(const viewer::Stats& s);
  double RateKB() const { return rateKB; }
  double RateFPS() const { return rateFPS; }
  const std::string& LastClip() const { return lastClip; }

 private:
  void sendKey(const std::string& code, bool down);
  void releaseKeys();
  void updateGrab();
  void setCursor(ui::Cursor c);
  int rowCount() const;
  void openRow(int index);
  void sendFiles();
  void sendFolder();

  RemoteSession& session;
  ViewerDesk& desk;
  const std::string id;
  base::Clock& clock;

  viewer::Phase phase = viewer::PhaseDialling;
  std::string detail;
  viewer::Listing listing;
  std::string lastClip;
  bool notedClipFiles = false;
  bool filesOpen = false;
  int scroll = 0;
  std::string hover, pressed;
  bool keyboard = false;
  bool focused = false;
  bool grabbed = false;
  bool closed = false;  // the session has been closed from here
  ui::Cursor cursor = ui::CursorArrow;
  bool cursorSet = false;      // cursor has been given to the desk
  std::set<std::string> held;  // key codes sent down and not yet up
  ViewMode mode;
  size_t preset = 0;
  base::MonoTime sampledAt{};
  bool sampled = false;
  int64_t lastBytes = 0, lastFrames = 0;
  double rateKB = 0, rateFPS = 0;
};

// The row index of a "row<n>" element id.
std::optional<int> RowIndex(std::string_view id);

}  // namespace app
