// Palette tiles and fills: the lossless tiles of the stream.
#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

#include <zlib.h>

#include "protocol/screen.h"
#include "viewer/frame.h"

namespace viewer {

namespace {

// Inflates all of z into exactly out.size() bytes. Anything else fails: a
// stream that ends early or runs on past the size (inflating stops there, so
// a stream made to inflate to gigabytes costs no more than the tile), bytes
// after its end, a preset dictionary, corrupt data.
bool inflateExactly(void*& state, std::span<const uint8_t> z, std::span<uint8_t> out) {
  if (z.size() > UINT_MAX || out.size() > UINT_MAX) return false;
  auto* s = static_cast<z_stream*>(state);
  if (!s) {
    s = new z_stream{};
    if (inflateInit(s) != Z_OK) {
      delete s;
      return false;
    }
    state = s;
  }
  s->next_in = const_cast<Bytef*>(z.data());
  s->avail_in = static_cast<uInt>(z.size());
  s->next_out = out.data();
  s->avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(s, Z_FINISH);
  const bool ok = rc == Z_STREAM_END && s->avail_out == 0 && s->avail_in == 0;
  inflateReset(s);
  return ok;
}

// Expands rows of bits-wide indices into BGRA pixels through lut. False
// when an index is n or more (the pixels are then garbage).
template <int bits>
bool expand(const uint8_t* rows, size_t rowBytes, int w, int h,
            const std::array<uint32_t, 256>& lut, int n, uint8_t* out) {
  constexpr int perByte = 8 / bits;
  constexpr unsigned mask = (1u << bits) - 1;
  unsigned max = 0;
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = rows + static_cast<size_t>(y) * rowBytes;
    int x = 0;
    for (; x + perByte <= w; x += perByte) {
      const unsigned v = *row++;
      for (int k = 0; k < perByte; ++k) {
        const unsigned idx = (v >> (8 - bits * (k + 1))) & mask;
        max = std::max(max, idx);
        std::memcpy(out, &lut[idx], 4);
        out += 4;
      }
    }
    for (int k = 0; x < w; ++x, ++k) {
      const unsigned idx = (*row >> (8 - bits * (k + 1))) & mask;
      max = std::max(max, idx);
      std::memcpy(out, &lut[idx], 4);
      out += 4;
    }
  }
  return max < static_cast<unsigned>(n);
}

}  // namespace

bool Frame::DrawPalette(int x, int y, int tw, int th, std::span<const uint8_t> body) {
  std::lock_guard decoding(decodeMu);
  return DrawPalette(x, y, tw, th, body, decoder);
}

bool Frame::DrawPalette(int x, int y, int tw, int th, std::span<const uint8_t> body,
                        TileDecoder& dec) {
  if (x < 0 || y < 0 || tw <= 0 || th <= 0 || int64_t{tw} * th > MaxTilePixels) return false;
  if (body.empty()) return false;
  const int n = body[0] + 1;
  const size_t head = 1 + 3 * static_cast<size_t>(n);
  // A zlib stream is at least its 2-byte header and 4-byte check.
  if (body.size() < head + 6) return false;

  const int bits = protocol::PaletteBits(n);
  const size_t rowBytes = protocol::PaletteRowBytes(tw, n);
  const size_t need = rowBytes * static_cast<size_t>(th);
  if (dec.indices.size() < need) dec.indices.resize(need);
  if (!inflateExactly(dec.inflater, body.subspan(head), std::span(dec.indices.data(), need)))
    return false;

  // Palette as BGRA words, alpha 255.
  std::array<uint32_t, 256> lut{};
  for (int i = 0; i < n; ++i) {
    const uint8_t* e = body.data() + 1 + 3 * i;
    lut[static_cast<size_t>(i)] =
        0xFF000000u | (uint32_t{e[0]} << 16) | (uint32_t{e[1]} << 8) | e[2];
  }

  // Every index is checked before anything is drawn, so it is expanded even
  // when the tile lands nowhere.
  const size_t pixels = static_cast<size_t>(tw) * static_cast<size_t>(th);
  if (dec.scratch.size() < pixels * 4)
    dec.scratch.resize(std::max(pixels * 4, size_t{64 * 64 * 4}));
  bool ok = false;
  switch (bits) {
    case 1:
      ok = expand<1>(dec.indices.data(), rowBytes, tw, th, lut, n, dec.scratch.data());
      break;
    case 2:
      ok = expand<2>(dec.indices.data(), rowBytes, tw, th, lut, n, dec.scratch.data());
      break;
    case 4:
      ok = expand<4>(dec.indices.data(), rowBytes, tw, th, lut, n, dec.scratch.data());
      break;
    default:
      ok = expand<8>(dec.indices.data(), rowBytes, tw, th, lut, n, dec.scratch.data());
      break;
  }
  if (!ok) return false;

  place(x, y, tw, th, dec);
  return true;
}

void Frame::Fill(int x, int y, int tw, int th, uint8_t r, uint8_t g, uint8_t b) {
  std::lock_guard lock(mu);
  if (bgra.empty()) return;
  // Cut to the picture in 64-bit arithmetic: x + tw may not fit an int.
  const int64_t x0 = std::max<int64_t>(x, 0), y0 = std::max<int64_t>(y, 0);
  const int64_t x1 = std::min<int64_t>(int64_t{x} + tw, w),
                y1 = std::min<int64_t>(int64_t{y} + th, h);
  if (x0 >= x1 || y0 >= y1) return;
  const uint32_t px = 0xFF000000u | (uint32_t{r} << 16) | (uint32_t{g} << 8) | b;
  const size_t pitch = static_cast<size_t>(w) * 4;
  for (int64_t row = y0; row < y1; ++row) {
    uint8_t* p = bgra.data() + static_cast<size_t>(row) * pitch + static_cast<size_t>(x0) * 4;
    for (int64_t c = x0; c < x1; ++c, p += 4)
      std::memcpy(p, &px, 4);
  }
  ++gen;
}

}  // namespace viewer
