// The main window: the toolkit's window around the main window's model, with
// its painter, its handlers, the 530 ms repaint timer and the caret ticker,
// and the desktop services the model asks for.
//
// UI thread, except what Desktop allows from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/main_model.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/once_signal.h"
#include "ui/window.h"

namespace app {

// The window's timer: repaints for the countdown, the caret and "Copied".
inline constexpr int RepaintTimerID = 1;
inline constexpr int RepaintMillis = 530;
// How often the caret blinks.
inline constexpr base::Duration CaretPeriod = std::chrono::milliseconds(530);

class MainWindow final : public Desktop {
 public:
  // Opens the remote-screen window for a technician.
  using ViewerOpener =
      std::function<base::Status(const std::string& server, const std::string& id,
                                 const std::string& password, const std::string& name)>;

  // Creates the hidden window "BrenvoConnect" (class "BrenvoConnectMain",
  // 880 x 610 and no smaller), whose end ends the loop, and connects it to a
  // new model. clock times the caret and the "Copied" label. Needs
  // ui::SetDPIAware first.
  static base::Result<std::unique_ptr<MainWindow>> New(AgentControl& agent, const Store& store,
                                                       base::Clock& clock, MainConfig cfg,
                                                       ViewerOpener openViewer);
  // Stops the caret ticker and destroys the window if it is still open.
  ~MainWindow() override;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  ui::Window& Window() { return *win; }
  MainModel& Model() { return *model; }

  // Desktop.
  ui::Rect ClientArea() override;
  int DPI() override;
  void SetCursorShape(ui::Cursor c) override;
  void Invalidate() override;
  void RequestAttention() override;
  base::Status SetClipboard(std::string_view text) override;
  base::Result<std::string> ClipboardText() override;
  base::Status SetClipboardFiles(const std::vector<std::string>& paths) override;
  base::Result<std::string> PickFolder(std::string_view title) override;
  base::Status OpenFolder(const std::string& path) override;
  base::Status OpenViewer(const std::string& server, const std::string& id,
                          const std::string& password, const std::string& name) override;

 private:
  MainWindow(std::unique_ptr<ui::Window> win, ViewerOpener openViewer);
  void startCaret(base::Clock& clock);

  std::unique_ptr<ui::Window> win;
  const ViewerOpener openViewer;
  std::unique_ptr<MainModel> model;
  base::OnceSignal stopCaret;
  std::thread caret;
};

}  // namespace app
