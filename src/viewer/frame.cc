#include "viewer/frame.h"

#include <algorithm>
#include <cstring>

#include <turbojpeg.h>
#include <zlib.h>

#include "protocol/screen.h"

namespace viewer {

namespace {

// Walks the markers up to the frame header. True when it is baseline (SOF0)
// or extended sequential Huffman (SOF1); w and h are then the size it gives.
bool baselineFrame(std::span<const uint8_t> jpeg, int* w, int* h) {
  const size_t n = jpeg.size();
  if (n < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return false;
  size_t i = 2;
  while (i + 1 < n) {
    if (jpeg[i] != 0xFF) return false;
    const uint8_t marker = jpeg[i + 1];
    // Fill bytes before a marker.
    if (marker == 0xFF) {
      ++i;
      continue;
    }
    i += 2;
    // Markers that stand alone: TEM and the restart markers.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    // The frame header: baseline (SOF0) or extended sequential with Huffman
    // coding (SOF1). DHT (C4), JPG (C8) and DAC (CC) share the range. After
    // its length: the precision, the height and the width.
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      if (marker != 0xC0 && marker != 0xC1) return false;
      if (i + 7 > n) return false;
      *h = (int{jpeg[i + 3]} << 8) | jpeg[i + 4];
      *w = (int{jpeg[i + 5]} << 8) | jpeg[i + 6];
      return true;
    }
    // A scan, the image's end or another start before any frame header.
    if (marker == 0xDA || marker == 0xD9 || marker == 0xD8) return false;
    if (i + 1 >= n) return false;
    const size_t len = (size_t{jpeg[i]} << 8) | jpeg[i + 1];
    if (len < 2) return false;
    i += len;
  }
  return false;
}

}  // namespace

bool IsBaselineJpeg(std::span<const uint8_t> jpeg) {
  int w = 0, h = 0;
  return baselineFrame(jpeg, &w, &h);
}

TileDecoder::~TileDecoder() {
  if (handle) tjDestroy(handle);
  if (auto* z = static_cast<z_stream*>(inflater)) inflateEnd(z), delete z;
}

Frame::~Frame() = default;

void Frame::Resize(int newW, int newH) {
  if (newW <= 0 || newH <= 0) return;
  std::lock_guard lock(mu);
  if (newW == w && newH == h) return;
  w = newW;
  h = newH;
  bgra.assign(static_cast<size_t>(w) * static_cast<size_t>(h) * 4, 0);
  ++gen;
}

std::pair<int, int> Frame::Size() const {
  std::lock_guard lock(mu);
  return {w, h};
}

uint64_t Frame::Gen() const {
  std::lock_guard lock(mu);
  return gen;
}

bool Frame::covers(int x, int y) const {
  std::lock_guard lock(mu);
  return !bgra.empty() && x < w && y < h;
}

bool Frame::DrawTile(int x, int y, std::span<const uint8_t> jpeg) {
  std::lock_guard decoding(decodeMu);
  return DrawTile(x, y, jpeg, decoder);
}

bool Frame::DrawTile(int x, int y, std::span<const uint8_t> jpeg, TileDecoder& dec) {
  if (jpeg.empty() || x < 0 || y < 0) return false;
  // Tiles are baseline JPEG. A progressive one costs a pass over the image
  // per scan, and a crafted one has thousands of scans: seconds of decoding
  // for one tile of the stream. The size is the frame header's, which the
  // decoder reads again (and would only ever scale down to fit).
  int tw = 0, th = 0;
  if (!baselineFrame(jpeg, &tw, &th)) return false;
  if (tw <= 0 || th <= 0 || int64_t{tw} * th > MaxTilePixels) return false;
  // A tile that lands nowhere is not decoded; the size may still change
  // before the copy, which is checked again below.
  if (!covers(x, y)) return true;

  if (!dec.handle) {
    dec.handle = tjInitDecompress();
    if (!dec.handle) return false;
  }
  // A failed call can leave the handle in a state that refuses every later
  // image ("Bogus marker length"), so a broken tile would blank the stream
  // for good: the handle goes with the failure.
  auto fail = [&dec] {
    tjDestroy(dec.handle);
    dec.handle = nullptr;
    return false;
  };
  // TurboJPEG's API takes non-const buffers but does not write to them.
  auto* src = const_cast<unsigned char*>(jpeg.data());
  auto size = static_cast<unsigned long>(jpeg.size());

  // Decoded aside, with the picture unlocked: a paint waits for a copy, never
  // for a decode. BGRA output sets alpha to 255, also for one-component
  // (grey) images, which come out with blue, green and red equal.
  const size_t need = static_cast<size_t>(tw) * static_cast<size_t>(th) * 4;
  if (dec.scratch.size() < need) dec.scratch.resize(std::max(need, size_t{64 * 64 * 4}));
  if (tjDecompress2(dec.handle, src, size, dec.scratch.data(), tw, tw * 4, th, TJPF_BGRA, 0) != 0)
    return fail();

  place(x, y, tw, th, dec);
  return true;
}

void Frame::place(int x, int y, int tw, int th, const TileDecoder& dec) {
  std::lock_guard lock(mu);
  if (bgra.empty() || x >= w || y >= h) return;
  const size_t pitch = static_cast<size_t>(w) * 4;
  const int cw = std::min(tw, w - x), ch = std::min(th, h - y);
  for (int r = 0; r < ch; ++r) {
    std::memcpy(bgra.data() + static_cast<size_t>(y + r) * pitch + static_cast<size_t>(x) * 4,
                dec.scratch.data() + static_cast<size_t>(r) * tw * 4, static_cast<size_t>(cw) * 4);
  }
  ++gen;
}

namespace {

// Clips one axis of a copy: the source run [src, src + len) and the
// destination run [dst, dst + len) both within [0, limit), cut alike so
// each pixel keeps its place relative to the other run. len is 0 or less
// when nothing is left.
void clipRun(int64_t& src, int64_t& dst, int64_t& len, int64_t limit) {
  const int64_t under = std::max(-src, -dst);
  if (under > 0) {
    src += under;
    dst += under;
    len -= under;
  }
  len = std::min({len, limit - src, limit - dst});
}

}  // namespace

void Frame::Copy(int sx, int sy, int cw, int ch, int dx, int dy) {
  // 64-bit throughout: a position near the int limit plus a size must not wrap.
  int64_t srcX = sx, srcY = sy, dstX = dx, dstY = dy, runW = cw, runH = ch;
  std::lock_guard lock(mu);
  if (bgra.empty() || runW <= 0 || runH <= 0) return;
  clipRun(srcX, dstX, runW, w);
  clipRun(srcY, dstY, runH, h);
  if (runW <= 0 || runH <= 0 || (srcX == dstX && srcY == dstY)) return;
  const size_t pitch = static_cast<size_t>(w) * 4;
  const size_t rowBytes = static_cast<size_t>(runW) * 4;
  auto row = [&](int64_t x, int64_t y) {
    return bgra.data() + static_cast<size_t>(y) * pitch + static_cast<size_t>(x) * 4;
  };
  // Rows in the order that reads each source row before it is written over;
  // memmove takes care of the overlap within a row.
  if (dstY > srcY) {
    for (int64_t r = runH - 1; r >= 0; --r)
      std::memmove(row(dstX, dstY + r), row(srcX, srcY + r), rowBytes);
  } else {
    for (int64_t r = 0; r < runH; ++r)
      std::memmove(row(dstX, dstY + r), row(srcX, srcY + r), rowBytes);
  }
  ++gen;
}

// ---- TileDrawer

TileDrawer::TileDrawer(Frame& f, DrawnFn drawn, int n)
    : TileDrawer(
          f,
          drawn ? KindDrawnFn([d = std::move(drawn)](uint8_t, bool ok) { d(ok); }) : KindDrawnFn(),
          n) {}

TileDrawer::TileDrawer(Frame& f, KindDrawnFn drawn, int n)
    : frame(f), onDrawn(std::move(drawn)), threadCount(n > 0 ? n : DefaultThreads()) {}

TileDrawer::~TileDrawer() {
  Stop();
}

int TileDrawer::DefaultThreads() {
  return std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 2, 4);
}

bool TileDrawer::Post(std::vector<uint8_t> msg) {
  {
    std::lock_guard lock(mu);
    if (stopped) return false;
    // Started with the first tile: a session that never shows a screen
    // starts no threads.
    if (threads.empty()) {
      for (int i = 0; i < threadCount; ++i)
        threads.emplace_back([this] { loop(); });
    }
    queue.push_back(std::move(msg));
  }
  work.notify_one();
  return true;
}

bool TileDrawer::Wait() {
  std::unique_lock lock(mu);
  // The waiting thread draws too rather than sit idle: on two cores the
  // tiles of a frame finish sooner, with fewer hand-offs between threads.
  while (!stopped && !queue.empty()) {
    std::vector<uint8_t> msg = std::move(queue.front());
    queue.pop_front();
    ++busy;
    lock.unlock();
    draw(msg, waitDecoder);
    lock.lock();
    if (--busy == 0) idle.notify_all();
  }
  idle.wait(lock, [&] { return stopped || (queue.empty() && busy == 0); });
  return !stopped;
}

void TileDrawer::Stop() {
  std::lock_guard stopping(stopMu);
  std::vector<std::thread> joining;
  std::deque<std::vector<uint8_t>> dropped;
  {
    std::lock_guard lock(mu);
    stopped = true;
    dropped.swap(queue);
    joining.swap(threads);
  }
  work.notify_all();
  idle.notify_all();
  for (auto& t : joining)
    t.join();
  // A tile a Wait is drawing on its own thread is finished too.
  std::unique_lock lock(mu);
  idle.wait(lock, [&] { return busy == 0; });
}

void TileDrawer::draw(const std::vector<uint8_t>& msg, TileDecoder& dec) {
  const uint8_t kind = protocol::MessageKind(msg);
  bool drawn = false;
  switch (kind) {
    case protocol::MsgTile: {
      // The message's own width and height are not needed: the image has its own.
      auto tile = protocol::DecodeTile(msg);
      drawn = tile && frame.DrawTile(tile->X, tile->Y, tile->JPEG, dec);
      break;
    }
    case protocol::MsgPalette: {
      auto tile = protocol::DecodePalette(msg);
      drawn = tile && frame.DrawPalette(tile->X, tile->Y, tile->W, tile->H, tile->Body, dec);
      break;
    }
    case protocol::MsgFill: {
      auto fill = protocol::DecodeFill(msg);
      if (fill) frame.Fill(fill->X, fill->Y, fill->W, fill->H, fill->R, fill->G, fill->B);
      drawn = fill.has_value();
      break;
    }
    default:
      break;
  }
  if (onDrawn) onDrawn(kind, drawn);
}

void TileDrawer::loop() {
  TileDecoder dec;
  std::unique_lock lock(mu);
  while (true) {
    work.wait(lock, [&] { return stopped || !queue.empty(); });
    if (stopped) return;
    std::vector<uint8_t> msg = std::move(queue.front());
    queue.pop_front();
    ++busy;
    lock.unlock();
    draw(msg, dec);
    lock.lock();
    --busy;
    if (busy == 0) idle.notify_all();
  }
}

}  // namespace viewer
