// A 60 fps animation streamed at the Smooth preset (20 frames a second,
// quality 55): an X client moves and recolours a 400x300 gradient rectangle
// every 16.7 ms. Prints the frames the viewer completed per second and the
// CPU the sharing side spent per delivered frame.
//
// CPU is counted per process from /proc/<pid>/stat (user + system): the
// sharing side (agent, capture, encode, its WebRTC threads) is a child
// process of its own, so nothing of the viewer's or the X client's is in
// it. The X server's CPU (Xvfb, also a child) is printed apart: it does the
// drawing and the screen copies of both.
//
//   animation_cpu [-seconds 10] [-rounds 3]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "command_line.h"
#include "live_session.h"
#include "x_clients.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int fps = 20, quality = 55;

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10, rounds = 3;
  base::FlagSet flags("animation_cpu");
  flags.Int("seconds", &seconds, "measured seconds per round", {.Min = 1});
  flags.Int("rounds", &rounds, "measured rounds (the median is printed too)", {.Min = 1});
  bench::ParseCommandLine(flags, argc, argv);

  auto side = bench::SharingSide::Fork();  // before any thread exists
  if (!side) return 1;
  auto live = bench::Live::Open("animation_cpu", *side, 1280, 720, {});
  if (!live) return 1;
  viewer::Session& session = *live->Session;
  if (auto st = session.Tune(fps, quality); !st) {
    std::fprintf(stderr, "tune: %s\n", st.error().Message().c_str());
    return 1;
  }
  const pid_t xserver = bench::ChildNamed("Xvfb");
  bench::XPainter anim(live->Xvfb->Display(), {40, 40, 1000, 600},
                       std::chrono::nanoseconds(1000000000 / 60),
                       std::make_unique<bench::GradientScene>());
  if (!anim.Ok()) {
    std::fprintf(stderr, "the animation window did not come up\n");
    return 1;
  }
  std::printf("animation_cpu: 400x300 gradient at 60 steps/s on 1280x720, %d fps / q%d, load %s\n",
              fps, quality, bench::LoadAverage().c_str());
  std::this_thread::sleep_for(2s);  // the new tuning and the first full pictures

  std::vector<double> perFrame, delivered;
  for (int round = 0; round < rounds; ++round) {
    auto s0 = session.GetStats();
    double cpu0 = bench::ProcessCPUSeconds(side->Pid());
    double x0 = xserver > 0 ? bench::ProcessCPUSeconds(xserver) : 0;
    int64_t steps0 = anim.Steps();
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    auto s1 = session.GetStats();
    double cpu = bench::ProcessCPUSeconds(side->Pid()) - cpu0;
    double x = xserver > 0 ? bench::ProcessCPUSeconds(xserver) - x0 : 0;
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    double frames = static_cast<double>(s1.Frames - s0.Frames);
    double steps = static_cast<double>(anim.Steps() - steps0);
    perFrame.push_back(frames > 0 ? cpu * 1e3 / frames : 0);
    delivered.push_back(frames / secs);
    std::printf(
        "round %d: %.2f frames/s delivered (animation %.1f steps/s), %.1f KB/frame; sharing side "
        "CPU %.0f%% = %.2f ms/frame; X server CPU %.0f%%\n",
        round + 1, frames / secs, steps / secs,
        frames > 0 ? static_cast<double>(s1.Bytes - s0.Bytes) / 1e3 / frames : 0.0,
        cpu * 100 / secs, perFrame.back(), x * 100 / secs);
    std::fflush(stdout);
  }
  std::sort(perFrame.begin(), perFrame.end());
  std::sort(delivered.begin(), delivered.end());
  std::printf("median: %.2f frames/s delivered, sharing side %.2f ms CPU/frame; load %s\n",
              delivered[delivered.size() / 2], perFrame[perFrame.size() / 2],
              bench::LoadAverage().c_str());
  anim.Stop();
  return 0;
}
