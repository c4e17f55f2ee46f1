// Lossless encoding of tiles with few colours (text, window chrome, fills).
//
// Text on a plain background is two colours plus the shades of its
// anti-aliased edges: a palette and deflated indices carry it exactly and in
// a fraction of the bytes a JPEG needs, and decode cheaply anywhere zlib
// does (a browser's DecompressionStream included). Photos have thousands of
// colours per tile and stay JPEG.
//
// Body formats (after the caller's header room):
//   Fill     3 bytes: R, G, B.
//   Palette  1 byte n - 1 (n = 1..256), 3n bytes of R G B, then a zlib
//            stream (RFC 1950) inflating to h rows of ceil(w * bits / 8)
//            bytes, bits = 1, 2, 4 or 8 for n up to 2, 4, 16 or 256, indices
//            most significant bits first, each row padded to a byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"
#include "encode/jpeg.h"

namespace encode {

enum class TileKind : uint8_t {
  Jpeg,     // body: a baseline JPEG
  Palette,  // body: palette and deflated indices
  Fill,     // body: one colour
};

// One per thread: keeps its deflate state and scratch from tile to tile.
class LosslessEncoder {
 public:
  LosslessEncoder();
  ~LosslessEncoder();
  LosslessEncoder(const LosslessEncoder&) = delete;
  LosslessEncoder& operator=(const LosslessEncoder&) = delete;

  // Appends pic's body to out (after what out holds) and returns Fill or
  // Palette; returns Jpeg, out untouched, when the picture has more than
  // maxColours colours (1..256) and belongs in a JPEG. The fourth byte of a
  // pixel is ignored. Fails when zlib does or the picture is empty or its
  // stride shorter than a row (out then holds what it held).
  base::Result<TileKind> Encode(const Picture& pic, std::vector<uint8_t>& out,
                                int maxColours = 256);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace encode
