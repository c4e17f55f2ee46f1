// Time from the local user's Allow to an open session: all of the viewer's
// channels open and the sharing side live. Real agent, real viewer session,
// real signalling service on loopback, as in a call. Prints each round and
// the median.
//
//   session_setup [-rounds N]   (default 10)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include <unistd.h>

#include "agent/agent.h"
#include "base/log.h"
#include "capture/testing/xvfb.h"
#include "command_line.h"
#include "private_home.h"
#include "rtc/peer.h"
#include "server/testing/signal_server_process.h"
#include "viewer/session.h"

namespace {

using namespace std::chrono_literals;

template <typename Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds timeout = 20s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(200us);
  }
  return false;
}

bool channelsOpen(viewer::Session& v) {
  for (auto ch : {v.InputChannel(), v.ClipChannel(), v.FilesChannel()}) {
    if (!ch || ch->State() != peer::ChannelState::Open) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 10;
  base::FlagSet flags("session_setup");
  flags.Int("rounds", &rounds, "sessions to open, one after the other", {.Min = 1});
  bench::ParseCommandLine(flags, argc, argv);
  base::SetLogSink([](std::string_view) {});
  const auto home = bench::PrivateHome("session_setup");
  // The agent captures the screen of DISPLAY: a private X server, so the
  // figures do not depend on (or need) a desktop session.
  auto xvfb = capture::testing::Xvfb::Start(1280, 720);
  if (!xvfb) {
    std::fprintf(stderr, "Xvfb: %s\n", xvfb.error().Message().c_str());
    return 1;
  }
  setenv("DISPLAY", (*xvfb)->Display().c_str(), 1);
  peer::Factory::ConfigureShared({.AllowLoopback = true});

  // Every round dials the same number in quick succession.
  auto server = brenvo::testing::SignalServerProcess::Start({"--max-connects-per-number", "0"});
  if (!server) {
    std::fprintf(stderr, "signalling service: %s\n", server.error().Message().c_str());
    return 1;
  }
  auto agent = agent::Agent::New(
      {.ServerURL = (*server)->URL(), .SessionID = "123456789", .RequireConsent = true});
  std::thread runner([&] { agent->Run(); });
  waitUntil([&] { return agent->State().Phase == agent::PhaseReady; });

  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    auto v = viewer::Session::New(
        {.ServerURL = (*server)->URL(), .SessionID = "123456789", .Name = "Bench"});
    v->Start();
    if (!waitUntil([&] { return agent->State().Phase == agent::PhaseConsent; })) {
      std::fprintf(stderr, "no consent request\n");
      return 1;
    }
    auto start = std::chrono::steady_clock::now();
    agent->Approve(agent->State().RequestID);
    if (!waitUntil([&] { return channelsOpen(*v) && agent->State().Phase == agent::PhaseLive; })) {
      std::fprintf(stderr, "session did not open\n");
      return 1;
    }
    double took =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    ms.push_back(took);
    std::printf("round %2d: %.1f ms\n", i + 1, took);
    agent->Disconnect();
    v->Close();
  }
  std::sort(ms.begin(), ms.end());
  std::printf(
      "Allow to all channels open: median %.1f ms, best %.1f ms, worst %.1f ms over %d rounds\n",
      ms[ms.size() / 2], ms.front(), ms.back(), rounds);
  agent->Stop();
  runner.join();
  std::filesystem::remove_all(home);
  return 0;
}
