// The screen stream of scrolling text, through a real session: terminals that
// scroll one line every 50 ms (20 steps a second), streamed at each of the
// viewer's presets, once by a viewer that announces the stream extensions
// (lossless tiles, copies) and once by one that announces nothing.
//
// Workloads:
//   dark-full    light-on-dark terminal, full screen
//   dark-600     the same in a 600x400 window on a plain desktop
//   paper-full   black DejaVu Sans Mono on white, 16-px lines, full screen
//   paper-600    the same as a 600x400 terminal over a full screen of
//                static black-on-white text
//
// For each case it prints the bytes per second and frames per second the
// viewer received, the scroll steps drawn per second (frames per step: how
// many of them the viewer saw, 1.00 when it saw every step), the copies per
// second and the share of tiles that were lossless (palette or fill), the
// sharing side's CPU time over the measured window as a share of one core,
// and how close the viewer's picture is to the screen once the scrolling
// stops (PSNR of blue, green and red over the terminal; inf is exact).
//
// The sharing side runs in a child process, the viewer in this one, the
// desktop on a private Xvfb; the text is the same at every run (fixed seed).
//
//   text_stream [-width 1920] [-height 1080] [-seconds 10] [-warmup 2]
//               [-ext both|on|off] [-filter paper-full/Smooth]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <thread>
#include <vector>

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

struct Workload {
  const char* Name;
  bool Paper;  // black on white (otherwise the dark terminal)
  bool Full;   // full screen (otherwise 600x400 at (80, 60))
};
constexpr Workload workloads[] = {{"dark-full", false, true},
                                  {"dark-600", false, false},
                                  {"paper-full", true, true},
                                  {"paper-600", true, false}};

constexpr auto stepPeriod = 50ms;

// A viewer configuration that announces the extensions or nothing.
viewer::Config viewerConfig(bool extensions) {
  viewer::Config cfg;
  cfg.AnnounceExtensions = extensions;
  return cfg;
}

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

std::string caseName(const Workload& w, const Preset& p, bool ext) {
  return std::string(w.Name) + "/" + p.Name + "/" + (ext ? "ext" : "plain");
}

}  // namespace

int main(int argc, char** argv) {
  int width = 1920, height = 1080, seconds = 10, warmup = 2;
  std::string ext = "both", filter;
  base::FlagSet flags("text_stream");
  flags.Int("width", &width, "screen width", {.Min = 640});
  flags.Int("height", &height, "screen height", {.Min = 480});
  flags.Int("seconds", &seconds, "measured seconds per case", {.Min = 1});
  flags.Int("warmup", &warmup, "seconds of each case before measuring", {.Min = 0});
  flags.String("ext", &ext,
               "stream extensions: on (the viewer announces them), off (it announces nothing) "
               "or both");
  flags.String("filter", &filter,
               "run only the cases whose name (workload/preset/ext|plain, e.g. "
               "paper-full/Smooth/ext) contains this");
  bench::ParseCommandLine(flags, argc, argv);
  std::vector<bool> extSettings;
  if (ext == "both" || ext == "off") extSettings.push_back(false);
  if (ext == "both" || ext == "on") extSettings.push_back(true);
  if (extSettings.empty()) {
    std::fprintf(stderr, "-ext: want on, off or both, not %s\n", ext.c_str());
    return 2;
  }
  auto selected = [&](const Workload& w, bool e) {
    for (const Preset& p : presets)
      if (caseName(w, p, e).find(filter) != std::string::npos) return true;
    return false;
  };

  // Only the settings a selected case uses: the first one is dialled at
  // the start, the others by dialling again.
  std::erase_if(extSettings, [&](bool e) {
    return std::none_of(std::begin(workloads), std::end(workloads),
                        [&](const Workload& w) { return selected(w, e); });
  });
  if (extSettings.empty()) {
    std::fprintf(stderr, "-filter: no case matches %s\n", filter.c_str());
    return 2;
  }

  auto side = bench::SharingSide::Fork();  // before any thread exists
  if (!side) return 1;
  auto live = bench::Live::Open("text_stream", *side, width, height, viewerConfig(extSettings[0]));
  if (!live) return 1;
  auto cap = capture::New({.Display = live->Xvfb->Display()});
  if (!cap) {
    std::fprintf(stderr, "capture: %s\n", cap.error().Message().c_str());
    return 1;
  }
  (*cap)->ShowCursor = false;  // as the agent streams it

  std::printf("text_stream: screen %dx%d, %d s per case after %d s warm-up, load %s\n", width,
              height, seconds, warmup, bench::LoadAverage().c_str());
  std::printf("%-26s %9s %8s %8s %10s %9s %8s %9s %7s %9s\n", "case", "KiB/s", "frames/s",
              "steps/s", "frames/step", "KiB/frame", "copies/s", "lossless%", "CPU %", "PSNR dB");
  bool first = true;
  for (bool e : extSettings) {
    if (!first && !live->Dial(viewerConfig(e))) return 1;
    first = false;
    viewer::Session& session = *live->Session;
    for (const Workload& w : workloads) {
      if (!selected(w, e)) continue;
      const bench::WinRect area =
          w.Full ? bench::WinRect{0, 0, width, height} : bench::WinRect{80, 60, 600, 400};
      const bench::TerminalStyle style = w.Paper ? bench::PaperTerminal : bench::DarkTerminal;
      // Static text behind the small paper terminal: a period no run lasts.
      std::unique_ptr<bench::XPainter> page;
      if (w.Paper && !w.Full) {
        page = std::make_unique<bench::XPainter>(live->Xvfb->Display(),
                                                 bench::WinRect{0, 0, width, height}, 24h,
                                                 std::make_unique<bench::TerminalScene>(5, style));
        if (!page->Ok()) {
          std::fprintf(stderr, "the page of text did not come up\n");
          return 1;
        }
      }
      bench::XPainter terminal(live->Xvfb->Display(), area, stepPeriod,
                               std::make_unique<bench::TerminalScene>(17, style));
      if (!terminal.Ok()) {
        std::fprintf(stderr, "the terminal window did not come up\n");
        return 1;
      }
      for (const Preset& p : presets) {
        const std::string name = caseName(w, p, e);
        if (name.find(filter) == std::string::npos) continue;
        if (auto st = session.Tune(p.FPS, p.Quality); !st) {
          std::fprintf(stderr, "tune: %s\n", st.error().Message().c_str());
          return 1;
        }
        std::this_thread::sleep_for(std::chrono::seconds(warmup));
        auto s0 = session.GetStats();
        int64_t steps0 = terminal.Steps();
        double cpu0 = bench::ProcessCPUSeconds(side->Pid());
        auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        auto s1 = session.GetStats();
        double cpu1 = bench::ProcessCPUSeconds(side->Pid());
        double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        int64_t steps = terminal.Steps() - steps0;

        terminal.Pause();
        bool quiet = waitQuiet(session, 1500ms);
        double db = quiet ? psnr(session.FrameBuffer(), **cap, area) : std::nan("");
        terminal.Resume();

        double frames = static_cast<double>(s1.Frames - s0.Frames);
        double kib = static_cast<double>(s1.Bytes - s0.Bytes) / 1024.0;
        double cpu = cpu0 >= 0 && cpu1 >= 0 ? 100 * (cpu1 - cpu0) / secs : std::nan("");
        double tiles = static_cast<double>(s1.Tiles - s0.Tiles);
        double lossless = static_cast<double>(s1.Palettes + s1.Fills - s0.Palettes - s0.Fills);
        std::printf(
            "%-26s %9.1f %8.2f %8.2f %10.2f %9.2f %8.2f %9.1f %7.1f %9.2f%s\n", name.c_str(),
            kib / secs, frames / secs, static_cast<double>(steps) / secs,
            steps > 0 ? frames / static_cast<double>(steps) : 0.0, frames > 0 ? kib / frames : 0.0,
            static_cast<double>(s1.Copies - s0.Copies) / secs,
            tiles > 0 ? 100 * lossless / tiles : 0.0, cpu, db, quiet ? "" : " (never quiet)");
        std::fflush(stdout);
      }
    }
  }
  (*cap)->Close();
  return 0;
}
