// One paint of a remote screen in the viewer: a 1920 x 1080 BGRX frame drawn
// with Canvas::DrawImage into 1100 x 618 (shrinking, smooth filter) and 1:1
// into 1920 x 1080, each timed from the repaint request until the X server
// has the pixels in the window. Runs on a private Xvfb; prints figures.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "ui/test_display.h"
#include "ui/window.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

struct Figures {
  double median, p90, best;
};

Figures summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[v.size() * 9 / 10], v.front()};
}

// A desktop-like frame: gradients with text-like detail, so no filter gets
// an easy flat image.
std::vector<uint8_t> makeFrame(int w, int h) {
  std::vector<uint8_t> f(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      uint8_t* p = &f[(static_cast<size_t>(y) * w + x) * 4];
      const bool detail = ((x / 3) ^ (y / 5)) & 1;
      p[0] = static_cast<uint8_t>(x * 255 / w);
      p[1] = static_cast<uint8_t>(y * 255 / h);
      p[2] = detail ? 230 : 40;
      p[3] = 0;
    }
  }
  return f;
}

bool run(const char* name, int winW, int winH, const std::vector<uint8_t>& frame) {
  constexpr int frameW = 1920, frameH = 1080, rounds = 60;
  auto made = ui::NewWindow(name, "BrenvoBench", winW, winH);
  if (!made) {
    std::fprintf(stderr, "%s: %s\n", name, made.error().Message().c_str());
    return false;
  }
  ui::Window& win = **made;
  win.QuitOnDestroy = false;
  int painted = 0;
  Clock::duration canvasTime{};
  win.OnPaint = [&](ui::Canvas& c, ui::Rect r) {
    const auto t0 = Clock::now();
    c.DrawImage(r, frameW, frameH, frame, {0, 0, frameW, frameH});
    canvasTime = Clock::now() - t0;
    painted++;
  };
  win.Show();
  if (!ui::testing::PumpUntil([&] { return painted > 0 && ui::testing::IsViewable(win); })) {
    std::fprintf(stderr, "%s: the window never showed\n", name);
    return false;
  }
  if (win.ClientSize() != std::make_pair(winW, winH)) {
    std::fprintf(stderr, "%s: window is %dx%d\n", name, win.ClientSize().first,
                 win.ClientSize().second);
    return false;
  }
  std::vector<double> total, canvas;
  for (int i = 0; i < rounds; i++) {
    // Let the frame clock's pacing pass, so the figure is the paint alone.
    ui::testing::PumpFor(25ms);
    const int before = painted;
    const auto t0 = Clock::now();
    win.Invalidate();
    ui::testing::PumpUntil([&] { return painted > before; });
    ui::testing::SyncDisplay();
    const auto t1 = Clock::now();
    if (painted == before) return false;
    total.push_back(ms(t1 - t0));
    canvas.push_back(ms(canvasTime));
  }
  const Figures t = summarise(total), c = summarise(canvas);
  std::printf(
      "%-34s paint+blit median %6.2f ms  p90 %6.2f ms  best %6.2f ms   (DrawImage alone median "
      "%6.2f ms)\n",
      name, t.median, t.p90, t.best, c.median);
  return true;
}

}  // namespace

int main() {
  auto display = ui::testing::StartDisplay("1920x1200x24");
  if (!display) {
    std::fprintf(stderr, "ui_paint: %s\n", display.error().Message().c_str());
    return 1;
  }
  if (auto st = ui::SetDPIAware(); !st) {
    std::fprintf(stderr, "ui_paint: %s\n", st.error().Message().c_str());
    return 1;
  }
  const auto frame = makeFrame(1920, 1080);
  bool ok = run("1920x1080 -> 1100x618 (shrink)", 1100, 618, frame);
  ok = run("1920x1080 -> 1920x1080 (1:1)", 1920, 1080, frame) && ok;
  return ok ? 0 : 1;
}
