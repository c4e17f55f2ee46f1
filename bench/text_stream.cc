// The screen stream of scrolling text, through a real session: a terminal
// that scrolls one line every 50 ms, full screen and then in a 600x400
// window, streamed at each of the viewer's presets. For each it prints the
// bytes per second and frames per second the viewer received, and how close
// the viewer's picture is to the screen once the scrolling stops (PSNR of
// blue, green and red over the terminal's area).
//
// The sharing side runs in a child process, the viewer in this one, the
// desktop on a private Xvfb; the text is the same at every run (fixed seed).
//
//   text_stream [-width 1920] [-height 1080] [-seconds 10] [-warmup 2]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <thread>

#include "capture/capturer.h"
#include "command_line.h"
#include "live_session.h"
#include "x_clients.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Preset {
  const char* Name;
  int FPS, Quality;
};
constexpr Preset presets[] = {{"Sharp", 5, 92}, {"Balanced", 12, 78}, {"Smooth", 20, 55}};

// PSNR of the viewer's picture against a capture of the screen, blue, green
// and red over area; NaN when the sizes differ or nothing could be read.
double psnr(viewer::Frame& frame, capture::Capturer& cap, bench::WinRect area) {
  auto shot = cap.Capture();
  if (!shot) {
    std::fprintf(stderr, "capture: %s\n", shot.error().Message().c_str());
    return std::nan("");
  }
  double sum = 0;
  int64_t n = 0;
  bool sameSize = false;
  frame.WithPixels([&](int w, int h, const uint8_t* px) {
    if (w != shot->W || h != shot->H) return;
    sameSize = true;
    for (int y = area.Y; y < area.Y + area.H && y < h; ++y) {
      const uint8_t* a = px + (static_cast<size_t>(y) * static_cast<size_t>(w) + area.X) * 4;
      const uint8_t* b =
          shot->Pix.data() + (static_cast<size_t>(y) * static_cast<size_t>(w) + area.X) * 4;
      for (int x = 0; x < area.W && area.X + x < w; ++x, a += 4, b += 4) {
        for (int c = 0; c < 3; ++c) {
          double d = static_cast<double>(a[c]) - static_cast<double>(b[c]);
          sum += d * d;
        }
        n += 3;
      }
    }
  });
  if (!sameSize || n == 0) return std::nan("");
  double mse = sum / static_cast<double>(n);
  if (mse == 0) return std::numeric_limits<double>::infinity();
  return 10 * std::log10(255.0 * 255.0 / mse);
}

// Waits until the stream is quiet after the last change: a frame arrives
// after the pause (unless the last change was already on its way), then no
// frame for quiet.
bool waitQuiet(viewer::Session& s, std::chrono::milliseconds quiet) {
  int64_t frames = s.GetStats().Frames;
  base::testing::Eventually([&] { return s.GetStats().Frames > frames; }, 3s);
  auto deadline = Clock::now() + 30s;
  frames = s.GetStats().Frames;
  auto since = Clock::now();
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    int64_t now = s.GetStats().Frames;
    if (now != frames) {
      frames = now;
      since = Clock::now();
    } else if (Clock::now() - since >= quiet) {
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  int width = 1920, height = 1080, seconds = 10, warmup = 2;
  base::FlagSet flags("text_stream");
  flags.Int("width", &width, "screen width", {.Min = 640});
  flags.Int("height", &height, "screen height", {.Min = 480});
  flags.Int("seconds", &seconds, "measured seconds per preset", {.Min = 1});
  flags.Int("warmup", &warmup, "seconds at each preset before measuring", {.Min = 0});
  bench::ParseCommandLine(flags, argc, argv);

  auto side = bench::SharingSide::Fork();  // before any thread exists
  if (!side) return 1;
  auto live = bench::Live::Open("text_stream", *side, width, height, {});
  if (!live) return 1;
  viewer::Session& session = *live->Session;
  auto cap = capture::New({.Display = live->Xvfb->Display()});
  if (!cap) {
    std::fprintf(stderr, "capture: %s\n", cap.error().Message().c_str());
    return 1;
  }
  (*cap)->ShowCursor = false;  // as the agent streams it

  std::printf("text_stream: screen %dx%d, %d s per preset after %d s warm-up, load %s\n", width,
              height, seconds, warmup, bench::LoadAverage().c_str());
  std::printf("%-12s %-9s %10s %8s %9s %9s %8s\n", "window", "preset", "KB/s", "frames/s",
              "KB/frame", "PSNR dB", "scrolls");
  const bench::WinRect variants[] = {{0, 0, width, height}, {80, 60, 600, 400}};
  for (const bench::WinRect& area : variants) {
    bench::XPainter terminal(live->Xvfb->Display(), area, 50ms,
                             std::make_unique<bench::TerminalScene>());
    if (!terminal.Ok()) {
      std::fprintf(stderr, "the terminal window did not come up\n");
      return 1;
    }
    for (const Preset& p : presets) {
      if (auto st = session.Tune(p.FPS, p.Quality); !st) {
        std::fprintf(stderr, "tune: %s\n", st.error().Message().c_str());
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::seconds(warmup));
      auto s0 = session.GetStats();
      int64_t steps0 = terminal.Steps();
      auto t0 = Clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
      auto s1 = session.GetStats();
      double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      int64_t scrolls = terminal.Steps() - steps0;

      terminal.Pause();
      bool quiet = waitQuiet(session, 1500ms);
      double db = quiet ? psnr(session.FrameBuffer(), **cap, area) : std::nan("");
      terminal.Resume();

      double frames = static_cast<double>(s1.Frames - s0.Frames);
      double kb = static_cast<double>(s1.Bytes - s0.Bytes) / 1e3;
      char label[32];
      std::snprintf(label, sizeof label, "%dx%d", area.W, area.H);
      std::printf("%-12s %-9s %10.1f %8.2f %9.1f %9.2f %8.1f/s%s\n", label, p.Name, kb / secs,
                  frames / secs, frames > 0 ? kb / frames : 0.0, db,
                  static_cast<double>(scrolls) / secs, quiet ? "" : " (never quiet)");
      std::fflush(stdout);
    }
  }
  (*cap)->Close();
  return 0;
}
