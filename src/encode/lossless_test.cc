/*
 * Checks the encoder by undoing its work: pictures with a known number of colours are encoded, and
 * the result is unpacked by separate code and compared pixel by pixel with what was painted. Pic
 * paints the pixels and keeps the expected colours beside them. The first test reads palette and
 * indices back through inflateExactly and zlib, so a change to the body layout must be made here
 * too. Its cases share one encoder, which brings out state left over from an earlier tile. The
 * second test feeds in unusable pictures and expects an error with the output buffer unchanged.
 */
#include "encode/lossless.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

namespace encode {
namespace {

// 0xRRGGBB of the i-th colour of a test picture: all distinct for i < 2^24.
uint32_t colourOf(int i) {
  return (static_cast<uint32_t>(i) * 0x9E3779B1u) >> 8;
}

// BGRX pixels with exactly `colours` colours, every one appearing, rows
// `pad` pixels wider than the picture, the fourth byte of each pixel (and
// the padding) noise.
struct Pic {
  int W, H;
  size_t Stride;
  std::vector<uint8_t> Pix;
  std::vector<uint32_t> Want;  // 0xRRGGBB of each pixel, row after row

  Pic(int w, int h, int colours, int pad) : W(w), H(h), Stride(4 * static_cast<size_t>(w + pad)) {
    Pix.resize(Stride * static_cast<size_t>(h));
    uint32_t r = 12345;
    // The comma steps the generator first and then returns its upper 24 bits; the low bits of a
    // generator modulo 2^32 repeat after short periods.
    auto rnd = [&] { return r = r * 1664525u + 1013904223u, r >> 8; };
    // Noise goes everywhere first. The pixel loop overwrites three bytes of each pixel, so the
    // fourth byte and the padding stay noisy, and an encoder that read them would count extra
    // colours.
    for (auto& b : Pix)
      b = static_cast<uint8_t>(rnd());
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const int i = y * w + x;
        // The first pixels bring in every colour; the rest repeat the pixel
        // before them three times in four, as text's runs do.
        uint32_t keep;
        // Needs 1 <= colours <= w * h: with more, some colours would never be painted. Pixel 0
        // always lands here, so Want.back() below never meets an empty vector.
        if (i < colours)
          keep = colourOf(i);
        else if (rnd() % 4 != 0)
          keep = Want.back();
        else
          keep = colourOf(static_cast<int>(rnd() % static_cast<uint32_t>(colours)));
        Want.push_back(keep);
        uint8_t* p = &Pix[Stride * static_cast<size_t>(y) + 4 * static_cast<size_t>(x)];
        // Blue comes first: 0x112233 is stored as 33 22 11, which the encoder loads as a
        // little-endian word and masks back to 0x112233.
        p[0] = static_cast<uint8_t>(keep);
        p[1] = static_cast<uint8_t>(keep >> 8);
        p[2] = static_cast<uint8_t>(keep >> 16);
      }
  }
  // The view points into Pix, so the Pic must outlive it.
  Picture View() const { return {.Src = Pix.data(), .Stride = Stride, .W = W, .H = H}; }
};

// Inflates all of z into exactly size bytes, or fails the test.
std::vector<uint8_t> inflateExactly(const uint8_t* z, size_t len, size_t size) {
  // The spare byte lets a stream that is one byte too long finish and show up in total_out; a
  // longer one runs out of room and misses Z_STREAM_END.
  std::vector<uint8_t> out(size + 1);
  z_stream s{};
  EXPECT_EQ(inflateInit(&s), Z_OK);
  s.next_in = const_cast<Bytef*>(z);
  s.avail_in = static_cast<uInt>(len);
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(s.avail_in, 0u) << "bytes after the stream";
  EXPECT_EQ(s.total_out, size);
  inflateEnd(&s);
  // The expectations above don't stop the test, so the result is cut to size even after a failed
  // inflate, and callers can index it.
  out.resize(size);
  return out;
}

TEST(LosslessEncoderTest, EveryPixelComesBackExactly) {
  struct Case {
    const char* name;
    int w, h, colours, pad, maxColours;
    TileKind kind;
    int bits;  // per index, for palettes
  };
  // The colour counts sit on both sides of each change of index width: 2 and 3, 4 and 5, 16 and
  // 17, 256 and 257. Odd widths leave a partly filled last byte: 7 pixels at 2 bits take 14 bits,
  // so 2 bytes with 2 bits spare.
  const Case cases[] = {
      {"solid", 64, 64, 1, 0, 256, TileKind::Fill, 0},
      {"solid one pixel", 1, 1, 1, 0, 256, TileKind::Fill, 0},
      {"two colours", 64, 64, 2, 0, 256, TileKind::Palette, 1},
      {"three colours", 64, 64, 3, 0, 256, TileKind::Palette, 2},
      {"four colours", 64, 64, 4, 0, 256, TileKind::Palette, 2},
      {"five colours", 64, 64, 5, 0, 256, TileKind::Palette, 4},
      {"sixteen colours", 64, 64, 16, 0, 256, TileKind::Palette, 4},
      {"seventeen colours", 64, 64, 17, 0, 256, TileKind::Palette, 8},
      {"256 colours", 64, 64, 256, 0, 256, TileKind::Palette, 8},
      {"257 colours", 64, 64, 257, 0, 256, TileKind::Jpeg, 0},
      {"one column, two colours", 1, 64, 2, 0, 256, TileKind::Palette, 1},
      {"width 7, three colours", 7, 9, 3, 0, 256, TileKind::Palette, 2},
      {"width 63, five colours", 63, 64, 5, 0, 256, TileKind::Palette, 4},
      {"width 63, two colours", 63, 5, 2, 0, 256, TileKind::Palette, 1},
      {"width 7, 17 colours", 7, 9, 17, 0, 256, TileKind::Palette, 8},
      {"stride wider than the row", 33, 20, 3, 5, 256, TileKind::Palette, 2},
      {"stride wider, solid", 30, 20, 1, 3, 256, TileKind::Fill, 0},
      {"one row", 64, 1, 16, 0, 256, TileKind::Palette, 4},
      {"at the cap", 64, 64, 16, 0, 16, TileKind::Palette, 4},
      {"past the cap", 64, 64, 17, 0, 16, TileKind::Jpeg, 0},
      {"cap of one, two colours", 8, 8, 2, 0, 1, TileKind::Jpeg, 0},
      {"large tile", 256, 128, 40, 7, 256, TileKind::Palette, 8},
  };
  // One encoder for all: every tile starts from a clean state.
  LosslessEncoder enc;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Pic pic(c.w, c.h, c.colours, c.pad);
    std::set<uint32_t> distinct(pic.Want.begin(), pic.Want.end());
    // Guards the fixture: were two generated colours equal, the expected kind and bits would be
    // wrong for the case.
    ASSERT_EQ(distinct.size(), static_cast<size_t>(c.colours));

    // The caller's header room stays as it is.
    const std::vector<uint8_t> room(9, 0xAB);
    std::vector<uint8_t> out = room;
    auto kind = enc.Encode(pic.View(), out, c.maxColours);
    ASSERT_TRUE(kind) << kind.error().Message();
    ASSERT_EQ(*kind, c.kind);
    ASSERT_GE(out.size(), room.size());
    EXPECT_TRUE(std::equal(room.begin(), room.end(), out.begin()));
    const uint8_t* body = out.data() + room.size();
    const size_t len = out.size() - room.size();

    switch (c.kind) {
      case TileKind::Jpeg:
        EXPECT_EQ(len, 0u);
        break;
      case TileKind::Fill:
        ASSERT_EQ(len, 3u);
        EXPECT_EQ((uint32_t{body[0]} << 16) | (uint32_t{body[1]} << 8) | body[2], pic.Want[0]);
        break;
      case TileKind::Palette: {
        ASSERT_GE(len, 1u);
        const int n = body[0] + 1;
        ASSERT_EQ(n, c.colours);
        // Strictly more than the head, since a stream must follow; this also keeps len - head from
        // wrapping.
        ASSERT_GT(len, 1 + 3 * static_cast<size_t>(n));
        std::vector<uint32_t> palette;
        for (int i = 0; i < n; ++i) {
          const uint8_t* e = body + 1 + 3 * i;
          palette.push_back((uint32_t{e[0]} << 16) | (uint32_t{e[1]} << 8) | e[2]);
        }
        // A repeated entry would still decode to the right pixels, so it needs its own check.
        EXPECT_EQ(std::set<uint32_t>(palette.begin(), palette.end()).size(), palette.size());
        const size_t rowBytes = (static_cast<size_t>(c.w) * c.bits + 7) / 8;
        const size_t head = 1 + 3 * static_cast<size_t>(n);
        const std::vector<uint8_t> rows =
            inflateExactly(body + head, len - head, rowBytes * static_cast<size_t>(c.h));
        if (rows.size() != rowBytes * static_cast<size_t>(c.h)) break;
        size_t wrong = 0, padding = 0;
        for (int y = 0; y < c.h; ++y) {
          const uint8_t* row = rows.data() + static_cast<size_t>(y) * rowBytes;
          for (int x = 0; x < c.w; ++x) {
            const size_t bit = static_cast<size_t>(x) * c.bits;
            // Widths of 1, 2, 4 and 8 divide a byte, so no index straddles two. At 2 bits, x = 5
            // starts at bit 10: byte 1, shifted right by 8 - 2 - 2 = 4, masked with 3.
            const unsigned idx = (row[bit / 8] >> (8 - c.bits - bit % 8)) & ((1u << c.bits) - 1);
            // The range test comes first, so a bad index counts as wrong instead of reading past
            // the palette.
            wrong +=
                idx >= palette.size() || palette[idx] != pic.Want[static_cast<size_t>(y) * c.w + x];
          }
          // Bits past the last index are zero.
          const size_t used = static_cast<size_t>(c.w) * c.bits;
          // With 14 bits used, 14 % 8 = 6 and the mask is 3, the two lowest bits of the row's last
          // byte.
          if (used % 8 != 0) padding += (row[rowBytes - 1] & ((1u << (8 - used % 8)) - 1)) != 0;
        }
        EXPECT_EQ(wrong, 0u);
        EXPECT_EQ(padding, 0u);
        break;
      }
    }
  }
}

TEST(LosslessEncoderTest, RejectsPicturesItCannotRead) {
  std::vector<uint8_t> pix(64 * 4, 0);
  struct Case {
    const char* name;
    Picture pic;
  };
  // Each picture breaks a single condition, so no other check can reject it in its place: a stride
  // of 12 is short of 4 * 4 = 16 bytes, while the null source has a stride of exactly 16.
  const Case cases[] = {
      {"no width", {.Src = pix.data(), .Stride = 64, .W = 0, .H = 1}},
      {"no height", {.Src = pix.data(), .Stride = 64, .W = 4, .H = 0}},
      {"stride short of a row", {.Src = pix.data(), .Stride = 12, .W = 4, .H = 2}},
      {"no pixels", {.Src = nullptr, .Stride = 16, .W = 4, .H = 2}},
  };
  LosslessEncoder enc;
  for (const auto& c : cases) {
    // Starts non-empty so that both appending and clearing on failure would show.
    std::vector<uint8_t> out{1, 2, 3};
    EXPECT_FALSE(enc.Encode(c.pic, out)) << c.name;
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3})) << c.name;
  }
}

}  // namespace
}  // namespace encode
