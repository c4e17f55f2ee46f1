// A live session for the stream benchmarks, as in a call: the sharing side
// (an agent that needs no consent) in a child process of its own, so its CPU
// time is its own; in this process a private Xvfb, the signalling service on
// loopback and the viewer session.
//
// Fork the sharing side first, before this process has any thread; then
// start the rest with Live::Open.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agent/agent.h"
#include "base/log.h"
#include "base/testing/eventually.h"
#include "capture/testing/xvfb.h"
#include "private_home.h"
#include "rtc/peer.h"
#include "server/testing/signal_server_process.h"
#include "viewer/session.h"

namespace bench {

// User plus system CPU seconds a process has used so far (from
// /proc/pid/stat, clock-tick resolution); -1 when it cannot be read.
inline double ProcessCPUSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = all.rfind(')');  // the command name may hold spaces
  if (close == std::string::npos) return -1;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields 3..13, then utime (14) and stime (15).
  for (int i = 3; i <= 13; ++i)
    rest >> field;
  rest >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The first child of this process whose command is comm, or -1.
inline pid_t ChildNamed(const std::string& comm) {
  for (auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;  // not a process
    std::ifstream in(e.path() / "stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto open = all.find('('), close = all.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(all.substr(close + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == getpid() && all.substr(open + 1, close - open - 1) == comm)
      return static_cast<pid_t>(std::atol(all.c_str()));
  }
  return -1;
}

class SharingSide {
 public:
  // Forks the child, which waits for the service's URL and the display and
  // then runs an agent until killed. Call while this process has one thread.
  static std::unique_ptr<SharingSide> Fork() {
    int fds[2];
    if (pipe(fds) != 0) return nullptr;
    pid_t child = fork();
    if (child == 0) {
      close(fds[1]);
      run(fds[0]);
    }
    close(fds[0]);
    if (child < 0) return nullptr;
    return std::unique_ptr<SharingSide>(new SharingSide(child, fds[1]));
  }
  ~SharingSide() {
    if (fd >= 0) close(fd);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  SharingSide(const SharingSide&) = delete;
  SharingSide& operator=(const SharingSide&) = delete;

  bool Start(const std::string& url, const std::string& display) {
    std::string hello = url + " " + display;
    return write(fd, hello.data(), hello.size()) == static_cast<ssize_t>(hello.size());
  }
  pid_t Pid() const { return pid; }

 private:
  SharingSide(pid_t pid, int fd) : pid(pid), fd(fd) {}

  [[noreturn]] static void run(int readFd) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    char buf[512] = {};
    ssize_t n = read(readFd, buf, sizeof buf - 1);
    if (n <= 0) _exit(1);
    std::string line(buf, static_cast<size_t>(n));
    std::string url = line.substr(0, line.find(' ')), display = line.substr(line.find(' ') + 1);
    setenv("DISPLAY", display.c_str(), 1);
    base::SetLogSink([](std::string_view) {});
    peer::Factory::ConfigureShared({.AllowLoopback = true});
    auto agent = agent::Agent::New(
        {.ServerURL = url, .SessionID = "123456789", .Password = "x", .RequireConsent = false});
    agent->Run();
    _exit(0);
  }

  pid_t pid;
  int fd;
};

// Everything but the sharing side.
struct Live {
  std::filesystem::path Home;
  std::unique_ptr<capture::testing::Xvfb> Xvfb;
  std::unique_ptr<brenvo::testing::SignalServerProcess> Server;
  std::shared_ptr<viewer::Session> Session;

  // Starts Xvfb (w x h), the service and the sharing side on it, then dials
  // until a session with all channels is live. cfg's server, number and
  // password are filled in. Null (with a message on stderr) on failure.
  static std::unique_ptr<Live> Open(const std::string& name, SharingSide& side, int w, int h,
                                    viewer::Config cfg) {
    auto live = std::make_unique<Live>();
    live->Home = PrivateHome(name);
    base::SetLogSink([](std::string_view) {});
    auto xvfb = capture::testing::Xvfb::Start(w, h);
    auto server = brenvo::testing::SignalServerProcess::Start();
    if (!xvfb || !server) {
      std::fprintf(stderr, "could not start Xvfb or the signalling service\n");
      return nullptr;
    }
    live->Xvfb = std::move(*xvfb);
    live->Server = std::move(*server);
    if (!side.Start(live->Server->URL(), live->Xvfb->Display())) return nullptr;
    peer::Factory::ConfigureShared({.AllowLoopback = true});
    if (!live->Dial(std::move(cfg))) return nullptr;
    return live;
  }

  // Ends the current viewer session, if any, and dials the sharing side
  // again with cfg (server, number and password filled in), until a session
  // with all channels is live and has its first picture. False (with a
  // message on stderr) on failure.
  bool Dial(viewer::Config cfg) {
    if (Session) Session->Close();
    Session.reset();
    cfg.ServerURL = Server->URL();
    cfg.SessionID = "123456789";
    cfg.Password = "x";
    if (cfg.Name.empty()) cfg.Name = "bench";
    using namespace std::chrono_literals;
    // The agent may still be registering, or still ending the last session:
    // dial until the service puts us through.
    for (int attempt = 0; attempt < 50 && !Session; ++attempt) {
      auto s = viewer::Session::New(cfg);
      s->Start();
      if (base::testing::Eventually(
              [&] { return s->Files() || s->CurrentPhase() == viewer::PhaseFailed; }, 20s) &&
          s->Files()) {
        Session = s;
      } else {
        s->Close();
        std::this_thread::sleep_for(100ms);
      }
    }
    // Live, and the first picture has come.
    if (!Session || !base::testing::Eventually(
                        [&] {
                          return Session->CurrentPhase() == viewer::PhaseLive &&
                                 Session->GetStats().Frames > 0;
                        },
                        20s)) {
      std::fprintf(stderr, "no session\n");
      return false;
    }
    return true;
  }

  ~Live() {
    if (Session) Session->Close();
    Session.reset();
    std::error_code ec;
    std::filesystem::remove_all(Home, ec);
  }
};

// The loads of the machine, to print beside the figures.
inline std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace bench
