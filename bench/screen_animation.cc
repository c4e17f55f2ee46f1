// An animation that covers the whole screen, as a video or a game would: an
// X client repaints every pixel at each step (a diagonal gradient turning
// round the hue circle, with discs bouncing over it), so every tile the
// sharing side cuts changes in every frame it sends. For benchmarks that run
// the sharing side as a process of its own (agent-host) and need something on
// its display; it runs until SIGTERM or SIGINT (SIGUSR1 pauses it, SIGUSR2
// resumes it).
//
// Prints "ready WIDTHxHEIGHT" once the first picture is on the screen, and
// "steps N late M" when it stops.
//
//   screen_animation [-display :5] [-rate 30]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <signal.h>

#include "command_line.h"
#include "x_clients.h"

namespace {

// The whole window, drawn off screen and copied in one request, so the X
// server sees one change of the full screen per step.
class FullScreenScene : public bench::CairoScene {
 public:
  static constexpr int Discs = 8, Radius = 90;

  void Step(int64_t n) override {
    double r1, g1, b1, r2, g2, b2;
    bench::Hue(static_cast<double>(n) * 4, r1, g1, b1);
    bench::Hue(static_cast<double>(n) * 4 + 170, r2, g2, b2);
    cairo_pattern_t* bg = cairo_pattern_create_linear(0, 0, width, height);
    cairo_pattern_add_color_stop_rgb(bg, 0, r1 * 0.8, g1 * 0.8, b1 * 0.8);
    cairo_pattern_add_color_stop_rgb(bg, 1, r2 * 0.8, g2 * 0.8, b2 * 0.8);
    cairo_set_source(cr, bg);
    cairo_paint(cr);
    cairo_pattern_destroy(bg);
    for (int i = 0; i < Discs; ++i) {
      const double x = Radius + bench::Bounce(n * (3 + i) + i * 211, width - 2 * Radius);
      const double y = Radius + bench::Bounce(n * (2 + i % 3) + i * 97, height - 2 * Radius);
      double r, g, b;
      bench::Hue(static_cast<double>(n) * 6 + i * 45, r, g, b);
      cairo_pattern_t* disc = cairo_pattern_create_radial(x - 30, y - 30, 10, x, y, Radius);
      cairo_pattern_add_color_stop_rgb(disc, 0, 1, 1, 1);
      cairo_pattern_add_color_stop_rgb(disc, 1, r, g, b);
      cairo_set_source(cr, disc);
      cairo_arc(cr, x, y, Radius, 0, 2 * M_PI);
      cairo_fill(cr);
      cairo_pattern_destroy(disc);
    }
    Present(0, 0, width, height);
  }

 protected:
  void first() override { Step(0); }
};

}  // namespace

int main(int argc, char** argv) {
  const char* env = std::getenv("DISPLAY");
  std::string display = env != nullptr ? env : "";
  int rate = 30;
  base::FlagSet flags("screen_animation");
  flags.String("display", &display, "X display to draw on (default: DISPLAY)");
  flags.Int("rate", &rate, "steps a second", {.Min = 1, .Max = 240});
  bench::ParseCommandLine(flags, argc, argv);

  // Blocked before the painter's thread exists, so only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGUSR1);
  sigaddset(&stop, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  Display* probe = XOpenDisplay(display.c_str());
  if (probe == nullptr) {
    std::fprintf(stderr, "screen_animation: cannot open display %s\n", display.c_str());
    return 1;
  }
  const int w = DisplayWidth(probe, DefaultScreen(probe));
  const int h = DisplayHeight(probe, DefaultScreen(probe));
  XCloseDisplay(probe);

  bench::XPainter anim(display, {0, 0, w, h}, std::chrono::nanoseconds(1000000000 / rate),
                       std::make_unique<FullScreenScene>());
  if (!anim.Ok()) {
    std::fprintf(stderr, "screen_animation: the window did not come up\n");
    return 1;
  }
  std::printf("ready %dx%d\n", w, h);
  std::fflush(stdout);
  // SIGUSR1 holds the picture still, SIGUSR2 moves it again: a benchmark
  // measures what a viewer paints with nothing changing.
  for (int sig = 0; sigwait(&stop, &sig) == 0;) {
    if (sig == SIGUSR1) {
      anim.Pause();
      std::printf("paused\n");
    } else if (sig == SIGUSR2) {
      anim.Resume();
      std::printf("resumed\n");
    } else {
      break;
    }
    std::fflush(stdout);
  }
  anim.Stop();
  std::printf("steps %lld late %lld\n", static_cast<long long>(anim.Steps()),
              static_cast<long long>(anim.Late()));
  return 0;
}
