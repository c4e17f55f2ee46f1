/*
 * Joins a toolkit window to the model in both directions. Window callbacks pass input, paint and
 * clipboard events to the model, and the model reaches the window, clipboard, folder picker and
 * file manager through the Desktop overrides. A second thread does nothing but flip the model's
 * caret, so it must start after the model exists and end before the model goes.
 */
#include "app/main_window.h"

#include "app/icon.h"
#include "app/main_painter.h"
#include "app/open_folder.h"
#include "base/ticker.h"
#include "ui/pickers.h"

namespace app {

base::Result<std::unique_ptr<MainWindow>> MainWindow::New(AgentControl& agent, const Store& store,
                                                          base::Clock& clock, MainConfig cfg,
                                                          ViewerOpener openViewer) {
  UseProgramIcon();
  auto win = ui::NewWindow("BrenvoConnect", "BrenvoConnectMain", MainWidth, MainHeight);
  if (!win) return base::Fail(win.error());
  // The constructor is private, which rules out make_unique. The object stays at this heap address
  // from here on, because the model keeps working through *w.
  std::unique_ptr<MainWindow> w(new MainWindow(std::move(*win), std::move(openViewer)));
  w->model = std::make_unique<MainModel>(agent, *w, store, clock, std::move(cfg));
  ui::Window& uw = *w->win;
  // The handlers capture the model itself, not the local w, so they stay valid when w is handed to
  // the caller.
  MainModel& m = *w->model;
  uw.QuitOnDestroy = true;
  uw.OnPaint = [&m](ui::Canvas& c, ui::Rect b) { PaintMain(c, b, m); };
  uw.OnMouseMove = [&m](int x, int y) { m.OnMouseMove(x, y); };
  uw.OnMouseDown = [&m](int x, int y) { m.OnMouseDown(x, y); };
  uw.OnMouseUp = [&m](int x, int y) { m.OnMouseUp(x, y); };
  uw.OnMouseLeave = [&m] { m.OnMouseLeave(); };
  uw.OnChar = [&m](int32_t c) { m.OnChar(c); };
  uw.OnKey = [&m](int vk) { m.OnKey(vk); };
  uw.OnClipboardChange = [&m] { m.OnClipboardChange(); };
  uw.WatchClipboard();
  uw.StartTimer(RepaintTimerID, RepaintMillis);
  w->startCaret(clock);
  return w;
}

MainWindow::MainWindow(std::unique_ptr<ui::Window> win, ViewerOpener openViewer)
    : win(std::move(win)), openViewer(std::move(openViewer)) {}

MainWindow::~MainWindow() {
  // The order matters: the ticker thread uses the model, so it is stopped and joined first. The
  // window goes next, explicitly, because reverse member order would destroy the model before the
  // window whose handlers refer to it.
  stopCaret.Fire();
  if (caret.joinable()) caret.join();
  win.reset();
}

void MainWindow::startCaret(base::Clock& clock) {
  // Flips the caret only; the repaint timer shows it.
  caret = std::thread([this, &clock] {
    base::Ticker ticker(clock, CaretPeriod);
    while (ticker.Wait(&stopCaret))
      model->FlipCaret();
  });
}

ui::Rect MainWindow::ClientArea() {
  auto [w, h] = win->ClientSize();
  return {0, 0, w, h};
}

int MainWindow::DPI() {
  return win->DPI();
}

void MainWindow::SetCursorShape(ui::Cursor c) {
  win->SetCursorShape(c);
}

void MainWindow::Invalidate() {
  win->Invalidate();
}

void MainWindow::RequestAttention() {
  win->RequestAttention();
}

base::Status MainWindow::SetClipboard(std::string_view text) {
  return ui::SetClipboard(text);
}

base::Result<std::string> MainWindow::ClipboardText() {
  return ui::ClipboardText();
}

base::Status MainWindow::SetClipboardFiles(const std::vector<std::string>& paths) {
  return ui::SetClipboardFiles(paths);
}

base::Result<std::string> MainWindow::PickFolder(std::string_view title) {
  return ui::PickFolder(*win, title);
}

base::Status MainWindow::OpenFolder(const std::string& path) {
  return OpenFolderInFileManager(path);
}

base::Status MainWindow::OpenViewer(const std::string& server, const std::string& id,
                                    const std::string& password, const std::string& name) {
  // Calling an empty std::function would throw, so a missing opener becomes an ordinary error.
  if (!openViewer) return base::Fail("the remote-screen window is not available");
  return openViewer(server, id, password, name);
}

}  // namespace app
