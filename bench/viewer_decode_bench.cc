// The viewer's side of a full frame: every tile of a 1920x1080 frame, encoded
// by the tiler at quality 70 as the sharing side sends it, read back from its
// message and drawn into the viewer's frame buffer (TurboJPEG decoding
// straight to BGRA). Next to it, one whole-frame decode of the same picture
// on one thread, the floor the tiled stream is measured against.
//
// Two pictures: a desktop of text windows (bench::DesktopImage) and a
// photo-like one (smooth colour fields with grain over the whole screen).
//
//  BM_TilesSession: the session's path. Each message is copied and posted to
//    a video sequence, as the library's callback does; the sequence hands the
//    tiles to a TileDrawer and, at the frame's end, waits for them all before
//    it would ask for the repaint. Wall time from the first message to then.
//  BM_TilesOneThread: every tile drawn on one thread with one decoder.
//  BM_WholeFrame: one decode of the picture as a single JPEG.
//
// Each runs in repetitions; the last lines set the session path's median
// against the whole-frame decode's, per picture. On a busy machine the CPU
// column is what a frame costs (all_cpu_ms for the session's path, whose
// work is on other threads), the time column what waiting added.
// Counters: tiles and the bytes of the full frame on the wire (tile messages
// with their 9-byte headers, plus the init and stat messages).
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <turbojpeg.h>
#include <unistd.h>

#include "base/sequence.h"
#include "desktop_image.h"
#include "encode/tiler.h"
#include "protocol/screen.h"
#include "viewer/frame.h"

namespace {

constexpr int frameW = 1920, frameH = 1080;

// A photo-like BGRX picture: colour fields that change smoothly, with grain.
std::vector<uint8_t> photo() {
  std::vector<uint8_t> pix(4 * static_cast<size_t>(frameW) * frameH);
  uint64_t seed = 99;
  for (int y = 0; y < frameH; ++y) {
    for (int x = 0; x < frameW; ++x) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      const int grain = static_cast<int>((seed >> 33) % 21) - 10;
      const double fx = x / 240.0, fy = y / 180.0;
      auto channel = [&](double v) {
        return static_cast<uint8_t>(std::clamp(static_cast<int>(v) + grain, 0, 255));
      };
      uint8_t* p = &pix[4 * (static_cast<size_t>(y) * frameW + x)];
      p[0] = channel(110 + 70 * std::sin(fx + 0.5 * fy));
      p[1] = channel(120 + 60 * std::cos(0.7 * fx - fy));
      p[2] = channel(130 + 80 * std::sin(0.4 * fx * fy + 1.0));
      p[3] = 0;
    }
  }
  return pix;
}

// The picture of range 0 (text) or 1 (photo), BGRX.
const std::vector<uint8_t>& picture(int64_t which) {
  static const std::vector<uint8_t> text = bench::DesktopImage(frameW, frameH).Pix;
  static const std::vector<uint8_t> photoPix = photo();
  return which == 0 ? text : photoPix;
}

struct Messages {
  std::vector<std::vector<uint8_t>> tiles;
  size_t wire = protocol::InitLen + protocol::StatLen;
};

// The tile messages of one full frame, as the streaming loop sends them.
const Messages& fullFrame(int64_t which) {
  static Messages cache[2];
  Messages& m = cache[which];
  if (m.tiles.empty()) {
    std::vector<uint8_t> pix = picture(which);
    encode::Tiler tiler(64, 70, {.HeaderRoom = protocol::TileHeaderLen});
    encode::Changes ch = tiler.Changed({.Pix = pix, .W = frameW, .H = frameH});
    for (encode::Tile& t : ch.Tiles) {
      protocol::PutTileHeader(t.Header().first<protocol::TileHeaderLen>(), t.X, t.Y, t.W, t.H);
      m.wire += t.Data.size();
      m.tiles.push_back(std::move(t.Data));
    }
  }
  return m;
}

// CPU time of the whole process, every thread.
double processCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

void counters(benchmark::State& state, const Messages& m) {
  state.SetLabel(state.range(0) == 0 ? "text" : "photo");
  state.counters["tiles"] = static_cast<double>(m.tiles.size());
  state.counters["wire_KiB"] = static_cast<double>(m.wire) / 1024.0;
}

void BM_TilesSession(benchmark::State& state) {
  const Messages& m = fullFrame(state.range(0));
  viewer::Frame frame;
  frame.Resize(frameW, frameH);
  std::mutex mu;
  std::condition_variable cv;
  int64_t drawn = 0, repaints = 0;
  viewer::TileDrawer drawer(frame, [&](bool ok) {
    std::lock_guard lock(mu);
    drawn += ok;
  });
  base::Sequence video("bench-video");
  int64_t frames = 0;
  const double cpu0 = processCpuMs();
  for (auto _ : state) {
    ++frames;
    for (const auto& msg : m.tiles) {
      video.Post([&drawer, d = std::vector<uint8_t>(msg.begin(), msg.end())]() mutable {
        drawer.Post(std::move(d));
      });
    }
    video.Post([&] {
      drawer.Wait();
      {
        std::lock_guard lock(mu);
        ++repaints;
      }
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return repaints == frames; });
  }
  const double cpu = processCpuMs() - cpu0;
  video.Shutdown();
  drawer.Stop();
  if (drawn != repaints * static_cast<int64_t>(m.tiles.size()))
    state.SkipWithError("a tile did not draw");
  counters(state, m);
  state.counters["threads"] = viewer::TileDrawer::DefaultThreads();
  // The CPU column counts this thread only; this is every thread's.
  state.counters["all_cpu_ms"] = cpu / static_cast<double>(frames);
}
BENCHMARK(BM_TilesSession)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(9)
    ->DisplayAggregatesOnly();

void BM_TilesOneThread(benchmark::State& state) {
  const Messages& m = fullFrame(state.range(0));
  viewer::Frame frame;
  frame.Resize(frameW, frameH);
  viewer::TileDecoder dec;
  for (auto _ : state) {
    for (const auto& msg : m.tiles) {
      auto t = protocol::DecodeTile(msg);
      if (!t || !frame.DrawTile(t->X, t->Y, t->JPEG, dec)) {
        state.SkipWithError("tile did not draw");
        return;
      }
    }
  }
  counters(state, m);
}
BENCHMARK(BM_TilesOneThread)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(9)
    ->DisplayAggregatesOnly();

void BM_WholeFrame(benchmark::State& state) {
  const std::vector<uint8_t>& pix = picture(state.range(0));
  tjhandle enc = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long len = 0;
  if (tjCompress2(enc, pix.data(), frameW, 4 * frameW, frameH, TJPF_BGRX, &jpeg, &len, TJSAMP_420,
                  70, 0) != 0) {
    state.SkipWithError(tjGetErrorStr2(enc));
    tjDestroy(enc);
    return;
  }
  tjhandle dec = tjInitDecompress();
  std::vector<uint8_t> out(4 * static_cast<size_t>(frameW) * frameH);
  for (auto _ : state) {
    if (tjDecompress2(dec, jpeg, len, out.data(), frameW, 4 * frameW, frameH, TJPF_BGRA, 0) != 0) {
      state.SkipWithError(tjGetErrorStr2(dec));
      break;
    }
  }
  state.SetLabel(state.range(0) == 0 ? "text" : "photo");
  state.counters["jpeg_KiB"] = static_cast<double>(len) / 1024.0;
  tjFree(jpeg);
  tjDestroy(dec);
  tjDestroy(enc);
}
BENCHMARK(BM_WholeFrame)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(9)
    ->DisplayAggregatesOnly();

// The console's lines, and at the end each picture's session path against its
// whole-frame decode, median against median.
class Ratios : public benchmark::ConsoleReporter {
 public:
  Ratios() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Color : OO_None) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.aggregate_name != "median" || r.error_occurred) continue;
      const std::string& name = r.run_name.function_name;
      medians[{name, r.report_label}] = r.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* picture : {"text", "photo"}) {
      auto tiles = medians.find({"BM_TilesSession", picture});
      auto whole = medians.find({"BM_WholeFrame", picture});
      if (tiles == medians.end() || whole == medians.end() || whole->second <= 0) continue;
      std::printf(
          "%-5s tiles through the session's path %.2f ms, whole-frame decode %.2f ms: %.2fx\n",
          picture, tiles->second, whole->second, tiles->second / whole->second);
    }
  }

 private:
  std::map<std::pair<std::string, std::string>, double> medians;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Ratios reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
