// The remote-screen window painting a live 1920x1080 stream in fit mode at
// the Smooth preset (20 frames a second): the window's own model and painter
// (PaintViewer) in a real 1100x720 toolkit window on a private Xvfb. The
// stream is a stand-in for the viewer session: a thread of its own draws the
// JPEG tiles of each frame into a viewer::Frame, as the session's video
// sequence does, about a third of the screen per frame, then asks for a
// repaint as the session's frame callback does.
//
// Prints the UI thread's time per paint (median, p99, worst) and how many of
// the frames received were painted: a frame is skipped when the next one
// arrives before any paint showed it. Then, without the stream, the time from
// a repaint request until the X server has the pixels.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "app/viewer_model.h"
#include "app/viewer_painter.h"
#include "base/clock.h"
#include "desktop_image.h"
#include "encode/tiler.h"
#include "ui/test_display.h"
#include "ui/window.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int frameW = 1920, frameH = 1080;

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

struct EncodedTile {
  int X, Y;
  std::vector<uint8_t> JPEG;
};

// Every tile of a picture at the preset's quality.
std::vector<EncodedTile> encodeAll(const bench::DesktopImage& img, int quality) {
  encode::Tiler tiler(64, quality);
  encode::Changes ch = tiler.Changed({.Pix = img.Pix, .W = img.W, .H = img.H});
  std::vector<EncodedTile> out;
  for (encode::Tile& t : ch.Tiles) {
    auto j = t.JPEG();
    out.push_back({t.X, t.Y, {j.begin(), j.end()}});
  }
  return out;
}

// The session as the window sees it: a frame buffer and the counters.
class Stream final : public app::RemoteSession {
 public:
  viewer::Stats GetStats() override {
    std::lock_guard lock(mu);
    return stats;
  }
  viewer::Frame& FrameBuffer() override { return frame; }
  base::Status SendInput(const protocol::InputEvent&) override { return {}; }
  base::Status Tune(int, int) override { return {}; }
  base::Status SendClipboard(const std::string&) override { return {}; }
  bool Files() override { return false; }
  std::string Path() override { return ""; }
  std::vector<viewer::Transfer> Transfers() override { return {}; }
  base::Status List(const std::string&) override { return {}; }
  base::Status Get(const std::string&) override { return {}; }
  base::Status Put(const std::string&) override { return {}; }
  base::Status PutFolder(const std::string&) override { return {}; }
  void Note(const std::string&, const std::string&) override {}
  void Close() override {}

  // One frame's tiles drawn, then counted as the stat message does.
  void Received(const std::vector<EncodedTile>& tiles, size_t from, size_t count) {
    int64_t bytes = 0;
    for (size_t i = 0; i < count; ++i) {
      const EncodedTile& t = tiles[(from + i) % tiles.size()];
      frame.DrawTile(t.X, t.Y, t.JPEG);
      bytes += static_cast<int64_t>(9 + t.JPEG.size());
    }
    std::lock_guard lock(mu);
    stats.Frames++;
    stats.Tiles += static_cast<int64_t>(count);
    stats.Bytes += bytes;
    stats.RemoteW = frameW;
    stats.RemoteH = frameH;
  }

 private:
  viewer::Frame frame;
  std::mutex mu;  // guards stats
  viewer::Stats stats;
};

class Desk final : public app::ViewerDesk {
 public:
  explicit Desk(ui::Window& w) : w(w) {}
  ui::Rect ClientArea() override {
    auto [cw, ch] = w.ClientSize();
    return {0, 0, cw, ch};
  }
  int DPI() override { return w.DPI(); }
  void SetCursorShape(ui::Cursor) override {}
  void Invalidate() override { w.Invalidate(); }
  base::Status SetClipboard(std::string_view) override { return {}; }
  base::Result<std::string> ClipboardText() override { return std::string(); }
  bool ClipboardHasFiles() override { return false; }
  base::Result<std::vector<std::string>> PickFiles(std::string_view) override {
    return std::vector<std::string>{};
  }
  base::Result<std::string> PickFolder(std::string_view) override { return std::string(); }
  void CloseWindow() override {}
  void GrabKeyboard(bool) override {}

 private:
  ui::Window& w;
};

}  // namespace

int main() {
  auto display = ui::testing::StartDisplay("1920x1200x24");
  if (!display) {
    std::fprintf(stderr, "viewer_paint: %s\n", display.error().Message().c_str());
    return 1;
  }
  if (auto st = ui::SetDPIAware(); !st) {
    std::fprintf(stderr, "viewer_paint: %s\n", st.error().Message().c_str());
    return 1;
  }
  const app::Preset smooth = app::CaptureModes[2];
  // Two pictures whose tiles take turns, so every tile drawn changes pixels.
  bench::DesktopImage one(frameW, frameH), two(frameW, frameH);
  two.Touch(510, 1);
  std::vector<EncodedTile> tiles = encodeAll(one, smooth.Quality);
  for (auto& t : encodeAll(two, smooth.Quality))
    tiles.push_back(std::move(t));

  auto made =
      ui::NewWindow(app::ViewerTitle, app::ViewerClass, app::ViewerWidth, app::ViewerHeight);
  if (!made) {
    std::fprintf(stderr, "viewer_paint: %s\n", made.error().Message().c_str());
    return 1;
  }
  ui::Window& win = **made;
  Stream stream;
  Desk desk(win);
  app::ViewerModel model(stream, desk, "418207953", base::SystemClock());

  std::vector<double> paintMs;
  std::set<int64_t> shown;  // frame counts that some paint showed
  win.OnPaint = [&](ui::Canvas& c, ui::Rect r) {
    const int64_t frames = stream.GetStats().Frames;
    const auto t0 = Clock::now();
    app::PaintViewer(c, r, model);
    paintMs.push_back(ms(Clock::now() - t0));
    shown.insert(frames);
  };
  win.Show();
  if (!ui::testing::PumpUntil([&] { return ui::testing::IsViewable(win); })) {
    std::fprintf(stderr, "viewer_paint: the window never showed\n");
    return 1;
  }
  // The first frame: the whole screen, then live.
  stream.FrameBuffer().Resize(frameW, frameH);
  stream.Received(tiles, 0, tiles.size() / 2);
  model.OnState(viewer::PhaseLive, "");
  model.OnFrame();
  ui::testing::PumpUntil([&] { return shown.contains(1); });
  paintMs.clear();
  shown.clear();

  constexpr int frames = 400;                // 20 s at 20 frames a second
  const size_t perFrame = tiles.size() / 6;  // a third of one picture
  std::atomic<bool> done = false;
  std::thread feeder([&] {
    const auto period = std::chrono::microseconds(1'000'000 / smooth.FPS);
    auto next = Clock::now();
    for (int i = 0; i < frames; ++i) {
      next += period;
      std::this_thread::sleep_until(next);
      stream.Received(tiles, static_cast<size_t>(i) * perFrame, perFrame);
      win.Invalidate();
    }
    done = true;
  });
  const auto started = Clock::now();
  ui::testing::PumpUntil([&] { return done.load(); }, 120s);
  ui::testing::PumpFor(200ms);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  feeder.join();

  // The same paint on demand, timed until the X server has drawn it too (the
  // scaled blit is the server's work on X): one at a time, with no stream.
  std::vector<double> cycleMs;
  for (int i = 0; i < 60; ++i) {
    ui::testing::PumpFor(60ms);
    const size_t before = paintMs.size();
    const auto t0 = Clock::now();
    win.Invalidate();
    ui::testing::PumpUntil([&] { return paintMs.size() > before; });
    ui::testing::SyncDisplay();
    cycleMs.push_back(ms(Clock::now() - t0));
  }
  paintMs.resize(paintMs.size() - 60);
  std::sort(cycleMs.begin(), cycleMs.end());

  std::vector<double> v = paintMs;
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))]; };
  int64_t painted = 0;
  for (int64_t f : shown)
    if (f >= 2 && f <= frames + 1) painted++;
  std::printf(
      "viewer_paint: 1920x1080 stream in fit mode into a %dx%d window at %s (%d fps, q%d), %zu "
      "tiles a frame\n",
      win.ClientSize().first, win.ClientSize().second, std::string(smooth.Name).c_str(), smooth.FPS,
      smooth.Quality, perFrame);
  std::printf("  paint on the UI thread: median %.2f ms, p99 %.2f ms, worst %.2f ms (%zu paints)\n",
              at(0.5), at(0.99), v.back(), v.size());
  std::printf("  frames received %d in %.1f s, painted %lld, skipped %lld\n", frames, seconds,
              static_cast<long long>(painted), static_cast<long long>(frames - painted));
  std::printf("  repaint request to pixels in the X server: median %.2f ms, p90 %.2f ms\n",
              cycleMs[cycleMs.size() / 2], cycleMs[cycleMs.size() * 9 / 10]);
  return 0;
}
