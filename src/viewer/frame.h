// The viewer's copy of the remote screen.
//
// One buffer in the layout the window's image blit takes (top-down rows
// without gaps, 4 bytes a pixel: blue, green, red, alpha), so painting needs
// no conversion. Every method is safe from any thread. A tile is decoded into
// an area of its own first and only copied into the picture under the lock,
// so a paint (WithPixels, under the same lock) never sees half a tile and
// never waits for a decode.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

namespace viewer {

// Whether the JPEG's frame header, the first SOFn marker before any scan, is
// baseline (SOF0) or extended sequential Huffman (SOF1), where each
// component comes in one scan and a later scan is an error. Progressive, lossless and
// arithmetic-coded images, and data whose markers do not lead to a frame
// header, are not.
bool IsBaselineJpeg(std::span<const uint8_t> jpeg);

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
  // or is larger than MaxTilePixels. A
  // tile outside the buffer, or before the first Resize, draws nothing (and
  // returns true when it decodes). Tiles drawn from several threads at once
  // decode one after another.
  bool DrawTile(int x, int y, std::span<const uint8_t> jpeg);

  // Calls fn(w, h, bgra) under the lock when the frame has a picture; fn must
  // not keep the pointer or call back into the frame.
  template <typename Fn>
  void WithPixels(Fn&& fn) const {
    std::lock_guard lock(mu);
    if (w > 0 && h > 0 && !bgra.empty()) fn(w, h, static_cast<const uint8_t*>(bgra.data()));
  }

  // Raised by every size change and every tile drawn.
  uint64_t Gen() const;

 private:
  // Whether a tile at (x, y) would land in the picture, read under mu.
  bool covers(int x, int y) const;

  mutable std::mutex mu;  // guards the picture: w, h, bgra and gen
  int w = 0, h = 0;
  std::vector<uint8_t> bgra;
  uint64_t gen = 0;

  std::mutex decodeMu;           // guards the decoding area: scratch and decoder
  std::vector<uint8_t> scratch;  // the tile being decoded; only grows
  void* decoder = nullptr;       // TurboJPEG handle, made at the first tile
};

}  // namespace viewer
