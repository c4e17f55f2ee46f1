// agent-host: the sharing side as a process of its own, for tests that run
// the two ends apart (other network namespaces, a process killed). It runs a
// real agent::Agent on the display DISPLAY names and prints, one line each,
// flushed:
//   state <phase number> <detail>
//   file <path>                   an upload was stored
//   log <text>                    the agent's own log lines
//   consent <request id> <name>   a technician asks (with -consent ask)
//   check <code>                  the live session's check code
//   clip <text>                   clipboard text the technician sent
// With -consent ask it reads commands from standard input, one a line:
//   allow <request id> | decline <request id> | clip <text> | disconnect
// With -consent auto every request is allowed at once.
// It ends the agent and exits 0 on SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <execinfo.h>
#include <poll.h>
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
  std::string consent;
  base::FlagSet flags("agent-host");
  flags.String("server", &cfg.ServerURL, "signalling server URL");
  flags.String("id", &cfg.SessionID, "nine-digit session number");
  flags.String("password", &cfg.Password, "session password");
  flags.String("audit", &cfg.AuditPath, "audit log file");
  flags.Bool("loopback", &loopback, "gather candidates on loopback too");
  flags.String("consent", &consent,
               "ask (commands on standard input) or auto; default: a password");
  if (auto st = flags.Parse({argv + 1, argv + argc}); !st) {
    std::fprintf(stderr, "agent-host: %s\n%s", st.error().Message().c_str(), flags.Usage().c_str());
    return 2;
  }
  if (!consent.empty() && consent != "ask" && consent != "auto") {
    std::fprintf(stderr, "agent-host: -consent takes ask or auto\n");
    return 2;
  }
  cfg.RequireConsent = !consent.empty();
  base::SetLogSink([](std::string_view text) { host::Line("log " + host::OneLine(text)); });
  peer::Factory::ConfigureShared({.AllowLoopback = loopback});

  cfg.OnFileReceived = [](const std::string& path) { host::Line("file " + host::OneLine(path)); };
  cfg.OnClipboardOffered = [](const std::string& text, const std::string&) {
    host::Line("clip " + host::OneLine(text));
  };
  auto agent = agent::Agent::New(std::move(cfg));
  agent::Agent* a = agent.get();
  uint64_t asked = 0;
  std::string shownCode;
  agent->OnState([a, &consent, &asked, &shownCode](const agent::State& st) {
    host::Line("state " + std::to_string(static_cast<int>(st.Phase)) + " " +
               host::OneLine(st.Detail));
    if (st.Phase == agent::PhaseConsent && st.RequestID != asked) {
      asked = st.RequestID;
      if (consent == "auto") {
        a->Approve(st.RequestID);
      } else {
        host::Line("consent " + std::to_string(st.RequestID) + " " + host::OneLine(st.ViewerName));
      }
    }
    if (st.CheckCode != shownCode) {
      shownCode = st.CheckCode;
      if (!shownCode.empty()) host::Line("check " + shownCode);
    }
  });
  std::thread runner([&agent] { agent->Run(); });

  // Commands from standard input until it ends or a stop signal arrives;
  // the pipe wakes the poll for the latter.
  int wake[2];
  if (::pipe(wake) != 0) return 1;
  std::thread commands;
  if (consent == "ask") {
    commands = std::thread([a, &wake] {
      std::string pending;
      char buf[4096];
      for (;;) {
        pollfd fds[2] = {{0, POLLIN, 0}, {wake[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
        const ssize_t n = ::read(0, buf, sizeof buf);
        if (n <= 0) return;
        pending.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
          const std::string line = pending.substr(0, nl);
          pending.erase(0, nl + 1);
          const size_t sp = line.find(' ');
          const std::string verb = line.substr(0, sp);
          const std::string arg = sp == std::string::npos ? "" : line.substr(sp + 1);
          if (verb == "allow" || verb == "decline") {
            const uint64_t id = std::strtoull(arg.c_str(), nullptr, 10);
            verb == "allow" ? a->Approve(id) : a->Decline(id);
          } else if (verb == "clip") {
            if (auto st = a->SendClipboard(arg); !st) {
              host::Line("error " + host::OneLine(st.error().Message()));
            }
          } else if (verb == "disconnect") {
            a->Disconnect();
          } else {
            host::Line("error unknown command " + host::OneLine(verb));
          }
        }
      }
    });
  }

  int sig = 0;
  sigwait(&stopSignals, &sig);
  (void)!::write(wake[1], "x", 1);
  if (commands.joinable()) commands.join();
  agent->Stop();
  runner.join();
  agent.reset();
  host::Line("stopped");
  return 0;
}
