// A large file each way between two processes on loopback, as a technician
// and a shared machine would move it: the sharing side (agent with its file
// service) in a child process, the viewer session in this one. Prints MB/s
// and the peak RSS of both processes, so memory can be checked to stay flat
// whatever the file size.
//
//   file_transfer [-mib N]   (default 256)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

#include "agent/agent.h"
#include "base/log.h"
#include "base/testing/eventually.h"
#include "capture/testing/xvfb.h"
#include "command_line.h"
#include "live_session.h"
#include "pattern_file.h"
#include "private_home.h"
#include "rtc/peer.h"
#include "server/testing/signal_server_process.h"
#include "viewer/session.h"

namespace {

using namespace std::chrono_literals;

long peakRSSKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  int mibFlag = 256;
  base::FlagSet flags("file_transfer");
  flags.Int("mib", &mibFlag, "size of the file in MiB", {.Min = 1});
  bench::ParseCommandLine(flags, argc, argv);
  const size_t mib = static_cast<size_t>(mibFlag);
  const auto home = bench::PrivateHome("file_transfer");
  std::filesystem::create_directories(home / "out");

  // Before any thread of this process exists.
  auto sharing = bench::SharingSide::Fork();
  if (!sharing) return 1;

  auto source = home / "source.bin";
  bench::WritePatternFile(source, static_cast<int>(mib));
  base::SetLogSink([](std::string_view) {});
  auto xvfb = capture::testing::Xvfb::Start(320, 240);
  auto server = brenvo::testing::SignalServerProcess::Start();
  if (!xvfb || !server) {
    std::fprintf(stderr, "could not start Xvfb or the signalling service\n");
    return 1;
  }
  if (!sharing->Start((*server)->URL(), (*xvfb)->Display())) return 1;

  peer::Factory::ConfigureShared({.AllowLoopback = true});
  viewer::Config cfg{
      .ServerURL = (*server)->URL(), .SessionID = "123456789", .Password = "x", .Name = "bench"};
  auto out = home / "out";
  cfg.CreateDownload = [out](const std::string& name) {
    return viewer::DownloadInto(out.string(), name);
  };
  cfg.DownloadLabel = "out";
  // The agent may still be registering: dial until the service knows it.
  std::shared_ptr<viewer::Session> session;
  for (int attempt = 0; attempt < 50 && !session; ++attempt) {
    auto s = viewer::Session::New(cfg);
    s->Start();
    if (base::testing::Eventually(
            [&] { return s->Files() || s->CurrentPhase() == viewer::PhaseFailed; }, 20s) &&
        s->Files()) {
      session = s;
    } else {
      s->Close();
      std::this_thread::sleep_for(100ms);
    }
  }
  if (!session) {
    std::fprintf(stderr, "no session\n");
    return 1;
  }

  auto run = [&](const char* what, auto start, viewer::Direction dir) {
    auto t0 = std::chrono::steady_clock::now();
    if (auto st = start(); !st) {
      std::fprintf(stderr, "%s: %s\n", what, st.error().Message().c_str());
      return false;
    }
    viewer::Transfer done;
    bool finished = base::testing::Eventually(
        [&] {
          for (auto& t : session->Transfers()) {
            if (t.Dir == dir && t.Name == "source.bin" && t.State != viewer::Running) {
              done = t;
              return true;
            }
          }
          return false;
        },
        600s);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!finished || done.State != viewer::Complete) {
      std::fprintf(stderr, "%s failed: %s\n", what, done.Detail.c_str());
      return false;
    }
    std::printf("%s of %zu MiB: %.2f s, %.1f MB/s\n", what, mib, secs,
                static_cast<double>(mib << 20) / secs / 1e6);
    return true;
  };
  bool ok = run(
                "download", [&] { return session->Get(source.string()); }, viewer::Incoming) &&
            run(
                "upload", [&] { return session->Put(source.string()); }, viewer::Outgoing);
  std::printf("peak RSS: viewer %ld KiB, sharing side %ld KiB\n", peakRSSKiB(getpid()),
              peakRSSKiB(sharing->Pid()));
  session->Close();
  sharing.reset();
  std::filesystem::remove_all(home);
  return ok ? 0 : 1;
}
