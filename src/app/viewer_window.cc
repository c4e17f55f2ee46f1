#include "app/viewer_window.h"

#include <algorithm>
#include <utility>

#include "app/ui_executor.h"
#include "app/viewer_layout.h"
#include "app/viewer_model.h"
#include "app/viewer_painter.h"
#include "fileops/fileops.h"
#include "ui/pickers.h"
#include "ui/window.h"
#include "viewer/files.h"
#include "viewer/session.h"

namespace app {

namespace {

// The repaint timer that keeps the bar's figures current.
constexpr int BarTimerID = 1;
constexpr int BarTimerMillis = 1000;

// The viewer session as the model uses it.
class SessionLink final : public RemoteSession {
 public:
  explicit SessionLink(viewer::Session& s) : s(s) {}

  viewer::Stats GetStats() override { return s.GetStats(); }
  viewer::Frame& FrameBuffer() override { return s.FrameBuffer(); }
  base::Status SendInput(const protocol::InputEvent& ev) override { return s.SendInput(ev); }
  base::Status Tune(int fps, int quality) override { return s.Tune(fps, quality); }
  base::Status SendClipboard(const std::string& text) override { return s.SendClipboard(text); }
  bool Files() override { return s.Files(); }
  std::string Path() override { return s.Path(); }
  std::vector<viewer::Transfer> Transfers() override { return s.Transfers(); }
  base::Status List(const std::string& path) override { return s.List(path); }
  base::Status Get(const std::string& remotePath) override { return s.Get(remotePath); }
  base::Status Put(const std::string& localPath) override { return s.Put(localPath); }
  base::Status PutFolder(const std::string& root) override { return s.PutFolder(root); }
  void Note(const std::string& name, const std::string& detail) override { s.Note(name, detail); }
  std::string CheckCode() override { return s.CheckCode(); }
  void Close() override { s.Close(); }

 private:
  viewer::Session& s;
};

// Where the sessions' callbacks run. It holds nothing, so one serves every
// window and outlives every session, whichever thread ends it.
base::Executor& uiLoop() {
  static UIExecutor loop;
  return loop;
}

}  // namespace

// One remote-screen window: the toolkit's window, the session and the model
// between them. The desk side of the model.
class ViewerWindow final : public ViewerDesk {
 public:
  ViewerWindow(ViewerWindows& owner, std::unique_ptr<ui::Window> w)
      : owner(owner), win(std::move(w)) {}
  // The native window may still be open (the program ends): what its end
  // reports (focus, pointer) must not reach the model, which goes first.
  ~ViewerWindow() override {
    ui::Window& w = *win;
    w.OnPaint = nullptr;
    w.OnMouseMove = nullptr;
    w.OnMouseButton = nullptr;
    w.OnMouseWheel = nullptr;
    w.OnMouseLeave = nullptr;
    w.OnKeyEvent = nullptr;
    w.OnFocus = nullptr;
    w.OnClipboardChange = nullptr;
    w.OnClose = nullptr;
  }

  // Wires the session to the model and the model to the window, and starts both.
  void Start(const std::string& server, const std::string& id, const std::string& password,
             const std::string& name, base::Clock& clock);

  // The window is going (the program ends): the model lets go of the keys
  // and closes the session.
  void Shut() { model->OnClose(); }

  // The session, for the reaper; the window must be gone or going.
  std::shared_ptr<viewer::Session> TakeSession() { return std::move(sess); }

  // A picker runs the loop from inside the model: the window can close
  // meanwhile, but the model is on the stack until the picker returns.
  bool Picking() const { return picking > 0; }

  ui::Window& Window() { return *win; }
  ViewerModel& Model() { return *model; }

  // ViewerDesk.
  ui::Rect ClientArea() override {
    auto [w, h] = win->ClientSize();
    return {0, 0, w, h};
  }
  int DPI() override { return win->DPI(); }
  void SetCursorShape(ui::Cursor c) override { win->SetCursorShape(c); }
  void Invalidate() override { win->Invalidate(); }
  base::Status SetClipboard(std::string_view text) override { return ui::SetClipboard(text); }
  base::Result<std::string> ClipboardText() override { return ui::ClipboardText(); }
  bool ClipboardHasFiles() override { return ui::ClipboardHasFiles(); }
  base::Result<std::vector<std::string>> PickFiles(std::string_view title) override {
    picking++;
    auto r = ui::PickFiles(*win, title);
    donePicking();
    return r;
  }
  base::Result<std::string> PickFolder(std::string_view title) override {
    picking++;
    auto r = ui::PickFolder(*win, title);
    donePicking();
    return r;
  }
  void CloseWindow() override { win->Close(); }
  void GrabKeyboard(bool on) override {
    if (on) {
      win->GrabKeyboard();
    } else {
      win->ReleaseKeyboard();
    }
  }

 private:
  ViewerWindows& owner;
  const std::unique_ptr<ui::Window> win;
  std::shared_ptr<viewer::Session> sess;
  std::unique_ptr<SessionLink> link;
  std::unique_ptr<ViewerModel> model;
  int picking = 0;
  bool closing = false;

  void donePicking() {
    // The window closed while the picker ran: it can go once the model
    // has finished with it.
    if (--picking == 0 && closing) owner.reapLater();
  }
};

void ViewerWindow::Start(const std::string& server, const std::string& id,
                         const std::string& password, const std::string& name, base::Clock& clock) {
  ui::Window& w = *win;
  // A second window of the process: closing it leaves the program running,
  // even when it happens to be the first one made.
  w.QuitOnDestroy = false;
  w.SetMinSize(ViewerMinWidth, ViewerMinHeight);

  // The callbacks run on the UI loop, only between Start and the session's
  // Close (which the model's OnClose makes), so the model is there for them.
  viewer::Config cfg{
      .ServerURL = server,
      .SessionID = id,
      .Password = password,
      .Name = name,
      .OnState = [this](viewer::Phase p, const std::string& detail) { model->OnState(p, detail); },
      .OnFrame = [this] { model->OnFrame(); },
      .OnClipboard = [this](const std::string& text) { model->OnClipboard(text); },
      // Runs on the file client's sequence: it touches nothing of the window.
      .CreateDownload = [](const std::string& file) -> base::Result<viewer::Download> {
        auto folder = fileops::DefaultDownloadDir();
        if (!folder) return base::Fail(folder.error());
        return viewer::DownloadInto(*folder, file);
      },
      .DownloadLabel = fileops::ReceivedFilesLocation().Label,
      .OnListing = [this](const viewer::Listing& l) { model->OnListing(l); },
      .OnTransfers = [this] { model->OnTransfers(); },
      .Executor = &uiLoop(),
      .Clock = &clock,
  };
  sess = viewer::Session::New(std::move(cfg));
  link = std::make_unique<SessionLink>(*sess);
  model = std::make_unique<ViewerModel>(*link, *this, id, clock);

  ViewerModel& m = *model;
  w.OnPaint = [&m](ui::Canvas& c, ui::Rect b) { PaintViewer(c, b, m); };
  w.OnMouseMove = [&m](int x, int y) { m.OnMouseMove(x, y); };
  w.OnMouseButton = [&m](int x, int y, int button, bool down) {
    m.OnMouseButton(x, y, button, down);
  };
  w.OnMouseWheel = [&m](int x, int y, double dx, double dy) { m.OnMouseWheel(x, y, dx, dy); };
  w.OnMouseLeave = [&m] { m.OnMouseLeave(); };
  w.OnKeyEvent = [&m](const ui::KeyEvent& ev) { m.OnKeyEvent(ev); };
  w.OnFocus = [&m](bool focused) { m.OnFocus(focused); };
  w.OnClipboardChange = [&m] { m.OnClipboardChange(); };
  w.OnClose = [this] {
    model->OnClose();
    closing = true;
    owner.closed(this);
    return true;
  };
  w.WatchClipboard();

  sess->Start();
  w.StartTimer(BarTimerID, BarTimerMillis);
  w.Maximize();
  w.Show();
}

ViewerWindows::ViewerWindows(base::Clock& clock) : clock(clock) {}

ViewerWindows::~ViewerWindows() {
  *alive = false;
  for (auto& w : open)
    w->Shut();
  for (auto& w : open)
    gone.push_back(std::move(w));
  open.clear();
  reap();
  // Waits for the sessions' ends.
  reaper.Shutdown();
}

base::Status ViewerWindows::Open(const std::string& server, const std::string& id,
                                 const std::string& password, const std::string& name) {
  auto made = ui::NewWindow(ViewerTitle, ViewerClass, ViewerWidth, ViewerHeight);
  if (!made) return base::Fail(made.error());
  open.push_back(std::make_unique<ViewerWindow>(*this, std::move(*made)));
  open.back()->Start(server, id, password, name, clock);
  return {};
}

size_t ViewerWindows::Count() const {
  return open.size();
}

ui::Window& ViewerWindows::WindowAt(size_t i) const {
  return open.at(i)->Window();
}

ViewerModel& ViewerWindows::ModelAt(size_t i) const {
  return open.at(i)->Model();
}

void ViewerWindows::closed(ViewerWindow* w) {
  auto it = std::ranges::find_if(open, [w](const auto& p) { return p.get() == w; });
  if (it == open.end()) return;
  gone.push_back(std::move(*it));
  open.erase(it);
  // Inside the window's own close handler: it is let go from the loop.
  reapLater();
}

void ViewerWindows::reapLater() {
  ui::Post([this, alive = alive] {
    if (*alive) reap();
  });
}

void ViewerWindows::reap() {
  std::erase_if(gone, [&](std::unique_ptr<ViewerWindow>& w) {
    // Its picker asks again when it returns.
    if (w->Picking() && *alive) return false;
    auto sess = w->TakeSession();
    w.reset();
    // The session's end waits for its connection: not on the UI thread.
    reaper.Post([s = std::move(sess)]() mutable { s.reset(); });
    return true;
  });
}

}  // namespace app
