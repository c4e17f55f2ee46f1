// The viewer's side of a full frame: every tile of a 1920x1080 desktop-like
// frame, encoded by the tiler at quality 70 as the sharing side sends it,
// read back from its message and drawn into the viewer's frame buffer
// (TurboJPEG decoding straight to BGRA). Next to it, one whole-frame decode
// of the same picture on one thread, the floor for the tiled stream.
//
// Counters: ms per frame (the time column), tiles and the bytes of the full
// frame on the wire (tile messages with their 9-byte headers, plus the init
// and stat messages). Both run on one thread: on a busy machine the CPU
// column is the cost of a frame, the time column what waiting added.
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include "desktop_image.h"
#include "encode/tiler.h"
#include "protocol/screen.h"
#include "viewer/frame.h"

namespace {

constexpr int frameW = 1920, frameH = 1080;

// The tile messages of one full frame, as the streaming loop sends them.
const std::vector<std::vector<uint8_t>>& fullFrame() {
  static const std::vector<std::vector<uint8_t>> msgs = [] {
    bench::DesktopImage img(frameW, frameH);
    encode::Tiler tiler(64, 70, {.HeaderRoom = protocol::TileHeaderLen});
    encode::Changes ch = tiler.Changed({.Pix = img.Pix, .W = img.W, .H = img.H});
    std::vector<std::vector<uint8_t>> out;
    for (encode::Tile& t : ch.Tiles) {
      protocol::PutTileHeader(t.Header().first<protocol::TileHeaderLen>(), t.X, t.Y, t.W, t.H);
      out.push_back(std::move(t.Data));
    }
    return out;
  }();
  return msgs;
}

void BM_ViewerDrawFullFrame(benchmark::State& state) {
  const auto& msgs = fullFrame();
  size_t wire = protocol::InitLen + protocol::StatLen;
  for (const auto& m : msgs)
    wire += m.size();
  viewer::Frame frame;
  frame.Resize(frameW, frameH);
  for (auto _ : state) {
    for (const auto& m : msgs) {
      auto t = protocol::DecodeTile(m);
      if (!t || !frame.DrawTile(t->X, t->Y, t->JPEG)) {
        state.SkipWithError("tile did not draw");
        return;
      }
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));  // frames/s
  state.counters["tiles"] = static_cast<double>(msgs.size());
  state.counters["wire_bytes"] = static_cast<double>(wire);
  state.counters["wire_KiB"] = static_cast<double>(wire) / 1024.0;
}
BENCHMARK(BM_ViewerDrawFullFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WholeFrameDecode(benchmark::State& state) {
  bench::DesktopImage img(frameW, frameH);
  tjhandle enc = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long len = 0;
  if (tjCompress2(enc, img.Pix.data(), frameW, 4 * frameW, frameH, TJPF_BGRX, &jpeg, &len,
                  TJSAMP_420, 70, 0) != 0) {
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
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["jpeg_bytes"] = static_cast<double>(len);
  tjFree(jpeg);
  tjDestroy(dec);
  tjDestroy(enc);
}
BENCHMARK(BM_WholeFrameDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
