// A stand-in for the viewer session and the window behind the remote-screen
// window's model, recording what the model asks of them. It is here because a
// live session needs a whole peer connection with a sharing side; the real
// session and window are driven end to end by the program tests.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "app/viewer_model.h"

namespace app::testing {

// Starts out not live: until a test sets live, SendInput, Tune and SendClipboard fail with
// ErrNotLive and record nothing. The file calls don't look at live; they fail by path, through
// failing. What GetStats, Path and Transfers report is whatever the test put in the fields.
class FakeSession : public RemoteSession {
 public:
  viewer::Stats GetStats() override { return stats; }
  // Hands out the member itself, so what a test draws into frame is what the model sees.
  viewer::Frame& FrameBuffer() override { return frame; }
  // Events go to inputs as whole values and not to calls, so their order relative to the other
  // calls isn't kept.
  base::Status SendInput(const protocol::InputEvent& ev) override {
    if (!live) return base::Fail(base::Error(viewer::ErrNotLive));
    inputs.push_back(ev);
    return {};
  }
  base::Status Tune(int fps, int quality) override {
    if (!live) return base::Fail(base::Error(viewer::ErrNotLive));
    calls.push_back("tune " + std::to_string(fps) + " " + std::to_string(quality));
    return {};
  }
  base::Status SendClipboard(const std::string& text) override {
    if (!live) return base::Fail(base::Error(viewer::ErrNotLive));
    // Unlike the refusal above, a failure through clipBroken comes after the text was recorded.
    calls.push_back("clip " + text);
    if (clipBroken) return base::Fail("clipboard text too long");
    return {};
  }
  bool Files() override { return files; }
  std::string Path() override { return path; }
  std::vector<viewer::Transfer> Transfers() override { return transfers; }
  // Records the request and checks the path, nothing more: path and transfers stay as they were,
  // so a test that wants a listing or a transfer to appear sets them itself. Get, Put and
  // PutFolder work the same way and share the failing set, which compares the exact string.
  base::Status List(const std::string& p) override {
    calls.push_back("list " + p);
    if (failing.contains(p)) return base::Fail("no such folder");
    return {};
  }
  base::Status Get(const std::string& p) override {
    calls.push_back("get " + p);
    if (failing.contains(p)) return base::Fail("no channel");
    return {};
  }
  base::Status Put(const std::string& p) override {
    calls.push_back("put " + p);
    if (failing.contains(p)) return base::Fail("cannot read it");
    return {};
  }
  base::Status PutFolder(const std::string& p) override {
    calls.push_back("putFolder " + p);
    if (failing.contains(p)) return base::Fail("too many files");
    return {};
  }
  void Note(const std::string& name, const std::string& detail) override {
    calls.push_back("note " + name + ": " + detail);
    // Goes in at the front, so the latest note comes first in the list, as a failed outgoing
    // transfer.
    transfers.insert(transfers.begin(), viewer::Transfer{.Dir = viewer::DirectionOutgoing,
                                                         .Name = name,
                                                         .State = viewer::TransferStateFailed,
                                                         .Detail = detail});
  }
  std::string CheckCode() override { return checkCode; }
  // Clearing live makes later input, tuning and clipboard calls fail. A second Close is recorded
  // again, so a test can count them.
  void Close() override {
    calls.push_back("close");
    live = false;
  }

  bool live = false;
  std::string checkCode;
  viewer::Stats stats;
  viewer::Frame frame;
  bool files = false;
  std::string path;
  std::vector<viewer::Transfer> transfers;
  std::set<std::string> failing;  // paths whose calls fail
  bool clipBroken = false;
  std::vector<protocol::InputEvent> inputs;
  std::vector<std::string> calls;
};

// Keeps its own calls list, separate from the session's, so the order between a desk call and a
// session call can't be read from the two.
class FakeDesk : public ViewerDesk {
 public:
  ui::Rect ClientArea() override { return client; }
  int DPI() override { return dpi; }
  void SetCursorShape(ui::Cursor c) override { cursor = c; }
  void Invalidate() override { ++invalidates; }
  base::Status SetClipboard(std::string_view text) override {
    if (clipboardBroken) return base::Fail("cannot own the clipboard");
    clipboard = text;
    return {};
  }
  base::Result<std::string> ClipboardText() override {
    if (clipboardBroken) return base::Fail("cannot read the clipboard");
    return clipboard;
  }
  // A plain flag, independent of the text in clipboard: a test can have both at once.
  bool ClipboardHasFiles() override { return clipboardFiles; }
  base::Result<std::vector<std::string>> PickFiles(std::string_view title) override {
    calls.push_back("pickFiles " + std::string(title));
    // The title is recorded first, so a chooser that fails still counts as opened.
    if (pickBroken) return base::Fail("no file chooser");
    return pickedFiles;
  }
  base::Result<std::string> PickFolder(std::string_view title) override {
    calls.push_back("pickFolder " + std::string(title));
    if (pickBroken) return base::Fail("no file chooser");
    return pickedFolder;
  }
  // Only noted; the object stays usable afterwards, and so does GrabKeyboard's target, since
  // neither changes any state here.
  void CloseWindow() override { calls.push_back("closeWindow"); }
  void GrabKeyboard(bool on) override { calls.push_back(on ? "grab" : "ungrab"); }

  ui::Rect client{0, 0, 1100, 720};
  int dpi = 96;
  ui::Cursor cursor = ui::CursorArrow;
  int invalidates = 0;
  std::string clipboard;
  bool clipboardBroken = false;
  bool clipboardFiles = false;
  bool pickBroken = false;
  std::vector<std::string> pickedFiles;
  std::string pickedFolder;
  std::vector<std::string> calls;
};

}  // namespace app::testing
