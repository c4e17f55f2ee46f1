// The tiler on a 1920x1080 desktop-like frame at quality 70: a pass with
// every tile changed (next to one whole-frame TurboJPEG encode on one
// thread, the tiler's worker count on a 2-core machine), a pass with about 5 %
// of the tiles changed, a pass with nothing changed, and the bare hash cost.
// The CPU column counts every thread of the process, so on a busy machine it
// shows what a pass costs when the workers are not kept waiting.
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include "desktop_image.h"
#include "encode/hash.h"
#include "encode/tiler.h"

namespace {

constexpr int frameW = 1920, frameH = 1080;

const bench::DesktopImage& desktop() {
  static const bench::DesktopImage img(frameW, frameH);
  return img;
}

encode::Image view(const bench::DesktopImage& img) {
  return {.Pix = img.Pix, .W = img.W, .H = img.H};
}

void report(benchmark::State& state, size_t jpegBytes, size_t tiles, int workers) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));  // frames/s
  state.SetBytesProcessed(static_cast<int64_t>(jpegBytes));           // JPEG bytes/s
  const double frames = static_cast<double>(state.iterations());
  state.counters["jpeg_KB_per_frame"] = static_cast<double>(jpegBytes) / 1024.0 / frames;
  state.counters["tiles_per_frame"] = static_cast<double>(tiles) / frames;
  state.counters["workers"] = workers;
}

void BM_TilerFullFrame(benchmark::State& state) {
  encode::Tiler tiler(64, 70);
  size_t bytes = 0, tiles = 0;
  for (auto _ : state) {
    tiler.Invalidate();
    encode::Changes ch = tiler.Changed(view(desktop()));
    for (const encode::Tile& t : ch.Tiles)
      bytes += t.JPEG().size() + 9;
    tiles += ch.Tiles.size();
  }
  report(state, bytes, tiles, tiler.Workers());
}
BENCHMARK(BM_TilerFullFrame)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_WholeFrameJpeg(benchmark::State& state) {
  tjhandle h = tjInitCompress();
  std::vector<unsigned char> out(tjBufSize(frameW, frameH, TJSAMP_420));
  size_t bytes = 0;
  for (auto _ : state) {
    unsigned char* p = out.data();
    unsigned long n = out.size();
    if (tjCompress2(h, desktop().Pix.data(), frameW, 4 * frameW, frameH, TJPF_BGRX, &p, &n,
                    TJSAMP_420, 70, TJFLAG_NOREALLOC) != 0) {
      state.SkipWithError(tjGetErrorStr2(h));
      break;
    }
    bytes += n;
  }
  tjDestroy(h);
  report(state, bytes, state.iterations(), 1);
}
BENCHMARK(BM_WholeFrameJpeg)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_TilerFivePercent(benchmark::State& state) {
  bench::DesktopImage img(frameW, frameH);
  encode::Tiler tiler(64, 70);
  tiler.Changed(view(img));
  const int cells = ((frameW + 63) / 64) * ((frameH + 63) / 64);
  size_t bytes = 0, tiles = 0;
  int step = 0;
  for (auto _ : state) {
    img.Touch(cells / 20, ++step);
    encode::Changes ch = tiler.Changed(view(img));
    for (const encode::Tile& t : ch.Tiles)
      bytes += t.JPEG().size() + 9;
    tiles += ch.Tiles.size();
  }
  report(state, bytes, tiles, tiler.Workers());
}
BENCHMARK(BM_TilerFivePercent)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

void BM_TilerNothingChanged(benchmark::State& state) {
  encode::Tiler tiler(64, 70);
  tiler.Changed(view(desktop()));
  size_t tiles = 0;
  for (auto _ : state)
    tiles += tiler.Changed(view(desktop())).Tiles.size();
  report(state, 0, tiles, tiler.Workers());
}
BENCHMARK(BM_TilerNothingChanged)
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// The hashing floor of a pass: every tile of the frame hashed on one thread.
void BM_HashWholeFrame(benchmark::State& state) {
  const bench::DesktopImage& img = desktop();
  for (auto _ : state) {
    uint64_t sum = 0;
    for (int y = 0; y < img.H; y += 64)
      for (int x = 0; x < img.W; x += 64)
        sum += encode::HashRect(img.Pix, 4 * static_cast<size_t>(img.W), x, y,
                                std::min(64, img.W - x), std::min(64, img.H - y));
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * img.Pix.size()));
}
BENCHMARK(BM_HashWholeFrame)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same with four tiles hashed at once, as the workers do.
void BM_HashWholeFrameFourAtOnce(benchmark::State& state) {
  const bench::DesktopImage& img = desktop();
  const size_t stride = 4 * static_cast<size_t>(img.W);
  for (auto _ : state) {
    uint64_t sum = 0;
    for (int y = 0; y + 64 <= img.H; y += 64)
      for (int x = 0; x + 256 <= img.W; x += 256) {
        auto h = encode::HashRects4(img.Pix, stride, {x, x + 64, x + 128, x + 192}, {y, y, y, y},
                                    64, 64);
        sum += h[0] + h[1] + h[2] + h[3];
      }
    benchmark::DoNotOptimize(sum);
  }
  // The cut last row (56 px of 1080) is left out; count only what was hashed.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4 * (img.W / 256 * 256) *
                          (img.H / 64 * 64));
}
BENCHMARK(BM_HashWholeFrameFourAtOnce)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
