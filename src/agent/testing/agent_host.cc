// agent-host: the sharing side as a process of its own, for tests that run
// the two ends apart (other network namespaces, a process killed). It runs a
// real agent::Agent on the display DISPLAY names and prints, one line each,
// flushed:
//   state <phase number> <detail>
//   file <path>                   an upload was stored
//   log <text>                    the agent's own log lines
// It ends the agent and exits 0 on SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include "agent/agent.h"
#include "agent/testing/host.h"
#include "base/flags.h"
#include "base/log.h"
#include "rtc/peer.h"

int main(int argc, char** argv) {
  // A crash of the agent says where, for the test's output.
  std::set_terminate([] {
    void* frames[64];
    const int n = backtrace(frames, 64);
    static constexpr char head[] = "agent-host: terminate, from:\n";
    (void)!::write(2, head, sizeof head - 1);
    backtrace_symbols_fd(frames, n, 2);
    std::abort();
  });
  const sigset_t stopSignals = host::BlockStopSignals();

  agent::Config cfg;
  bool loopback = false;
  base::FlagSet flags("agent-host");
  flags.String("server", &cfg.ServerURL, "signalling server URL");
  flags.String("id", &cfg.SessionID, "nine-digit session number");
  flags.String("password", &cfg.Password, "session password");
  flags.String("audit", &cfg.AuditPath, "audit log file");
  flags.Bool("loopback", &loopback, "gather candidates on loopback too");
  if (auto st = flags.Parse({argv + 1, argv + argc}); !st) {
    std::fprintf(stderr, "agent-host: %s\n%s", st.error().Message().c_str(), flags.Usage().c_str());
    return 2;
  }
  base::SetLogSink([](std::string_view text) { host::Line("log " + host::OneLine(text)); });
  peer::Factory::ConfigureShared({.AllowLoopback = loopback});

  cfg.OnFileReceived = [](const std::string& path) { host::Line("file " + host::OneLine(path)); };
  auto agent = agent::Agent::New(std::move(cfg));
  agent->OnState([](const agent::State& st) {
    host::Line("state " + std::to_string(static_cast<int>(st.Phase)) + " " +
               host::OneLine(st.Detail));
  });
  std::thread runner([&agent] { agent->Run(); });

  int sig = 0;
  sigwait(&stopSignals, &sig);
  agent->Stop();
  runner.join();
  agent.reset();
  host::Line("stopped");
  return 0;
}
