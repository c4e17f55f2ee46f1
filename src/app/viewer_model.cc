/*
 * Turns window events into session calls, and session callbacks into stored state and a repaint.
 * Events over the live picture go to the remote side; elsewhere they are hit tested to a string
 * id, which Activate carries out when press and release agree. The layout is recomputed for each
 * pointer event, so it follows the current window and frame size. Keys sent down are tracked in
 * held until they are released, and updateGrab must run after any change to the conditions it
 * reads.
 */
#include "app/viewer_model.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>

#include "base/log.h"
#include "fileops/fileops.h"
#include "protocol/keycodes.h"

namespace app {

namespace {

// The last element of a local path, ignoring trailing slashes.
std::string lastElement(std::string_view path) {
  // Without this, the file name of "/home/docs/" would come out empty. The length test keeps a
  // lone "/", which is then returned as it is.
  while (path.size() > 1 && path.back() == '/')
    path.remove_suffix(1);
  std::string name = std::filesystem::path(path).filename().string();
  return name.empty() ? std::string(path) : name;
}

}  // namespace

// The reverse of the ids HitTest builds: "row12" gives 12, while "row", "row1x" and a number too
// big for int give nothing. "row-1" does give -1, so the caller must check the range.
std::optional<int> RowIndex(std::string_view id) {
  if (!id.starts_with("row")) return std::nullopt;
  std::string_view digits = id.substr(3);
  // from_chars takes a minus but not a plus.
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    if (digits.starts_with('-')) return std::nullopt;
  }
  if (digits.empty()) return std::nullopt;
  int n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

ViewerModel::ViewerModel(RemoteSession& session, ViewerDesk& desk, std::string id,
                         base::Clock& clock)
    : session(session), desk(desk), id(std::move(id)), clock(clock) {}

ViewerLayout ViewerModel::Layout() {
  auto [w, h] = session.FrameBuffer().Size();
  return LayoutViewer(desk.ClientArea(), desk.DPI(), filesOpen, w, h, mode);
}

// Drives come first, then the entries. The position in this list is the number in a row id, so
// HitTest, rowCount and openRow all depend on this order and count.
std::vector<FileRow> ViewerModel::Rows() const {
  std::vector<FileRow> rows;
  rows.reserve(listing.Drives.size() + listing.Entries.size());
  for (const auto& d : listing.Drives)
    rows.push_back({.Name = d, .Path = d, .Dir = true, .Size = 0});
  for (const auto& e : listing.Entries)
    rows.push_back({.Name = e.Name,
                    .Path = viewer::JoinRemote(listing.Path, e.Name),
                    .Dir = e.Dir,
                    .Size = e.Size});
  return rows;
}

int ViewerModel::rowCount() const {
  return static_cast<int>(listing.Drives.size() + listing.Entries.size());
}

// Pulls the stored position back into range, as the list may have grown shorter or the window
// taller since. With 20 rows and 17 slots the last position is 3; when all rows fit it is 0.
int ViewerModel::Scroll(const ViewerLayout& l) {
  const int rows = rowCount();
  const int slots = static_cast<int>(l.PanelRows.size());
  scroll = std::clamp(scroll, 0, std::max(0, rows - slots));
  return scroll;
}

// ---- session callbacks

void ViewerModel::OnState(viewer::Phase p, const std::string& d) {
  phase = p;
  detail = d;
  // The chosen preset is sent each time the session goes live, so a choice made earlier applies to
  // the new stream too.
  if (p == viewer::PhaseLive) {
    ApplyPreset();
  } else {
    // Nothing can be sent any more: what was held is gone with the stream.
    held.clear();
  }
  updateGrab();
  desk.Invalidate();
}

void ViewerModel::OnFrame() {
  desk.Invalidate();
}

void ViewerModel::OnListing(const viewer::Listing& l) {
  listing = l;
  scroll = 0;
  desk.Invalidate();
}

void ViewerModel::OnTransfers() {
  desk.Invalidate();
}

void ViewerModel::OnClipboard(const std::string& text) {
  // Recorded before the write, so the change it causes is known as the echo.
  lastClip = text;
  if (auto st = desk.SetClipboard(text); !st)
    base::Logf("viewer: apply shared clipboard: {}", st.error());
}

// ---- pointer

std::string ViewerModel::HitTest(int x, int y) {
  const ViewerLayout l = Layout();
  if (l.Zoom.Contains(x, y)) return "zoom";
  if (l.Quality.Contains(x, y)) return "quality";
  if (l.Files.Contains(x, y)) return "files";
  if (l.Kbd.Contains(x, y)) return "kbd";
  if (l.Stop.Contains(x, y)) return "stop";
  // The layout fills in the panel's rectangles even when it is closed, so the switch has to be
  // tested before any of them.
  if (!filesOpen || !l.Panel.Contains(x, y)) return "";
  if (l.PanelUp.Contains(x, y)) return "up";
  if (l.PanelSend.Contains(x, y)) return "send";
  if (l.PanelSendDir.Contains(x, y)) return "sendDir";
  const int rows = rowCount();
  // Slot i shows row i + scroll: with scroll at 3, slot 2 is "row5". Slots below the last row hit
  // nothing.
  for (int i = 0; i < static_cast<int>(l.PanelRows.size()) && i + scroll < rows; ++i)
    if (l.PanelRows[static_cast<size_t>(i)].Contains(x, y))
      return "row" + std::to_string(i + scroll);
  return "";
}

void ViewerModel::setCursor(ui::Cursor c) {
  // Until the first call there is no known shape, so the first one is sent whatever it is.
  if (cursorSet && cursor == c) return;
  cursor = c;
  cursorSet = true;
  desk.SetCursorShape(c);
}

void ViewerModel::OnMouseMove(int x, int y) {
  const ViewerLayout l = Layout();
  if (IsLive() && l.Screen.Contains(x, y)) {
    if (!hover.empty()) {
      hover.clear();
      desk.Invalidate();
    }
    setCursor(ui::CursorArrow);
    auto [fx, fy] = Frac(x, y, l.Screen);
    // Kept in fitted mode too, so switching to 100% opens at the pointer's last place on the
    // picture.
    mode.PanU = fx;
    mode.PanV = fy;
    (void)session.SendInput({.Type = std::string(protocol::InputMouse),
                             .X = fx,
                             .Y = fy,
                             .Action = std::string(protocol::ActMove)});
    // In 100% mode the view pans with the pointer.
    if (mode.ActualSize) desk.Invalidate();
    return;
  }
  std::string h = HitTest(x, y);
  if (h != hover) {
    hover = std::move(h);
    desk.Invalidate();
  }
  setCursor(hover.empty() ? ui::CursorArrow : ui::CursorHand);
}

void ViewerModel::OnMouseButton(int x, int y, int button, bool down) {
  const ViewerLayout l = Layout();
  if (IsLive() && l.Screen.Contains(x, y)) {
    auto [fx, fy] = Frac(x, y, l.Screen);
    (void)session.SendInput({.Type = std::string(protocol::InputMouse),
                             .X = fx,
                             .Y = fy,
                             .Button = button,
                             .Action = std::string(down ? protocol::ActDown : protocol::ActUp)});
    // A press that began on a button and ended here activates nothing; its
    // highlight goes.
    if (button == ui::MouseLeft && !down && !pressed.empty()) {
      pressed.clear();
      desk.Invalidate();
    }
    return;
  }
  if (button != ui::MouseLeft) return;
  if (down) {
    // A press only notes its target; the action waits for a release on the same one.
    pressed = HitTest(x, y);
  } else {
    const std::string target = HitTest(x, y);
    const std::string press = std::move(pressed);
    // A moved-from string has no certain value, so it is emptied explicitly, and before Activate
    // runs.
    pressed.clear();
    if (!target.empty() && target == press) Activate(target);
  }
  desk.Invalidate();
}

void ViewerModel::OnMouseWheel(int x, int y, double dx, double dy) {
  const ViewerLayout l = Layout();
  if (filesOpen && l.Panel.Contains(x, y)) {
    // Parts of a notch are dropped: 0.5 does not scroll, and -1.5 moves down by one notch.
    const double notches = std::trunc(dy);
    const int rows = rowCount();
    const int slots = static_cast<int>(l.PanelRows.size());
    // Worked out in double and clamped before the cast, so a huge wheel value cannot overflow int.
    const double next = scroll - notches * WheelRows;
    scroll =
        static_cast<int>(std::clamp(next, 0.0, static_cast<double>(std::max(0, rows - slots))));
    desk.Invalidate();
    return;
  }
  if (IsLive() && l.Screen.Contains(x, y)) {
    // Only the vertical step changes sign below: a positive dy, which moves the file list towards
    // its top, is sent as a negative DeltaY.
    auto [fx, fy] = Frac(x, y, l.Screen);
    (void)session.SendInput({.Type = std::string(protocol::InputScroll),
                             .X = fx,
                             .Y = fy,
                             .DeltaY = dy * -WheelStep,
                             .DeltaX = dx * WheelStep});
  }
}

void ViewerModel::OnMouseLeave() {
  hover.clear();
  desk.Invalidate();
}

// ---- keys and focus

void ViewerModel::OnKeyEvent(const ui::KeyEvent& ev) {
  if (!keyboard || !IsLive() || ev.Repeat) return;
  // Checked before the cast to 16 bits, which would turn 65537 into 1, another key.
  if (ev.Scan < 0 || ev.Scan > 0xFFFF) return;
  const std::string code(protocol::CodeFromEvdev(static_cast<uint16_t>(ev.Scan)));
  if (code.empty()) return;
  // A release is passed on only if its press was sent. Keys pressed before the keyboard was
  // switched on, or already let go by releaseKeys, stay silent.
  if (!ev.Down && !held.contains(code)) return;
  sendKey(code, ev.Down);
}

void ViewerModel::sendKey(const std::string& code, bool down) {
  auto st = session.SendInput({.Type = std::string(protocol::InputKey),
                               .Action = std::string(down ? protocol::ActDown : protocol::ActUp),
                               .Code = code});
  // A press counts as held only when it was sent, but a release forgets the key even if sending
  // fails.
  if (down) {
    if (st) held.insert(code);
  } else {
    held.erase(code);
  }
}

// Lets go of every key still down on the remote side, for the cases where its own release may not
// arrive here: focus lost, keyboard switched off, window closing. When the session is not live the
// keys are just forgotten.
void ViewerModel::releaseKeys() {
  const std::set<std::string> codes = std::move(held);
  held.clear();
  if (!IsLive()) return;
  for (const auto& code : codes)
    (void)session.SendInput({.Type = std::string(protocol::InputKey),
                             .Action = std::string(protocol::ActUp),
                             .Code = code});
}

// The grab is wanted only while all four conditions hold. grabbed remembers the last request, so
// the desk hears of changes alone.
void ViewerModel::updateGrab() {
  const bool want = keyboard && focused && IsLive() && !closed;
  if (want == grabbed) return;
  grabbed = want;
  desk.GrabKeyboard(want);
}

void ViewerModel::OnFocus(bool f) {
  focused = f;
  if (!f) releaseKeys();
  updateGrab();
}

bool ViewerModel::OnClose() {
  // Comes before session.Close, while key releases can still be sent.
  releaseKeys();
  if (!closed) {
    // Set before updateGrab, which then gives the keyboard back, and it keeps a second call from
    // closing the session again.
    closed = true;
    updateGrab();
    session.Close();
  }
  return true;
}

// ---- clipboard

void ViewerModel::OnClipboardChange() {
  if (!IsLive()) return;
  auto text = desk.ClipboardText();
  if (!text) return;
  if (!text->empty()) {
    // Text in between means that the next copied files get a note again.
    notedClipFiles = false;
    // The echo of text just received, or text already sent.
    if (*text == lastClip) return;
    // Recorded even if sending fails, so the same text is not tried again on the next change.
    lastClip = *text;
    if (auto st = session.SendClipboard(*text); !st)
      base::Logf("viewer: share clipboard: {}", st.error());
    return;
  }
  // Files cannot be shared this way, so the user is told once and shown the panel, not at every
  // clipboard change.
  if (notedClipFiles || !desk.ClipboardHasFiles()) return;
  notedClipFiles = true;
  session.Note("Copied files", "the clipboard carries text only; use Send files or Send folder");
  filesOpen = true;
  desk.Invalidate();
}

// ---- actions

void ViewerModel::Activate(const std::string& what) {
  if (what == "zoom") {
    mode.ActualSize = !mode.ActualSize;
  } else if (what == "quality") {
    // Steps to the next capture mode and wraps from the last to the first.
    preset = (preset + 1) % CaptureModes.size();
    ApplyPreset();
  } else if (what == "files") {
    filesOpen = !filesOpen;
  } else if (what == "kbd") {
    keyboard = !keyboard;
    // Keys still down are released now, because OnKeyEvent ignores their releases once the
    // keyboard is off.
    if (!keyboard) releaseKeys();
    updateGrab();
  } else if (what == "stop") {
    if (closed) return;
    // Ends the session before the window is asked to close; if that leads to OnClose again, closed
    // is already set.
    OnClose();
    desk.CloseWindow();
  } else if (what == "up") {
    (void)session.List(fileops::Parent(session.Path()));
  } else if (what == "send") {
    sendFiles();
  } else if (what == "sendDir") {
    sendFolder();
  } else if (auto i = RowIndex(what)) {
    openRow(*i);
  }
  desk.Invalidate();
}

void ViewerModel::ApplyPreset() {
  const Preset& p = CaptureModes[preset];
  (void)session.Tune(p.FPS, p.Quality);
}

void ViewerModel::openRow(int index) {
  const std::vector<FileRow> rows = Rows();
  // RowIndex lets any int through, negative ones included, so the range is checked here.
  if (index < 0 || static_cast<size_t>(index) >= rows.size()) return;
  const FileRow& r = rows[static_cast<size_t>(index)];
  if (r.Dir) {
    if (auto st = session.List(r.Path); !st) base::Logf("viewer: list {}: {}", r.Path, st.error());
  } else {
    if (auto st = session.Get(r.Path); !st)
      base::Logf("viewer: download {}: {}", r.Path, st.error());
  }
}

void ViewerModel::sendFiles() {
  auto picked = desk.PickFiles(PickFilesTitle);
  if (!picked) {
    base::Logf("viewer: choose files: {}", picked.error());
    // The panel is opened along with the note, so the failure does not pass unseen.
    session.Note("Send files", picked.error().Message());
    filesOpen = true;
    desk.Invalidate();
    return;
  }
  // Nothing was chosen, so the panel stays as it was.
  if (picked->empty()) return;
  for (const auto& path : *picked) {
    // A file that cannot be sent is noted by its short name, with the full path in the log, and
    // the rest are still tried.
    if (auto st = session.Put(path); !st) {
      base::Logf("viewer: send {}: {}", path, st.error());
      session.Note(lastElement(path), st.error().Message());
    }
  }
  filesOpen = true;
  desk.Invalidate();
}

void ViewerModel::sendFolder() {
  auto picked = desk.PickFolder(PickFolderTitle);
  if (!picked) {
    base::Logf("viewer: choose folder: {}", picked.error());
    session.Note("Send folder", picked.error().Message());
    filesOpen = true;
    desk.Invalidate();
    return;
  }
  if (picked->empty()) return;
  // The folder goes to the session as one request, so there is a single result to report.
  if (auto st = session.PutFolder(*picked); !st) {
    base::Logf("viewer: send folder {}: {}", *picked, st.error());
    session.Note(lastElement(*picked), st.error().Message());
  }
  filesOpen = true;
  desk.Invalidate();
}

// ---- rates

void ViewerModel::Sample(const viewer::Stats& s) {
  const base::MonoTime now = clock.Mono();
  if (sampled) {
    const std::chrono::duration<double> d = now - sampledAt;
    // Too soon for a new rate. The old sample stays as the starting point, so frequent calls still
    // add up to a full second.
    if (d < std::chrono::seconds(1)) return;
    // 512000 bytes over 2 s gives 250 KB a second. The first call has nothing to compare with and
    // only stores its counts.
    rateKB = static_cast<double>(s.Bytes - lastBytes) / d.count() / 1024;
    rateFPS = static_cast<double>(s.Frames - lastFrames) / d.count();
  }
  sampled = true;
  sampledAt = now;
  lastBytes = s.Bytes;
  lastFrames = s.Frames;
}

}  // namespace app
