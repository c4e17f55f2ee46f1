// How long our code keeps libwebrtc's signalling thread busy during a full
// session. That thread runs every observer of every connection in the
// process, so the longest stay in one of ours is the longest stall any
// session saw because of us.
//
// One process holds both ends, as the program does when it helps and is
// helped at once: a real agent sharing a private 1920x1080 Xvfb whose picture
// changes every frame, a real viewer session tuned to the "Smooth" preset, a
// download, clipboard text both ways, and a signalling service that stops
// reading (SIGSTOP) for 5 s while the candidates are trickled.
//
//   build/bench/signalling_stall [--mib N] [--seconds S]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include "agent/agent.h"
#include "agent/screen_painter.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/testing/eventually.h"
#include "capture/testing/xvfb.h"
#include "command_line.h"
#include "pattern_file.h"
#include "private_home.h"
#include "rtc/peer.h"
#include "server/testing/signal_server_process.h"
#include "viewer/session.h"

namespace {

using namespace std::chrono_literals;

constexpr int screenW = 1920, screenH = 1080;

}  // namespace

int main(int argc, char** argv) {
  int mib = 64, seconds = 10;
  base::FlagSet flags("signalling_stall");
  flags.Int("mib", &mib, "size of the file downloaded during the session, in MiB");
  flags.Int("seconds", &seconds, "seconds of screen changes after the download started");
  bench::ParseCommandLine(flags, argc, argv);

  base::SetLogSink([](std::string_view) {});
  const auto home = bench::PrivateHome("signalling_stall");
  std::filesystem::create_directories(home / "out");
  auto source = home / "source.bin";
  bench::WritePatternFile(source, static_cast<int>(mib));

  auto xvfb = capture::testing::Xvfb::Start(screenW, screenH);
  auto server = brenvo::testing::SignalServerProcess::Start();
  if (!xvfb || !server) {
    std::fprintf(stderr, "could not start Xvfb or the signalling service\n");
    return 1;
  }
  setenv("DISPLAY", (*xvfb)->Display().c_str(), 1);
  peer::Factory::ConfigureShared({.AllowLoopback = true});

  auto agent = agent::Agent::New({.ServerURL = (*server)->URL(),
                                  .SessionID = "123456789",
                                  .Password = "x",
                                  .RequireConsent = false});
  std::thread runner([&] { agent->Run(); });
  if (!base::testing::Eventually([&] { return agent->State().Phase == agent::PhaseReady; }, 20s)) {
    std::fprintf(stderr, "agent did not register\n");
    return 1;
  }

  viewer::Config cfg{
      .ServerURL = (*server)->URL(), .SessionID = "123456789", .Password = "x", .Name = "bench"};
  auto out = home / "out";
  cfg.CreateDownload = [out](const std::string& name) {
    return viewer::DownloadInto(out.string(), name);
  };
  cfg.DownloadLabel = "out";
  auto session = viewer::Session::New(cfg);
  peer::ResetCallbackBusyStats();
  session->Start();

  // The offer has reached the viewer: from here both ends trickle their
  // candidates and the answer goes out, into a service that reads nothing.
  if (!base::testing::Eventually(
          [&] { return session->CurrentPhase() >= viewer::PhaseNegotiating; }, 20s)) {
    std::fprintf(stderr, "no offer\n");
    return 1;
  }
  kill((*server)->Pid(), SIGSTOP);
  std::this_thread::sleep_for(5s);
  kill((*server)->Pid(), SIGCONT);

  if (!base::testing::Eventually(
          [&] { return session->CurrentPhase() == viewer::PhaseLive && session->Files(); }, 30s)) {
    std::fprintf(stderr, "session did not go live\n");
    return 1;
  }
  // "Smooth": 20 frames a second at quality 55.
  (void)session->Tune(20, 55);

  std::atomic<bool> painting{true};
  std::thread painter([&] {
    std::mt19937 rng(1);
    std::vector<uint8_t> picture(size_t(screenW) * screenH * 4);
    while (painting) {
      // Bands of noise over a moving gradient: every tile changes.
      uint32_t shift = rng();
      for (size_t i = 0; i < picture.size(); i += 4) {
        uint32_t v = static_cast<uint32_t>(i) * 2654435761u + shift;
        picture[i] = static_cast<uint8_t>(v >> 24);
        picture[i + 1] = static_cast<uint8_t>((i / 4) % screenW + shift);
        picture[i + 2] = static_cast<uint8_t>(v >> 16);
      }
      (void)agent::testing::PaintRoot((*xvfb)->Display(), picture, screenW, screenH);
      std::this_thread::sleep_for(50ms);
    }
  });

  auto t0 = std::chrono::steady_clock::now();
  if (auto st = session->Get(source.string()); !st) {
    std::fprintf(stderr, "download: %s\n", st.error().Message().c_str());
    return 1;
  }
  for (int i = 0; i < 20; ++i) {
    std::string text = "clipboard " + std::to_string(i) + std::string(size_t(i) * 1000, 'x');
    (void)session->SendClipboard(text);
    (void)agent->SendClipboard(text);
  }
  bool done = base::testing::Eventually(
      [&] {
        for (auto& t : session->Transfers())
          if (t.State != viewer::Running) return true;
        return false;
      },
      600s);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(seconds))
    std::this_thread::sleep_for(50ms);
  painting = false;
  painter.join();

  viewer::Stats st = session->GetStats();
  peer::CallbackBusy busy = peer::CallbackBusyStats();
  std::printf("download of %d MiB: %s in %.2f s (%.1f MB/s)\n", mib, done ? "done" : "not done",
              took, double(mib) * 1048576 / took / 1e6);
  std::printf("screen: %d frames, %d tiles, %.1f MB\n", int(st.Frames), int(st.Tiles),
              double(st.Bytes) / 1e6);
  std::printf(
      "signalling thread: %llu callbacks, longest %.2f ms (%s), %llu over 1 ms, %llu over 5 ms\n",
      static_cast<unsigned long long>(busy.Count), double(busy.Longest.count()) / 1e6,
      busy.Where.c_str(), static_cast<unsigned long long>(busy.Over1ms),
      static_cast<unsigned long long>(busy.Over5ms));
  std::printf("signalling thread: most CPU time in one callback %.2f ms (%s)\n",
              double(busy.LongestCPU.count()) / 1e6, busy.WhereCPU.c_str());

  session->Close();
  agent->Stop();
  runner.join();
  std::filesystem::remove_all(home);
  return done ? 0 : 1;
}
