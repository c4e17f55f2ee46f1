// The viewer's copy of the remote screen.
//
// One buffer in the layout the window's image blit takes (top-down rows
// without gaps, 4 bytes a pixel: blue, green, red, alpha), so painting needs
// no conversion. Every method is safe from any thread. A tile is decoded into
// an area of its own first and only copied into the picture under the lock,
// so a paint (WithPixels, under the same lock) never sees half a tile and
// never waits for a decode.
//
// TileDrawer draws a stream's tiles on a few threads, each with a decoder of
// its own, so the tiles of one frame decode side by side.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

namespace viewer {

// Whether the JPEG's frame header, the first SOFn marker before any scan, is
// baseline (SOF0) or extended sequential Huffman (SOF1), where each
// component comes in one scan and a later scan is an error. Progressive, lossless and
// arithmetic-coded images, and data whose markers do not lead to a frame
// header, are not.
bool IsBaselineJpeg(std::span<const uint8_t> jpeg);

// A TurboJPEG decompressor and the area it decodes into. One thread uses it
// at a time; each drawing thread has its own.
class TileDecoder {
 public:
  TileDecoder() = default;
  ~TileDecoder();
  TileDecoder(const TileDecoder&) = delete;
  TileDecoder& operator=(const TileDecoder&) = delete;

 private:
  friend class Frame;
  void* handle = nullptr;        // made at the first tile, dropped after a failure
  std::vector<uint8_t> scratch;  // the tile being decoded, BGRA; only grows
  void* inflater = nullptr;      // zlib state for palette tiles, made at the first
  std::vector<uint8_t> indices;  // a palette tile's inflated rows; only grows
};

class Frame {
 public:
  Frame() = default;
  ~Frame();
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  // A new size blanks the picture to black and raises Gen; the current size,
  // or a size that is not positive, changes nothing.
  void Resize(int w, int h);
  std::pair<int, int> Size() const;

  // The largest tile decoded, in pixels; a JPEG announcing more is dropped
  // before any memory is set aside for it.
  static constexpr int64_t MaxTilePixels = 1 << 22;

  // Decodes one JPEG tile and draws it with its top-left corner at (x, y),
  // cut at the right and bottom edges; alpha is 255 wherever it drew. Returns
  // false when the image is not baseline (IsBaselineJpeg), does not decode
  // or is larger than MaxTilePixels. A tile outside the buffer, or before the
  // first Resize, is not decoded and draws nothing (and returns true when its
  // frame header is acceptable). Tiles drawn from several threads at once
  // decode one after another, with the frame's own decoder.
  bool DrawTile(int x, int y, std::span<const uint8_t> jpeg);
  // The same with the caller's decoder: tiles drawn with different decoders
  // decode at the same time, and only their copies into the picture take
  // turns.
  bool DrawTile(int x, int y, std::span<const uint8_t> jpeg, TileDecoder& dec);

  // Draws a palette tile (the body of a protocol::MsgPalette message: palette
  // size, palette, zlib stream) of w x h pixels at (x, y), cut at the right
  // and bottom edges. False when the body is malformed (short palette, a
  // stream that does not inflate to exactly h rows, an index past the
  // palette), w or h is 0, or w * h is over MaxTilePixels: nothing is drawn
  // then. Before the first Resize or outside the buffer: nothing drawn,
  // true when the body is well formed. Decodes into dec's scratch.
  bool DrawPalette(int x, int y, int w, int h, std::span<const uint8_t> body, TileDecoder& dec);
  bool DrawPalette(int x, int y, int w, int h, std::span<const uint8_t> body);
  // Fills the w x h rectangle at (x, y), cut at the edges, with one colour.
  void Fill(int x, int y, int w, int h, uint8_t r, uint8_t g, uint8_t b);
  // Copies the w x h rectangle at (sx, sy) to (dx, dy) as memmove would
  // (overlap allowed), source and destination clipped to the picture.
  // Nothing before the first Resize. Raises Gen when it moved anything.
  void Copy(int sx, int sy, int w, int h, int dx, int dy);

  // Calls fn(w, h, bgra) under the lock when the frame has a picture; fn must
  // not keep the pointer or call back into the frame.
  template <typename Fn>
  void WithPixels(Fn&& fn) const {
    std::lock_guard lock(mu);
    if (w > 0 && h > 0 && !bgra.empty()) fn(w, h, static_cast<const uint8_t*>(bgra.data()));
  }

  // Raised by every size change, every tile drawn and every copy that moved
  // pixels.
  uint64_t Gen() const;

 private:
  // Whether a tile at (x, y) would land in the picture, read under mu.
  bool covers(int x, int y) const;
  // Copies a tw x th tile decoded into dec.scratch (BGRA, packed) into the
  // picture at (x, y) under mu, cut at the right and bottom edges.
  void place(int x, int y, int tw, int th, const TileDecoder& dec);

  mutable std::mutex mu;  // guards the picture: w, h, bgra and gen
  int w = 0, h = 0;
  std::vector<uint8_t> bgra;
  uint64_t gen = 0;

  std::mutex decodeMu;  // guards decoder
  TileDecoder decoder;  // for DrawTile without a decoder of the caller's
};

// Draws tile messages (protocol::MsgTile, MsgPalette, MsgFill) into a frame
// on threads of its own,
// started with the first tile. Tiles posted between two Waits are drawn in any
// order and at the same time; a Wait returns once every tile posted before it
// is drawn, so a tile posted after it is drawn after them.
class TileDrawer {
 public:
  // Runs on a drawing thread after each tile with whether it drew
  // (Frame::DrawTile, DrawPalette; a fill that decodes always draws); it
  // must be quick and must not call the drawer.
  using DrawnFn = std::function<void(bool drawn)>;
  // The same with the tile's kind (the message's first byte) too.
  using KindDrawnFn = std::function<void(uint8_t kind, bool drawn)>;

  // threads: how many drawing threads; 0 takes DefaultThreads().
  explicit TileDrawer(Frame& frame, DrawnFn onDrawn = nullptr, int threads = 0);
  TileDrawer(Frame& frame, KindDrawnFn onDrawn, int threads = 0);
  // Stop.
  ~TileDrawer();
  TileDrawer(const TileDrawer&) = delete;
  TileDrawer& operator=(const TileDrawer&) = delete;

  // One thread a logical processor, at least 2 and at most 4.
  static int DefaultThreads();

  // Queues one tile message. False once stopped: the message is dropped.
  bool Post(std::vector<uint8_t> msg);
  // Blocks until no tile is queued or being drawn: every tile posted before
  // the call (and any posted meanwhile) has been drawn or has failed. The
  // caller draws queued tiles itself meanwhile. One thread at a time. False
  // when Stop came meanwhile (or before).
  bool Wait();
  // Drops the queued tiles undecoded, waits for those being drawn and joins
  // the threads: after it returns the drawer touches neither the frame nor
  // onDrawn. Idempotent; from any thread but a drawing one.
  void Stop();

 private:
  void loop();
  void draw(const std::vector<uint8_t>& msg, TileDecoder& dec);

  Frame& frame;
  const KindDrawnFn onDrawn;
  const int threadCount;

  std::mutex stopMu;  // held through Stop, so a second Stop returns after the first
  std::mutex mu;      // guards the fields below
  std::condition_variable work, idle;
  std::deque<std::vector<uint8_t>> queue;
  int busy = 0;  // tiles taken off the queue and not yet drawn
  bool stopped = false;
  std::vector<std::thread> threads;
  TileDecoder waitDecoder;  // the waiting thread's, while it helps draw
};

}  // namespace viewer
