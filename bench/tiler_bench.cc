// The tiler on a 1920x1080 desktop-like frame at quality 70: a pass with
// every tile changed (next to one whole-frame TurboJPEG encode on one
// thread, the tiler's worker count on a 2-core machine), a pass with about 5 %
// of the tiles changed (found by hashing, or given as damage), a pass with
// nothing changed, and the bare hash cost. The CPU column counts every
// thread of the process, so on a busy machine it shows what a pass costs
// when the workers are not kept waiting.
//
// BM_TilesVsWholeFrame (picture 0: desktop with text, 1: photo, 2: mostly
// blank page) and BM_UnchangedAllVsEmptyDamage time their two sides
// alternately within each iteration and print the medians (wall and process
// CPU) and their ratio, so both sides see the same load.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include "desktop_image.h"
#include "encode/hash.h"
#include "encode/scroll.h"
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

// A page turned to while most of it is still blank: one flat colour with a
// few lines of text at the top.
const std::vector<uint8_t>& blankPage() {
  static const std::vector<uint8_t> pix = [] {
    std::vector<uint8_t> p(4 * static_cast<size_t>(frameW) * frameH, 0xFF);
    const bench::DesktopImage& d = desktop();
    // The text of the desktop's first window, 200 rows of it.
    const size_t row = 4 * static_cast<size_t>(frameW);
    std::copy(d.Pix.begin() + static_cast<ptrdiff_t>(100 * row),
              d.Pix.begin() + static_cast<ptrdiff_t>(300 * row), p.begin());
    return p;
  }();
  return pix;
}

// A photo-like frame: smooth colour fields at a few scales with fine grain,
// nothing flat and nothing grey.
const std::vector<uint8_t>& photo() {
  static const std::vector<uint8_t> pix = [] {
    std::vector<uint8_t> p(4 * static_cast<size_t>(frameW) * frameH);
    uint64_t seed = 12345;
    auto grain = [&] {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      return static_cast<int>((seed >> 33) % 25) - 12;
    };
    auto clamp = [](double v) { return static_cast<uint8_t>(std::clamp(v, 0.0, 255.0)); };
    for (int y = 0; y < frameH; ++y)
      for (int x = 0; x < frameW; ++x) {
        const double a = std::sin(x * 0.004 + y * 0.006),
                     b = std::sin(x * 0.031) * std::cos(y * 0.027);
        const double c = std::sin((x + 2 * y) * 0.09) * std::cos((x - y) * 0.07);
        uint8_t* q = &p[4 * (static_cast<size_t>(y) * frameW + x)];
        q[0] = clamp(110 + 70 * a + 25 * b + 12 * c + grain());
        q[1] = clamp(120 + 50 * b - 40 * a + 15 * c + grain());
        q[2] = clamp(140 + 60 * std::cos(y * 0.005) + 20 * c + 20 * b + grain());
        q[3] = 0;
      }
    return p;
  }();
  return pix;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// CPU time of every thread of the process: on a loaded machine the wall time
// of a pass also counts the time its worker waited for a core.
double processCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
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

// A full pass of tiles next to one whole-frame TurboJPEG encode of the same
// picture (arg 0: the desktop with text, 1: a photo, 2: a mostly blank
// page), in turns.
void BM_TilesVsWholeFrame(benchmark::State& state) {
  const std::span<const uint8_t> pix = state.range(0) == 0 ? std::span<const uint8_t>(desktop().Pix)
                                       : state.range(0) == 1
                                           ? std::span<const uint8_t>(photo())
                                           : std::span<const uint8_t>(blankPage());
  const encode::Image img{.Pix = pix, .W = frameW, .H = frameH};
  encode::Tiler tiler(64, 70);
  tjhandle h = tjInitCompress();
  std::vector<unsigned char> out(tjBufSize(frameW, frameH, TJSAMP_420));
  std::vector<double> tileMs, wholeMs, tileCpu, wholeCpu;
  size_t tileBytes = 0, wholeBytes = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    double c0 = processCpuMs();
    tiler.Invalidate();
    encode::Changes ch = tiler.Changed(img);
    tileCpu.push_back(processCpuMs() - c0);
    tileMs.push_back(msSince(t0));
    if (!ch.Encoded) {
      state.SkipWithError(ch.Encoded.error().Message().c_str());
      break;
    }
    tileBytes = 0;
    for (const encode::Tile& t : ch.Tiles)
      tileBytes += t.JPEG().size();

    unsigned char* p = out.data();
    unsigned long n = out.size();
    t0 = std::chrono::steady_clock::now();
    c0 = processCpuMs();
    if (tjCompress2(h, pix.data(), frameW, 4 * frameW, frameH, TJPF_BGRX, &p, &n, TJSAMP_420, 70,
                    TJFLAG_NOREALLOC) != 0) {
      state.SkipWithError(tjGetErrorStr2(h));
      break;
    }
    wholeCpu.push_back(processCpuMs() - c0);
    wholeMs.push_back(msSince(t0));
    wholeBytes = n;
  }
  tjDestroy(h);
  const double tm = median(tileMs), wm = median(wholeMs);
  state.counters["tiles_ms"] = tm;
  state.counters["whole_ms"] = wm;
  state.counters["time_ratio"] = wm > 0 ? tm / wm : 0;
  const double tc = median(tileCpu), wc = median(wholeCpu);
  state.counters["tiles_cpu_ms"] = tc;
  state.counters["whole_cpu_ms"] = wc;
  state.counters["cpu_ratio"] = wc > 0 ? tc / wc : 0;
  state.counters["tiles_KB"] = static_cast<double>(tileBytes) / 1024.0;
  state.counters["whole_KB"] = static_cast<double>(wholeBytes) / 1024.0;
  state.counters["bytes_ratio"] =
      wholeBytes > 0 ? static_cast<double>(tileBytes) / static_cast<double>(wholeBytes) : 0;
  state.counters["workers"] = tiler.Workers();
}
BENCHMARK(BM_TilesVsWholeFrame)
    ->ArgName("picture")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(41)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The damage DesktopImage::Touch(tiles, step) does: the same cells and
// marks, computed the same way.
std::vector<encode::Rect> touched(int tiles, int step) {
  const int cols = (frameW + 63) / 64, rows = (frameH + 63) / 64;
  std::vector<encode::Rect> out;
  for (int i = 0; i < tiles; ++i) {
    const int cell =
        static_cast<int>((static_cast<uint64_t>(i + step * 7919) * 2654435761u) % (cols * rows));
    out.push_back({(cell % cols) * 64 + 10, (cell / cols) * 64 + 10, 8, 16});
  }
  return out;
}

// About 5 % of the cells change; arg 1: the pass is told which (damage),
// arg 0: it hashes every cell to find them.
void BM_TilerFivePercent(benchmark::State& state) {
  bench::DesktopImage img(frameW, frameH);
  encode::Tiler tiler(64, 70);
  tiler.Changed(view(img));
  const int cells = ((frameW + 63) / 64) * ((frameH + 63) / 64);
  size_t bytes = 0, tiles = 0;
  int step = 0;
  for (auto _ : state) {
    img.Touch(cells / 20, ++step);
    const std::vector<encode::Rect> damage = touched(cells / 20, step);
    encode::Image frame = view(img);
    if (state.range(0) == 1) {
      frame.All = false;
      frame.Damage = damage;
    }
    encode::Changes ch = tiler.Changed(frame);
    for (const encode::Tile& t : ch.Tiles)
      bytes += t.JPEG().size() + 9;
    tiles += ch.Tiles.size();
  }
  report(state, bytes, tiles, tiler.Workers());
}
BENCHMARK(BM_TilerFivePercent)
    ->ArgName("damage")
    ->Arg(0)
    ->Arg(1)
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

// An unchanged pass that hashes every cell (All) next to one told that
// nothing changed (empty damage), in turns.
void BM_UnchangedAllVsEmptyDamage(benchmark::State& state) {
  encode::Tiler tiler(64, 70);
  tiler.Changed(view(desktop()));
  encode::Image none = view(desktop());
  none.All = false;
  std::vector<double> allUs, noneUs;
  size_t tiles = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    tiles += tiler.Changed(view(desktop())).Tiles.size();
    allUs.push_back(1000 * msSince(t0));
    t0 = std::chrono::steady_clock::now();
    tiles += tiler.Changed(none).Tiles.size();
    noneUs.push_back(1000 * msSince(t0));
  }
  state.counters["all_us"] = median(allUs);
  state.counters["empty_damage_us"] = median(noneUs);
  state.counters["tiles"] = static_cast<double>(tiles);
}
BENCHMARK(BM_UnchangedAllVsEmptyDamage)->Iterations(200)->Unit(benchmark::kMicrosecond);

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

// And eight at once.
void BM_HashWholeFrameEightAtOnce(benchmark::State& state) {
  const bench::DesktopImage& img = desktop();
  const size_t stride = 4 * static_cast<size_t>(img.W);
  for (auto _ : state) {
    uint64_t sum = 0;
    for (int y = 0; y + 64 <= img.H; y += 64)
      for (int x = 0; x + 512 <= img.W; x += 512) {
        auto h = encode::HashRects8(
            img.Pix, stride, {x, x + 64, x + 128, x + 192, x + 256, x + 320, x + 384, x + 448},
            {y, y, y, y, y, y, y, y}, 64, 64);
        for (uint64_t v : h)
          sum += v;
      }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4 * (img.W / 512 * 512) *
                          (img.H / 64 * 64));
}
BENCHMARK(BM_HashWholeFrameEightAtOnce)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A terminal's page of text taller than the screen, scrolled one 16 px line
// per pass: lines of 8x16 character cells, dark ink on a light background
// with a lighter shade right of each ink pixel (as anti-aliasing leaves),
// and a blank line now and then.
constexpr int scrollStep = 16, scrollPasses = 200;

const std::vector<uint8_t>& textPage() {
  static const std::vector<uint8_t> pix = [] {
    const int rows = frameH + scrollStep * (scrollPasses + 1);
    std::vector<uint8_t> p(4 * static_cast<size_t>(frameW) * rows);
    auto set = [&](int x, int y, uint32_t rgb) {
      uint8_t* q = &p[4 * (static_cast<size_t>(y) * frameW + x)];
      q[0] = uint8_t(rgb), q[1] = uint8_t(rgb >> 8), q[2] = uint8_t(rgb >> 16), q[3] = 0;
    };
    uint64_t seed = 99;
    auto rnd = [&] {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      return static_cast<uint32_t>(seed >> 33);
    };
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < frameW; ++x)
        set(x, y, 0xF5F5F5);
    for (int line = 0; line + 16 <= rows; line += 16) {
      if (rnd() % 7 == 0) continue;
      const int len = static_cast<int>(rnd() % (frameW / 8));
      for (int col = 0; col < len; ++col) {
        if (rnd() % 6 == 0) continue;  // a space
        const uint32_t glyph = rnd();
        for (int gy = 2; gy < 13; ++gy)
          for (int gx = 0; gx < 6; ++gx)
            if ((glyph >> ((gy * 6 + gx) % 31)) & 1) {
              set(8 * col + gx, line + gy, 0x202020);
              if (gx == 5 || !((glyph >> ((gy * 6 + gx + 1) % 31)) & 1))
                set(8 * col + gx + 1, line + gy, 0xA0A0A0);
            }
      }
    }
    return p;
  }();
  return pix;
}

encode::Image textFrame(int pass) {
  const size_t row = 4 * static_cast<size_t>(frameW);
  return {.Pix = std::span<const uint8_t>(textPage())
                     .subspan(row * static_cast<size_t>(scrollStep * pass),
                              row * static_cast<size_t>(frameH)),
          .W = frameW,
          .H = frameH};
}

// The bytes a pass puts on the wire: the tiles with their 9-byte headers,
// the 13-byte copies and the 11-byte stat.
size_t wireBytes(const encode::Changes& ch) {
  size_t bytes = 11 + 13 * ch.Copies.size();
  for (const encode::Tile& t : ch.Tiles)
    bytes += 9 + t.Body().size();
  return bytes;
}

// The full-screen text scroll: arg 0 without extensions, 1 with lossless
// tiles, 2 with lossless tiles and copies. Per pass: wall and process CPU
// time, and the bytes the stream carries (tile headers, bodies, copies and
// the stat message) next to the tiles and copies sent.
void BM_TextScroll(benchmark::State& state) {
  const encode::Extensions ext{.Lossless = state.range(0) >= 1, .Copies = state.range(0) >= 2};
  encode::Tiler tiler(64, 70);
  tiler.SetExtensions(ext);
  tiler.Changed(textFrame(0));
  std::vector<double> ms, cpu;
  size_t bytes = 0, tiles = 0, copies = 0, palette = 0;
  int pass = 0;
  for (auto _ : state) {
    ++pass;
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = processCpuMs();
    encode::Changes ch = tiler.Changed(textFrame(pass));
    cpu.push_back(processCpuMs() - c0);
    ms.push_back(msSince(t0));
    if (!ch.Encoded) {
      state.SkipWithError(ch.Encoded.error().Message().c_str());
      break;
    }
    bytes += wireBytes(ch);
    for (const encode::Tile& t : ch.Tiles)
      palette += t.Kind != encode::TileKind::Jpeg;
    tiles += ch.Tiles.size();
    copies += ch.Copies.size();
  }
  const double passes = static_cast<double>(pass);
  state.counters["pass_ms"] = median(ms);
  state.counters["pass_cpu_ms"] = median(cpu);
  state.counters["KB_per_pass"] = static_cast<double>(bytes) / 1024.0 / passes;
  state.counters["KiB_s_at_20fps"] = static_cast<double>(bytes) / 1024.0 / passes * 20;
  state.counters["tiles_per_pass"] = static_cast<double>(tiles) / passes;
  state.counters["lossless_per_pass"] = static_cast<double>(palette) / passes;
  state.counters["copies_per_pass"] = static_cast<double>(copies) / passes;
  state.counters["workers"] = tiler.Workers();
}
BENCHMARK(BM_TextScroll)
    ->ArgName("ext")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(scrollPasses)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A 600x400 terminal scrolling a line per pass on the desktop, the damage
// being the terminal: arg as BM_TextScroll.
void BM_TerminalScroll(benchmark::State& state) {
  const encode::Extensions ext{.Lossless = state.range(0) >= 1, .Copies = state.range(0) >= 2};
  const encode::Rect term{333, 211, 600, 400};
  std::vector<uint8_t> pix = desktop().Pix;
  const size_t row = 4 * static_cast<size_t>(frameW);
  auto show = [&](int pass) {
    for (int y = 0; y < term.H; ++y)
      std::copy_n(textPage().begin() +
                      static_cast<ptrdiff_t>(row * static_cast<size_t>(scrollStep * pass + y)),
                  4 * term.W,
                  pix.begin() + static_cast<ptrdiff_t>(row * static_cast<size_t>(term.Y + y) +
                                                       4 * static_cast<size_t>(term.X)));
  };
  encode::Tiler tiler(64, 70);
  tiler.SetExtensions(ext);
  show(0);
  tiler.Changed({.Pix = pix, .W = frameW, .H = frameH});
  std::vector<double> cpu;
  size_t bytes = 0, tiles = 0;
  int pass = 0;
  for (auto _ : state) {
    show(++pass);
    const double c0 = processCpuMs();
    encode::Changes ch = tiler.Changed(
        {.Pix = pix, .W = frameW, .H = frameH, .All = false, .Damage = std::span(&term, 1)});
    cpu.push_back(processCpuMs() - c0);
    bytes += wireBytes(ch);
    tiles += ch.Tiles.size();
  }
  const double passes = static_cast<double>(pass);
  state.counters["pass_cpu_ms"] = median(cpu);
  state.counters["KB_per_pass"] = static_cast<double>(bytes) / 1024.0 / passes;
  state.counters["KiB_s_at_20fps"] = static_cast<double>(bytes) / 1024.0 / passes * 20;
  state.counters["tiles_per_pass"] = static_cast<double>(tiles) / passes;
}
BENCHMARK(BM_TerminalScroll)
    ->ArgName("ext")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(scrollPasses)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The scroll finder alone on one thread, over the whole frame: arg 0 the
// text scrolled by a line, 1 the same frame twice (nothing moved).
void BM_FindScrolls(benchmark::State& state) {
  const encode::Image prev = textFrame(0), cur = textFrame(state.range(0) == 0 ? 1 : 0);
  const encode::Rect whole{0, 0, frameW, frameH};
  size_t found = 0;
  for (auto _ : state)
    found += encode::FindScrolls(prev, cur, std::span(&whole, 1), 64).size();
  state.counters["copies"] = static_cast<double>(found) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FindScrolls)->ArgName("same")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The JPEG cost of text, per tile at quality 70: what a palette body must
// beat to be worth sending.
void BM_TextJpegBitsPerPixel(benchmark::State& state) {
  encode::Tiler tiler(64, 70);
  double bits = 0;
  for (auto _ : state) {
    tiler.Invalidate();
    encode::Changes ch = tiler.Changed(textFrame(0));
    size_t b = 0, px = 0;
    for (const encode::Tile& t : ch.Tiles) {
      // Tiles holding text only: the blank ones say nothing about text.
      if (t.Body().size() < 1000) continue;
      b += t.Body().size();
      px += static_cast<size_t>(t.W) * static_cast<size_t>(t.H);
    }
    bits = px ? 8.0 * static_cast<double>(b) / static_cast<double>(px) : 0;
  }
  state.counters["jpeg_bits_per_pixel"] = bits;
}
BENCHMARK(BM_TextJpegBitsPerPixel)->Iterations(3)->Unit(benchmark::kMillisecond);

// Where a palette stops paying: every cell of a few pictures with at most
// 256 colours encoded both ways at quality 70, bucketed by the palette's
// bits per pixel. Per bucket: cells, and the palette's and the JPEG's bytes.
// The tiler sends the JPEG above 2 bits per pixel (encode/tiler.cc).
void BM_PaletteVsJpeg(benchmark::State& state) {
  // A photo cut to 6 levels per channel: as many colours as a palette holds
  // and no runs, the worst case for deflate.
  static const std::vector<uint8_t> posterised = [] {
    std::vector<uint8_t> p = photo();
    for (size_t i = 0; i < p.size(); ++i)
      if (i % 4 != 3) p[i] = static_cast<uint8_t>(p[i] / 51 * 51);
    return p;
  }();
  const std::vector<std::span<const uint8_t>> pictures = {
      desktop().Pix, blankPage(), std::span<const uint8_t>(textPage()).first(desktop().Pix.size()),
      posterised};
  constexpr int buckets = 9;  // half a bit per pixel each, the last open
  std::array<double, buckets> cells{}, paletteBytes{}, jpegBytes{};
  encode::LosslessEncoder lossless;
  encode::JpegEncoder jpeg;
  std::vector<uint8_t> body;
  for (auto _ : state) {
    cells = {}, paletteBytes = {}, jpegBytes = {};
    for (const std::span<const uint8_t> pix : pictures)
      for (int y = 0; y < frameH; y += 64)
        for (int x = 0; x < frameW; x += 64) {
          const int w = std::min(64, frameW - x), h = std::min(64, frameH - y);
          const size_t stride = 4 * static_cast<size_t>(frameW);
          const uint8_t* src =
              pix.data() + stride * static_cast<size_t>(y) + 4 * static_cast<size_t>(x);
          body.clear();
          auto kind = lossless.Encode({.Src = src, .Stride = stride, .W = w, .H = h}, body);
          if (!kind || *kind != encode::TileKind::Palette) continue;
          auto j = jpeg.Encode(src, stride, w, h, 70);
          if (!j) continue;
          const double bpp = 8.0 * static_cast<double>(body.size()) / (w * h);
          const int b = std::min(buckets - 1, static_cast<int>(bpp * 2));
          cells[b] += 1;
          paletteBytes[b] += static_cast<double>(body.size());
          jpegBytes[b] += static_cast<double>(j->size());
        }
  }
  for (int b = 0; b < buckets; ++b) {
    const std::string at = std::to_string(b * 5 / 10) + "." + std::to_string(b * 5 % 10);
    state.counters["cells_from_" + at] = cells[b];
    state.counters["palette_KB_from_" + at] = paletteBytes[b] / 1024;
    state.counters["jpeg_KB_from_" + at] = jpegBytes[b] / 1024;
  }
}
BENCHMARK(BM_PaletteVsJpeg)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
