// Change detection and JPEG compression of captured frames.
//
// A Tiler lays a fixed grid of square tiles over the frame, keeps one 64-bit
// hash per grid cell and, on every pass, encodes only the cells whose hash
// differs from the stored one. Encoding runs on a small pool of worker
// threads owned by the tiler; each keeps one JpegEncoder (encode/jpeg.h) for
// its whole life.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "encode/lossless.h"

namespace encode {

inline constexpr int DefaultTileSize = 64;
inline constexpr int DefaultQuality = 70;

// A frame as the tiler reads it: BGRX pixels (blue, green, red, unused), rows
// top to bottom, each exactly W * 4 bytes, packed. Borrowed: the memory
// belongs to whoever captured it and must stay untouched during Changed.
struct Rect {
  int X = 0, Y = 0, W = 0, H = 0;
};

struct Image {
  std::span<const uint8_t> Pix;
  int W = 0;
  int H = 0;
  // True: any cell may have changed, so every cell is hashed. False: only
  // the cells that meet a rectangle of Damage may have changed; the others
  // are neither hashed nor encoded. A size change always counts as All.
  bool All = true;
  std::span<const Rect> Damage;
};

// A copy within the picture, in frame pixels: the rectangle at (SrcX, SrcY)
// of size W x H moves to (DstX, DstY).
struct Copy {
  int SrcX = 0, SrcY = 0, W = 0, H = 0, DstX = 0, DstY = 0;
  bool operator==(const Copy&) const = default;
};

// One changed grid cell. Kind Jpeg: a baseline JPEG of exactly W x H pixels,
// YCbCr 4:2:0, or one grey component when every pixel has B == G == R; no
// JFIF block. Palette and Fill (only with Extensions::Lossless): the bodies
// of encode/lossless.h.
struct Tile {
  // Top-left corner in frame pixels (multiples of the tile edge) and size
  // (the tile edge, or less in the last column and row). With
  // Extensions::Copies, once the receiver holds the cell, only the band of
  // its rows that differ from what the receiver holds: Y and H then cut to
  // those rows.
  int X = 0, Y = 0, W = 0, H = 0;
  // Owned by the tile: HeaderLen zero bytes the caller may fill with its own
  // framing (TilerOptions::HeaderRoom), followed by the JPEG image. Data can
  // then be sent as one message without another copy.
  std::vector<uint8_t> Data;
  size_t HeaderLen = 0;
  TileKind Kind = TileKind::Jpeg;

  std::span<const uint8_t> Body() const {
    return std::span<const uint8_t>(Data).subspan(HeaderLen);
  }
  std::span<const uint8_t> JPEG() const { return Body(); }
  std::span<uint8_t> Header() { return std::span<uint8_t>(Data).first(HeaderLen); }
};

// The outcome of one pass.
struct Changes {
  // With Extensions::Copies: the moves to apply to the previous picture, in
  // order, before the tiles. Tiles then hold only what the copies do not
  // explain. They belong to the pass as much as its tiles: a caller that
  // drops the pass calls Invalidate.
  std::vector<Copy> Copies;
  // The tiles that changed and encoded, in the order the workers finished
  // them (not grid order).
  std::vector<Tile> Tiles;
  // The frame size differs from the previous pass (always true on the first
  // pass and after Invalidate).
  bool Resized = false;
  // Whether every tile of the pass encoded; otherwise the first error. Tiles
  // that failed keep their old hash (with copies: that of the picture moved
  // by this pass's copies) and are tried again on the next pass; Tiles
  // still holds the ones that succeeded.
  base::Status Encoded;
};

// What the receiver understands beyond JPEG tiles.
struct Extensions {
  bool Lossless = false;  // Palette and Fill tiles
  bool Copies = false;    // Changes::Copies
  bool operator==(const Extensions&) const = default;
};

struct TilerOptions {
  // Bytes left free at the front of every Tile::Data.
  size_t HeaderRoom = 0;
  // Encoding threads; 0 or less: the logical processors available to the
  // process minus one, at least 1.
  int Workers = 0;
  // Test seam: called by a worker for every tile it is about to encode,
  // with the corner of the tile's grid cell; an error is handled exactly
  // like a failed encoding. The encoder itself only
  // fails for the whole frame at once (bad quality), so partial failures
  // cannot be produced otherwise.
  std::function<base::Status(int x, int y)> EncodeFault;
};

class Tiler {
 public:
  // Tile edge `size` (DefaultTileSize when zero or less) and JPEG quality
  // `quality` (DefaultQuality when zero or less). The grid is laid at the
  // first Changed.
  explicit Tiler(int size = DefaultTileSize, int quality = DefaultQuality, TilerOptions opts = {});
  ~Tiler();  // stops and joins the workers
  Tiler(const Tiler&) = delete;
  Tiler& operator=(const Tiler&) = delete;

  // One pass: hashes every cell (with Image::All false, only the cells that
  // meet a damage rectangle, clipped to the frame; empty ones count for
  // nothing), encodes the changed ones and stores their new hashes. With
  // Extensions::Copies it first looks for scrolls in that area between the
  // picture the receiver holds and the frame, moves its picture by them and
  // compares the frame with the moved picture, cells under a copy included.
  // With Extensions::Lossless a cell of few colours goes out as Fill or
  // Palette, unless its palette body is too large to beat a JPEG. A pass
  // with no cell to look at returns at once. A frame whose size differs from the previous one
  // discards every stored hash first, so every tile is sent again. Called by one thread at a time;
  // returns when the workers are done with the frame. A frame whose pixel span is too small for W x
  // H fails in Err and changes nothing.
  Changes Changed(const Image& frame);

  // Forgets every stored hash and the frame size: the next pass reports a
  // resize and returns every tile. For a caller that drops a pass it could
  // not send. Same thread as Changed.
  void Invalidate();

  // From the next pass on. Switching them on or off sends nothing again:
  // the picture the copies work on (what was sent, as captured) is kept
  // from the first pass whatever the extensions. Same thread as Changed.
  void SetExtensions(Extensions ext);
  Extensions GetExtensions() const;

  // Quality (1-100) of the next pass's encodings; may be set from any thread.
  void SetQuality(int quality);
  int Quality() const;

  int Size() const;
  int Workers() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace encode
