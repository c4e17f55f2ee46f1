// What the viewer's picture tests share: a plain model of the picture that
// a stream's messages should leave, pixel by pixel, and lossless tile bodies
// made the simple way (no encoder of the sharing side), so a test states the
// exact pixels it expects.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include <zlib.h>

#include "protocol/screen.h"

namespace viewer::testing {

using Rgb = std::array<uint8_t, 3>;

// Top-down BGRA rows like Frame's; black and transparent where nothing drew.
struct Picture {
  int W = 0, H = 0;
  std::vector<uint8_t> BGRA;

  void Resize(int w, int h) {
    W = w;
    H = h;
    BGRA.assign(static_cast<size_t>(w) * h * 4, 0);
  }
  uint8_t* At(int64_t x, int64_t y) { return &BGRA[(static_cast<size_t>(y) * W + x) * 4]; }
  bool Inside(int64_t x, int64_t y) const { return x >= 0 && y >= 0 && x < W && y < H; }
  void Set(int64_t x, int64_t y, Rgb c) {
    if (!Inside(x, y)) return;
    uint8_t* p = At(x, y);
    p[0] = c[2];
    p[1] = c[1];
    p[2] = c[0];
    p[3] = 255;
  }
  void Fill(int x, int y, int w, int h, Rgb c) {
    for (int j = 0; j < h; ++j)
      for (int i = 0; i < w; ++i)
        Set(int64_t{x} + i, int64_t{y} + j, c);
  }
  // w x h pixels, left to right and top to bottom, at (x, y).
  void Put(int x, int y, int w, int h, const std::vector<Rgb>& px) {
    for (int j = 0; j < h; ++j)
      for (int i = 0; i < w; ++i)
        Set(int64_t{x} + i, int64_t{y} + j, px[static_cast<size_t>(j) * w + i]);
  }
  // Each destination pixel takes the source pixel the same offset into the
  // rectangle, as the picture stood before, when both are inside it.
  void Copy(int64_t sx, int64_t sy, int64_t w, int64_t h, int64_t dx, int64_t dy) {
    const std::vector<uint8_t> before = BGRA;
    for (int64_t y = 0; y < H; ++y) {
      for (int64_t x = 0; x < W; ++x) {
        const int64_t i = x - dx, j = y - dy;
        if (i < 0 || j < 0 || i >= w || j >= h || !Inside(sx + i, sy + j)) continue;
        const size_t from = (static_cast<size_t>(sy + j) * W + static_cast<size_t>(sx + i)) * 4;
        std::copy_n(&before[from], 4, At(x, y));
      }
    }
  }
};

// A palette tile's body with this palette and these inflated index rows.
inline std::vector<uint8_t> RawPaletteBody(const std::vector<Rgb>& palette,
                                           std::span<const uint8_t> rows) {
  std::vector<uint8_t> body{static_cast<uint8_t>(palette.size() - 1)};
  for (const Rgb& c : palette)
    body.insert(body.end(), c.begin(), c.end());
  uLongf packed = compressBound(static_cast<uLong>(rows.size()));
  std::vector<uint8_t> z(packed);
  if (compress2(z.data(), &packed, rows.data(), static_cast<uLong>(rows.size()), 6) != Z_OK)
    return {};
  body.insert(body.end(), z.begin(), z.begin() + static_cast<long>(packed));
  return body;
}

// The body of a palette tile showing the w x h pixels px (256 colours at
// most), its palette in the order the colours first appear.
inline std::vector<uint8_t> PaletteBody(int w, int h, const std::vector<Rgb>& px) {
  std::vector<Rgb> palette;
  std::map<Rgb, int> index;
  for (const Rgb& c : px) {
    if (index.emplace(c, static_cast<int>(palette.size())).second) palette.push_back(c);
  }
  const int n = static_cast<int>(palette.size());
  const int bits = protocol::PaletteBits(n);
  const size_t rowBytes = protocol::PaletteRowBytes(w, n);
  std::vector<uint8_t> rows(rowBytes * static_cast<size_t>(h), 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int v = index[px[static_cast<size_t>(y) * w + x]];
      const size_t bit = static_cast<size_t>(x) * bits;
      rows[static_cast<size_t>(y) * rowBytes + bit / 8] |=
          static_cast<uint8_t>(v << (8 - bits - static_cast<int>(bit % 8)));
    }
  }
  return RawPaletteBody(palette, rows);
}

// A whole palette message: the tile header, then body.
inline std::vector<uint8_t> PaletteMessage(int x, int y, int w, int h,
                                           const std::vector<uint8_t>& body) {
  std::vector<uint8_t> msg(protocol::TileHeaderLen);
  protocol::PutTileHeader(std::span<uint8_t, protocol::TileHeaderLen>(msg.data(), msg.size()),
                          protocol::MsgPalette, x, y, w, h);
  msg.insert(msg.end(), body.begin(), body.end());
  return msg;
}

// w x h pixels of colours colours (1..256) in a pattern like text: runs and
// steps, every colour used.
inline std::vector<Rgb> Pattern(int w, int h, int colours, int seed) {
  std::vector<Rgb> px(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int i = y * w + x;
      const int k = i < colours ? i : ((x / 3) * 7 + y * 5 + seed) % colours;
      px[static_cast<size_t>(i)] = {static_cast<uint8_t>(k * 37 + seed),
                                    static_cast<uint8_t>(k * 91 + 11), static_cast<uint8_t>(k)};
    }
  }
  return px;
}

}  // namespace viewer::testing
