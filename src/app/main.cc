// brenvo: the program. Starts up in a fixed order (log, settings, session
// number, received files, agent, main window, and the remote screen asked
// for with -connect), runs the loop until the main window closes, then closes
// the remote-screen windows and stops the agent.

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "app/arrivals.h"
#include "app/buildinfo.h"
#include "app/command_line.h"
#include "app/fatal.h"
#include "app/main_window.h"
#include "app/startup.h"
#include "app/store.h"
#include "app/ui_executor.h"
#include "app/viewer_window.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/sequence.h"
#include "fileops/fileops.h"
#include "ui/window.h"

namespace {

// The main window's view of the agent.
class AgentAdapter final : public app::AgentControl {
 public:
  explicit AgentAdapter(agent::Agent& a) : a(a) {}
  agent::State AgentState() override { return a.State(); }
  void Approve(uint64_t requestID) override { a.Approve(requestID); }
  void Decline(uint64_t requestID) override { a.Decline(requestID); }
  void Disconnect() override { a.Disconnect(); }
  base::Status SendClipboard(const std::string& text) override { return a.SendClipboard(text); }

 private:
  agent::Agent& a;
};

int run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto inv = app::ParseCommandLine(args);
  std::fputs(inv.Out.c_str(), stdout);
  std::fputs(inv.Err.c_str(), stderr);
  if (!inv.Run) return inv.ExitCode;
  // The password has been copied out; the process list no longer shows it.
  app::HideSecretArguments(argc, argv);

  const app::Store store(app::FindUserFolders());
  (void)store.SetupLogging(app::Version);

  if (auto st = ui::SetDPIAware(); !st) {
    app::Fatal("Could not open the display (is DISPLAY set?): " + st.error().Message());
  }

  base::Clock& clock = base::SystemClock();
  auto viewers = std::make_unique<app::ViewerWindows>(clock);

  auto prepared = app::Prepare(inv.Opts, store, fileops::ReceivedFilesLocation(),
                               [] { return agent::RandomDigits(9); });

  app::UIExecutor ui;
  // Set once the window exists; every callback that reads it runs on the UI
  // loop, which starts after that.
  app::MainWindow* window = nullptr;

  // Files the technician sends are offered on the clipboard in batches and
  // then listed in the window.
  base::Sequence timers("arrivals", clock);
  auto arrivals = std::make_unique<app::Arrivals>(
      timers, [](const std::vector<std::string>& paths) { return ui::SetClipboardFiles(paths); },
      [&ui, &window](std::vector<std::string> paths) {
        ui.Post([&window, paths = std::move(paths)]() mutable {
          if (window) window->Model().FilesArrived(std::move(paths));
        });
      });

  agent::Config cfg = prepared.Agent;
  cfg.Executor = &ui;
  cfg.OnFileReceived = [&arrivals](const std::string& path) { arrivals->Add(path); };
  cfg.OnFileActivity = [&window](const agent::FileActivity& a) {
    if (window) window->Model().OnFileActivity(a);
  };
  cfg.OnClipboardOffered = [&window](const std::string& text, const std::string& from) {
    if (window) window->Model().OnClipboardOffered(text, from);
  };
  auto agent = agent::Agent::New(std::move(cfg));
  AgentAdapter control(*agent);

  auto made = app::MainWindow::New(
      control, store, clock, prepared.Main,
      [&viewers](const std::string& server, const std::string& id, const std::string& password,
                 const std::string& name) { return viewers->Open(server, id, password, name); });
  if (!made) {
    app::Fatal("Could not open the BrenvoConnect window.\n\n" + made.error().Message());
  }
  std::unique_ptr<app::MainWindow> win = std::move(*made);
  window = win.get();
  win->Model().OnState(agent->State());
  agent->OnState([&window](const agent::State& st) {
    if (window) window->Model().OnState(st);
  });

  std::thread runner([&agent] { agent->Run(); });
  win->Window().Show();
  // Beside the main window, as its Connect button opens it.
  if (!inv.Opts.Connect.empty()) {
    win->Model().ConnectTo(inv.Opts.Connect, inv.Opts.Name.value_or(prepared.Main.TechName));
  }
  win->Window().Run();

  // The main window is gone: close the remote screens (their sessions end),
  // then end the agent (its session included) and everything that could
  // still call into the window.
  viewers.reset();
  agent->Stop();
  runner.join();
  timers.Shutdown();
  arrivals.reset();
  agent.reset();
  window = nullptr;
  win.reset();
  base::Logf("BrenvoConnect stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return run(argc, argv);
}
