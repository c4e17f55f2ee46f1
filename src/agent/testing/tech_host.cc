// tech-host: the technician's end as a process of its own, for tests that
// run the two ends apart. It runs a real viewer::Session against the machine
// named, downloads and uploads what it is told once the files channel is
// open, and prints, one line each, flushed:
//   phase <phase number> <detail as shown>
//   files                                  the files channel is announced
//   progress <get|put> <name> <moved> <size>   at most once a second each
//   done <get|put> <name> <bytes>
//   failed <get|put> <name> <detail>
//   stats <frames> <bytes>                 the screen stream so far, once a second
// It exits 0 once every transfer asked for is complete, 1 when one failed or
// the session ended first, 0 on SIGTERM or SIGINT; with --linger it prints
// "closed <that status>" then and stays until a stop signal.
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <signal.h>

#include "agent/testing/host.h"
#include "base/flags.h"
#include "base/log.h"
#include "rtc/peer.h"
#include "viewer/session.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// An event's field: no line breaks and no blanks, so fields stay apart.
std::string oneLine(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\n' || c == '\r' || c == ' ') c = '_';
  }
  return out;
}

std::string baseName(const std::string& path) {
  return path.substr(path.find_last_of("/\\") + 1);
}

}  // namespace

int main(int argc, char** argv) {
  const sigset_t stopSignals = host::BlockStopSignals();

  std::string server, id, password, get, put, out = ".";
  bool loopback = false, linger = false;
  base::FlagSet flags("tech-host");
  flags.String("server", &server, "signalling server URL");
  flags.String("id", &id, "the machine's session number");
  flags.String("password", &password, "its password");
  flags.String("get", &get, "download this remote file");
  flags.String("put", &put, "upload this local file");
  flags.String("out", &out, "folder for downloads");
  flags.Bool("loopback", &loopback, "gather candidates on loopback too");
  flags.Bool("linger", &linger,
             "once the session is closed, print \"closed\" and stay until a stop signal, as "
             "the program stays open after a remote screen's window closes");
  if (auto st = flags.Parse({argv + 1, argv + argc}); !st) {
    std::fprintf(stderr, "tech-host: %s\n%s", st.error().Message().c_str(), flags.Usage().c_str());
    return 2;
  }
  if (!std::getenv("TECH_HOST_LOG")) base::SetLogSink([](std::string_view) {});
  peer::Factory::ConfigureShared({.AllowLoopback = loopback});

  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;  // the session failed or closed
  bool stop = false;   // a stop signal came
  viewer::Config cfg{
      .ServerURL = server,
      .SessionID = id,
      .Password = password,
      .Name = "tech-host",
      .OnState =
          [&](viewer::Phase p, const std::string& detail) {
            host::Line("phase " + std::to_string(static_cast<int>(p)) + " " + detail);
            if (p == viewer::PhaseFailed || p == viewer::PhaseClosed ||
                p == viewer::PhaseDeclined) {
              std::lock_guard lock(mu);
              ended = true;
            }
            cv.notify_all();
          },
  };
  cfg.CreateDownload = [out](const std::string& name) { return viewer::DownloadInto(out, name); };
  cfg.OnTransfers = [&] { cv.notify_all(); };
  auto session = viewer::Session::New(std::move(cfg));
  session->Start();

  // The stop signals wake the loop below.
  std::thread signals([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    cv.notify_all();
  });

  int code = 0;
  bool asked = false, filesShown = false;
  std::map<std::string, Clock::time_point> nextProgress;
  std::set<std::string> reported;  // transfers whose end was printed
  auto nextStats = Clock::now() + 1s;
  for (;;) {
    {
      std::unique_lock lock(mu);
      cv.wait_for(lock, 200ms);
      if (stop) break;
      if (ended) {
        code = 1;
        break;
      }
    }
    if (Clock::now() >= nextStats) {
      nextStats = Clock::now() + 1s;
      viewer::Stats st = session->GetStats();
      host::Line("stats " + std::to_string(st.Frames) + " " + std::to_string(st.Bytes));
    }
    if (!session->Files()) continue;
    if (!filesShown) {
      filesShown = true;
      host::Line("files");
    }
    if (!asked) {
      asked = true;
      if (!get.empty()) {
        if (auto r = session->Get(get); !r)
          host::Line("failed get " + baseName(get) + " " + oneLine(r.error().Message()));
      }
      if (!put.empty()) {
        if (auto r = session->Put(put); !r)
          host::Line("failed put " + baseName(put) + " " + oneLine(r.error().Message()));
      }
    }
    int pending = 0;
    size_t finished = 0;
    bool anyFailed = false;
    for (const viewer::Transfer& t : session->Transfers()) {
      const std::string key =
          std::string(t.Dir == viewer::DirectionIncoming ? "get " : "put ") + oneLine(t.Name);
      if (t.State == viewer::TransferStateRunning) {
        ++pending;
        auto& next = nextProgress[key];
        if (Clock::now() >= next) {
          next = Clock::now() + 1s;
          host::Line("progress " + key + " " + std::to_string(t.Moved) + " " +
                     std::to_string(t.Size));
        }
        continue;
      }
      ++finished;
      const bool ok = t.State == viewer::TransferStateComplete;
      anyFailed = anyFailed || !ok;
      if (reported.insert(key).second) {
        host::Line(ok ? "done " + key + " " + std::to_string(t.Moved)
                      : "failed " + key + " " + oneLine(t.Detail));
      }
    }
    const size_t want = (get.empty() ? 0 : 1) + (put.empty() ? 0 : 1);
    if (want > 0 && pending == 0 && finished >= want) {
      code = anyFailed ? 1 : 0;
      break;
    }
  }
  session->Close();
  // The transfers' final states (a partial download removed) come just after
  // Close; destroying the session waits for them.
  session.reset();
  if (linger) {
    host::Line("closed " + std::to_string(code));
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stop; });
  }
  {
    std::lock_guard lock(mu);
    if (!stop) ::kill(::getpid(), SIGTERM);  // ends the signal thread's wait
  }
  signals.join();
  host::Line("exit " + std::to_string(code));
  return code;
}
