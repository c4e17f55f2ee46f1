#include "encode/lossless.h"

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstring>

#include <zlib.h>

namespace encode {

namespace {

static_assert(std::endian::native == std::endian::little);

// Deflate settings, chosen by measuring 64x64 tiles of anti-aliased text
// (bench/lossless_bench.cc, BM_Deflate): level 6 makes the stream 6-8 %
// smaller than level 1 (4-5 % of the tile, palette included) for 1.6 to 1.9
// times the time, levels 2 and 3 gain 1-2 %. A tile's indices are a few KiB:
// a 4 KiB window gives what the full 32 KiB one gives (a 1 KiB one loses
// 8 %), and a small hash table keeps deflateReset, which clears it, cheap.
constexpr int deflateLevel = 1;
constexpr int deflateWindowBits = 12;
constexpr int deflateMemLevel = 5;

// Open addressing on the 24-bit colour: twice the largest palette keeps
// probe runs short. Empty slots hold a key no colour has.
constexpr int tableBits = 9;
constexpr uint32_t emptyKey = 0xFFFFFFFF;

inline uint32_t slotOf(uint32_t colour) {
  return (colour * 0x9E3779B1u) >> (32 - tableBits);
}

}  // namespace

struct LosslessEncoder::Impl {
  z_stream z{};
  bool zReady = false;
  std::array<uint32_t, 1 << tableBits> keys{};
  std::array<uint8_t, 1 << tableBits> slotIndex{};
  // 0xRRGGBB in order of first appearance, which costs nothing: deflate
  // finds the same repeats and counts whatever the numbering (only its
  // match hashing sees the values), so no order packs much better.
  std::array<uint32_t, 256> palette{};
  std::vector<uint8_t> indices;  // one byte a pixel, row after row
  std::vector<uint8_t> packed;   // rows of PaletteRowBytes

  ~Impl() {
    if (zReady) deflateEnd(&z);
  }

  // Fills indices and palette; returns the colour count, or 0 past max.
  int index(const Picture& pic, int max);
  // Packs indices at bits per index into packed (rows padded to a byte).
  void pack(int w, int h, int bits);
};

int LosslessEncoder::Impl::index(const Picture& pic, int max) {
  keys.fill(emptyKey);
  const size_t w = static_cast<size_t>(pic.W);
  indices.resize(w * static_cast<size_t>(pic.H));
  int n = 0;
  // Text is long runs of the background: a pixel equal to the one before it
  // takes its index after a single compare.
  uint32_t prev = emptyKey;
  uint8_t prevIndex = 0;
  uint8_t* out = indices.data();
  for (int y = 0; y < pic.H; ++y) {
    const uint8_t* row = pic.Src + pic.Stride * static_cast<size_t>(y);
    for (size_t x = 0; x < w; ++x) {
      uint32_t px;
      std::memcpy(&px, row + 4 * x, 4);
      px &= 0xFFFFFF;
      if (px != prev) {
        uint32_t s = slotOf(px);
        while (keys[s] != px && keys[s] != emptyKey)
          s = (s + 1) & ((1u << tableBits) - 1);
        if (keys[s] == emptyKey) {
          if (n == max) return 0;
          keys[s] = px;
          slotIndex[s] = static_cast<uint8_t>(n);
          palette[static_cast<size_t>(n)] = px;
          ++n;
        }
        prev = px;
        prevIndex = slotIndex[s];
      }
      *out++ = prevIndex;
    }
  }
  return n;
}

void LosslessEncoder::Impl::pack(int w, int h, int bits) {
  const size_t rowBytes = (static_cast<size_t>(w) * static_cast<size_t>(bits) + 7) / 8;
  packed.assign(rowBytes * static_cast<size_t>(h), 0);
  const int perByte = 8 / bits;
  for (int y = 0; y < h; ++y) {
    const uint8_t* in = indices.data() + static_cast<size_t>(y) * static_cast<size_t>(w);
    uint8_t* out = packed.data() + static_cast<size_t>(y) * rowBytes;
    int x = 0;
    // Whole bytes first, then the row's tail, left-aligned.
    for (; x + perByte <= w; x += perByte) {
      unsigned v = 0;
      for (int k = 0; k < perByte; ++k)
        v = (v << bits) | in[x + k];
      *out++ = static_cast<uint8_t>(v);
    }
    if (x < w) {
      unsigned v = 0;
      int k = 0;
      for (; x < w; ++x, ++k)
        v = (v << bits) | in[x];
      *out = static_cast<uint8_t>(v << (bits * (perByte - k)));
    }
  }
}

LosslessEncoder::LosslessEncoder() : impl_(std::make_unique<Impl>()) {}
LosslessEncoder::~LosslessEncoder() = default;

base::Result<TileKind> LosslessEncoder::Encode(const Picture& pic, std::vector<uint8_t>& out,
                                               int maxColours) {
  Impl& d = *impl_;
  if (pic.W <= 0 || pic.H <= 0 || !pic.Src || pic.Stride < 4 * static_cast<size_t>(pic.W))
    return base::Fail(
        base::Errorf("lossless: bad picture {}x{}, stride {}", pic.W, pic.H, pic.Stride));
  const int n = d.index(pic, std::clamp(maxColours, 1, 256));
  if (n == 0) return TileKind::Jpeg;

  const size_t start = out.size();
  if (n == 1) {
    const uint32_t c = d.palette[0];
    out.insert(out.end(), {static_cast<uint8_t>(c >> 16), static_cast<uint8_t>(c >> 8),
                           static_cast<uint8_t>(c)});
    return TileKind::Fill;
  }

  const int bits = n <= 2 ? 1 : n <= 4 ? 2 : n <= 16 ? 4 : 8;
  const uint8_t* rows = d.indices.data();
  size_t rowsLen = d.indices.size();
  if (bits < 8) {
    d.pack(pic.W, pic.H, bits);
    rows = d.packed.data();
    rowsLen = d.packed.size();
  }

  if (rowsLen > UINT_MAX / 2)
    return base::Fail(base::Errorf("lossless: {}x{} is too large for one stream", pic.W, pic.H));
  if (!d.zReady) {
    if (deflateInit2(&d.z, deflateLevel, Z_DEFLATED, deflateWindowBits, deflateMemLevel,
                     Z_DEFAULT_STRATEGY) != Z_OK)
      return base::Fail(base::Error("lossless: deflateInit2 failed"));
    d.zReady = true;
  } else if (deflateReset(&d.z) != Z_OK) {
    return base::Fail(base::Error("lossless: deflateReset failed"));
  }

  const size_t head = 1 + 3 * static_cast<size_t>(n);
  const uLong bound = deflateBound(&d.z, static_cast<uLong>(rowsLen));
  out.resize(start + head + bound);
  uint8_t* p = out.data() + start;
  *p++ = static_cast<uint8_t>(n - 1);
  for (int i = 0; i < n; ++i) {
    const uint32_t c = d.palette[static_cast<size_t>(i)];
    *p++ = static_cast<uint8_t>(c >> 16);
    *p++ = static_cast<uint8_t>(c >> 8);
    *p++ = static_cast<uint8_t>(c);
  }
  d.z.next_in = const_cast<Bytef*>(rows);
  d.z.avail_in = static_cast<uInt>(rowsLen);
  d.z.next_out = p;
  d.z.avail_out = static_cast<uInt>(bound);
  const int rc = deflate(&d.z, Z_FINISH);
  if (rc != Z_STREAM_END) {
    out.resize(start);
    return base::Fail(base::Errorf("lossless: deflate: {}", d.z.msg ? d.z.msg : "no end"));
  }
  out.resize(start + head + (bound - d.z.avail_out));
  return TileKind::Palette;
}

}  // namespace encode
