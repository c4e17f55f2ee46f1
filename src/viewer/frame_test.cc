#include "viewer/frame.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
// jpeglib.h needs size_t and FILE declared first.
#include <cstdio>

#include <jpeglib.h>
#include <turbojpeg.h>
#include <zlib.h>

#include "encode/lossless.h"
#include "protocol/screen.h"
#include "viewer/testing/jpeg.h"
#include "viewer/testing/picture.h"

namespace viewer {
namespace {

using testing::Picture;
using testing::Rgb;

// A w×h JPEG of one colour (quality 95, 4:4:4, so the colour survives).
std::vector<uint8_t> solidJpeg(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  std::vector<uint8_t> rgb(static_cast<size_t>(w * h * 3));
  for (size_t i = 0; i < rgb.size(); i += 3) {
    rgb[i] = r;
    rgb[i + 1] = g;
    rgb[i + 2] = b;
  }
  return testing::CompressJpeg(rgb.data(), w, h, TJPF_RGB, TJSAMP_444, 95);
}

// A w×h picture of a few colours as TurboJPEG encodes it with flags.
std::vector<uint8_t> tjJpeg(int w, int h, int flags) {
  std::vector<uint8_t> rgb(static_cast<size_t>(w * h * 3));
  for (size_t i = 0; i < rgb.size(); ++i)
    rgb[i] = static_cast<uint8_t>(i * 37 % 251);
  return testing::CompressJpeg(rgb.data(), w, h, TJPF_RGB, TJSAMP_444, 90, flags);
}

// A valid progressive JPEG with a scan script of its own, as long as the
// format allows: the DC of all components in 11 steps of successive
// approximation, then every AC coefficient of every component in a band of
// its own, each in 11 steps. 2,090 scans, each a full pass of the decoder.
std::vector<uint8_t> manyScanJpeg(int w, int h, int* scans) {
  constexpr int steps = 10;  // the most bits a first scan may leave out
  std::vector<jpeg_scan_info> script;
  script.push_back({3, {0, 1, 2, 0}, 0, 0, 0, steps});
  for (int al = steps - 1; al >= 0; --al)
    script.push_back({3, {0, 1, 2, 0}, 0, 0, al + 1, al});
  for (int comp = 0; comp < 3; ++comp) {
    for (int k = 1; k < 64; ++k) {
      script.push_back({1, {comp, 0, 0, 0}, k, k, 0, steps});
      for (int al = steps - 1; al >= 0; --al)
        script.push_back({1, {comp, 0, 0, 0}, k, k, al + 1, al});
    }
  }
  *scans = static_cast<int>(script.size());
  std::vector<uint8_t> rgb(static_cast<size_t>(w * h * 3));
  for (size_t i = 0; i < rgb.size(); ++i)
    rgb[i] = static_cast<uint8_t>(i * 37 % 251);
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  c.scan_info = script.data();
  c.num_scans = *scans;
  jpeg_start_compress(&c, TRUE);
  for (int y = 0; y < h; ++y) {
    JSAMPROW row = rgb.data() + static_cast<size_t>(y) * w * 3;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::vector<uint8_t> jpeg(out, out + size);
  free(out);
  return jpeg;
}

// The offset of the first marker 0xFF code, or the size when there is none.
size_t findMarker(const std::vector<uint8_t>& jpeg, uint8_t code) {
  for (size_t i = 0; i + 1 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == code) return i;
  return jpeg.size();
}

// jpeg with its frame header's marker (SOF0) turned into code.
std::vector<uint8_t> withFrameMarker(std::vector<uint8_t> jpeg, uint8_t code) {
  const size_t at = findMarker(jpeg, 0xC0);
  EXPECT_LT(at, jpeg.size());
  if (at < jpeg.size()) jpeg[at + 1] = code;
  return jpeg;
}

size_t count(const std::vector<uint8_t>& jpeg, uint8_t code) {
  size_t n = 0;
  for (size_t i = 0; i + 1 < jpeg.size(); ++i)
    n += jpeg[i] == 0xFF && jpeg[i + 1] == code;
  return n;
}

struct Pixel {
  int b, g, r, a;
};

Pixel at(const Frame& f, int x, int y) {
  Pixel p{-1, -1, -1, -1};
  f.WithPixels([&](int w, int, const uint8_t* bgra) {
    const uint8_t* q = bgra + (static_cast<size_t>(y) * w + x) * 4;
    p = {q[0], q[1], q[2], q[3]};
  });
  return p;
}

bool near(int a, int b) {
  return std::abs(a - b) <= 3;
}

TEST(FrameTest, ResizeMakesABlackBufferOnlyOnARealChange) {
  Frame f;
  bool called = false;
  f.WithPixels([&](int, int, const uint8_t*) { called = true; });
  EXPECT_FALSE(called);

  f.Resize(1920, 1080);
  size_t nonZero = 0, bytes = 0;
  f.WithPixels([&](int w, int h, const uint8_t* p) {
    bytes = static_cast<size_t>(w) * h * 4;
    for (size_t i = 0; i < bytes; ++i)
      nonZero += p[i] != 0;
  });
  EXPECT_EQ(bytes, 8294400u);
  EXPECT_EQ(nonZero, 0u);
  EXPECT_EQ(f.Gen(), 1u);

  ASSERT_TRUE(f.DrawTile(0, 0, solidJpeg(64, 64, 200, 10, 10)));
  uint64_t gen = f.Gen();
  f.Resize(1920, 1080);  // same size: picture and counter stay
  EXPECT_EQ(f.Gen(), gen);
  EXPECT_TRUE(near(at(f, 5, 5).r, 200));
  f.Resize(0, 5);
  f.Resize(-1, 5);
  EXPECT_EQ(f.Size(), std::make_pair(1920, 1080));
  f.Resize(800, 600);  // another size: blank again
  EXPECT_EQ(f.Gen(), gen + 1);
  EXPECT_EQ(at(f, 5, 5).r, 0);
}

TEST(FrameTest, TilesAreClippedAndOpaque) {
  struct Case {
    const char* name;
    int x, y, tw, th;
    bool decodes;
    int drawnW, drawnH;  // expected drawn area at (x, y)
  };
  const Case cases[] = {
      {"inside", 64, 128, 64, 64, true, 64, 64},
      {"bottom-right corner cut", 1900, 1060, 64, 64, true, 20, 20},
      {"right edge cut", 1880, 0, 64, 64, true, 40, 64},
      {"x at the width", 1920, 0, 64, 64, true, 0, 0},
      {"y past the height", 0, 2000, 64, 64, true, 0, 0},
      {"odd size", 10, 10, 33, 17, true, 33, 17},
  };
  for (const auto& c : cases) {
    Frame f;
    f.Resize(1920, 1080);
    uint64_t before = f.Gen();
    EXPECT_EQ(f.DrawTile(c.x, c.y, solidJpeg(c.tw, c.th, 10, 200, 30)), c.decodes) << c.name;
    if (c.drawnW > 0) {
      EXPECT_EQ(f.Gen(), before + 1) << c.name;
    }
    // Count the pixels that changed, and check each is the colour with alpha 255.
    size_t changed = 0;
    bool allOpaque = true, inArea = true;
    f.WithPixels([&](int w, int h, const uint8_t* p) {
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          const uint8_t* q = p + (static_cast<size_t>(y) * w + x) * 4;
          if (q[0] == 0 && q[1] == 0 && q[2] == 0 && q[3] == 0) continue;
          ++changed;
          allOpaque &= q[3] == 255;
          inArea &= x >= c.x && y >= c.y && x < c.x + c.drawnW && y < c.y + c.drawnH;
        }
      }
    });
    EXPECT_EQ(changed, static_cast<size_t>(c.drawnW * c.drawnH)) << c.name;
    EXPECT_TRUE(allOpaque) << c.name;
    EXPECT_TRUE(inArea) << c.name;
    if (c.drawnW > 0) {
      Pixel p = at(f, c.x, c.y);
      EXPECT_TRUE(near(p.r, 10) && near(p.g, 200) && near(p.b, 30))
          << c.name << " " << p.r << "," << p.g << "," << p.b;
    }
  }
}

TEST(FrameTest, BadOrEarlyTilesDrawNothing) {
  Frame f;
  EXPECT_TRUE(f.DrawTile(0, 0, solidJpeg(8, 8, 1, 2, 3)));  // decodes, but no buffer yet
  EXPECT_EQ(f.Gen(), 0u);
  f.Resize(100, 100);
  EXPECT_FALSE(f.DrawTile(0, 0, {}));
  const uint8_t garbage[] = {0xFF, 0xD8, 0x00, 0x01, 0x02};
  EXPECT_FALSE(f.DrawTile(0, 0, garbage));
  EXPECT_FALSE(f.DrawTile(-1, 0, solidJpeg(8, 8, 1, 2, 3)));
  EXPECT_EQ(f.Gen(), 1u);
}

// Tiles are baseline JPEG: anything else is dropped by its frame header,
// before any decoding, as a bad tile is.
TEST(FrameTest, OnlyBaselineTilesAreDecoded) {
  const std::vector<uint8_t> baseline = tjJpeg(64, 64, 0);
  int scans = 0;
  const std::vector<uint8_t> many = manyScanJpeg(64, 64, &scans);
  ASSERT_GT(scans, 2000);
  ASSERT_EQ(count(many, 0xDA), static_cast<size_t>(scans));
  ASSERT_LT(findMarker(many, 0xC2), many.size());
  const std::vector<uint8_t> progressive = tjJpeg(64, 64, TJFLAG_PROGRESSIVE);
  ASSERT_GT(count(progressive, 0xDA), 1u);
  // Fill bytes may come before any marker.
  std::vector<uint8_t> filled = baseline;
  filled.insert(filled.begin() + static_cast<long>(findMarker(filled, 0xC0)), {0xFF, 0xFF});
  // A scan where the frame header should be.
  std::vector<uint8_t> scanFirst = baseline;
  scanFirst.erase(scanFirst.begin() + static_cast<long>(findMarker(scanFirst, 0xC0)),
                  scanFirst.begin() + static_cast<long>(findMarker(scanFirst, 0xDA)));
  // A segment whose length runs past the end.
  std::vector<uint8_t> runaway = {0xFF, 0xD8, 0xFF, 0xE0, 0x7F, 0xFF, 0x00};
  const struct {
    const char* name;
    std::vector<uint8_t> jpeg;
    bool drawn;
  } cases[] = {
      {"baseline (SOF0)", baseline, true},
      {"extended sequential (SOF1)", withFrameMarker(baseline, 0xC1), true},
      {"fill bytes before the frame header", filled, true},
      {"progressive from TurboJPEG (SOF2)", progressive, false},
      {"progressive with thousands of scans", many, false},
      {"arithmetic coding (SOF9)", withFrameMarker(baseline, 0xC9), false},
      {"lossless (SOF3)", withFrameMarker(baseline, 0xC3), false},
      {"a scan before any frame header", scanFirst, false},
      {"a segment running past the end", runaway, false},
      {"no start of image", std::vector<uint8_t>(baseline.begin() + 2, baseline.end()), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Frame f;
    f.Resize(64, 64);
    EXPECT_EQ(f.DrawTile(0, 0, c.jpeg), c.drawn);
    EXPECT_EQ(f.Gen(), c.drawn ? 2u : 1u);
    EXPECT_EQ(at(f, 10, 10).a, c.drawn ? 255 : 0);
  }
}

// What a broken tile leaves behind in the decoder must not refuse the next one.
TEST(FrameTest, ABrokenTileDoesNotSpoilTheNext) {
  // solidJpeg with its frame header (SOF0: FF C0, length, precision, height,
  // width) rewritten by patch.
  auto withHeader = [](auto patch) {
    std::vector<uint8_t> jpeg = solidJpeg(16, 16, 9, 9, 9);
    for (size_t i = 0; i + 8 < jpeg.size(); ++i) {
      if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
        patch(&jpeg[i + 5]);
        break;
      }
    }
    return jpeg;
  };
  std::vector<uint8_t> junk = {0xFF, 0xD8, 0xFF};
  for (int i = 0; i < 4000; ++i)
    junk.push_back(static_cast<uint8_t>(i * 7919 % 251));
  const std::vector<uint8_t> good = solidJpeg(16, 16, 30, 160, 60);
  const std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<long>(good.size()) / 3);
  const struct {
    const char* name;
    std::vector<uint8_t> jpeg;
  } cases[] = {
      {"no width", withHeader([](uint8_t* hw) { hw[2] = hw[3] = 0; })},
      {"no height", withHeader([](uint8_t* hw) { hw[0] = hw[1] = 0; })},
      {"junk after the start marker", junk},
      {"a PNG", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13}},
      {"cut short", cut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Frame f;
    f.Resize(64, 64);
    (void)f.DrawTile(0, 0, c.jpeg);
    ASSERT_TRUE(f.DrawTile(16, 16, good));
    Pixel p = at(f, 20, 20);
    EXPECT_TRUE(near(p.r, 30) && near(p.g, 160) && near(p.b, 60))
        << p.r << " " << p.g << " " << p.b;
  }
}

TEST(FrameTest, EnormousTileIsDroppedBeforeDecoding) {
  Frame f;
  f.Resize(64, 64);
  std::vector<uint8_t> jpeg = solidJpeg(8, 8, 1, 2, 3);
  // Rewrite the frame header (SOF0: FF C0, length, precision, height, width)
  // to announce 60000 × 60000 pixels.
  bool patched = false;
  for (size_t i = 0; i + 8 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      jpeg[i + 5] = jpeg[i + 7] = 0xEA;
      jpeg[i + 6] = jpeg[i + 8] = 0x60;
      patched = true;
      break;
    }
  }
  ASSERT_TRUE(patched);
  EXPECT_FALSE(f.DrawTile(0, 0, jpeg));
  EXPECT_EQ(f.Gen(), 1u);
}

// ---- Palette tiles and fills

// BGRX pixels with `colours` colours (every one present, in runs as text
// has them) and noise in the fourth byte, which the encoder ignores.
struct Source {
  int W, H;
  std::vector<uint8_t> Pix;

  Source(int w, int h, int colours) : W(w), H(h), Pix(4 * static_cast<size_t>(w) * h) {
    uint32_t r = 777;
    auto rnd = [&] { return r = r * 1664525u + 1013904223u, r >> 8; };
    uint32_t c = 0;
    for (int i = 0; i < w * h; ++i) {
      if (i < colours || rnd() % 4 == 0) {
        const uint32_t k = i < colours ? static_cast<uint32_t>(i) : rnd() % colours;
        c = (k * 0x9E3779B1u) >> 8;
      }
      uint8_t* p = &Pix[4 * static_cast<size_t>(i)];
      p[0] = static_cast<uint8_t>(c), p[1] = static_cast<uint8_t>(c >> 8);
      p[2] = static_cast<uint8_t>(c >> 16), p[3] = static_cast<uint8_t>(rnd());
    }
  }
  encode::Picture View() const {
    return {.Src = Pix.data(), .Stride = 4 * static_cast<size_t>(W), .W = W, .H = H};
  }
};

// The sharing side's body for src: its kind and the bytes after the header.
std::pair<encode::TileKind, std::vector<uint8_t>> encodeBody(const Source& src) {
  encode::LosslessEncoder enc;
  std::vector<uint8_t> body;
  auto kind = enc.Encode(src.View(), body);
  EXPECT_TRUE(kind);
  return {kind.value_or(encode::TileKind::Jpeg), body};
}

// A palette body made by hand: palette entries (0xRRGGBB) and the rows,
// deflated as they are.
std::vector<uint8_t> handBody(const std::vector<uint32_t>& palette,
                              const std::vector<uint8_t>& rows) {
  std::vector<uint8_t> body{static_cast<uint8_t>(palette.size() - 1)};
  for (uint32_t c : palette)
    body.insert(body.end(), {static_cast<uint8_t>(c >> 16), static_cast<uint8_t>(c >> 8),
                             static_cast<uint8_t>(c)});
  uLongf len = compressBound(static_cast<uLong>(rows.size()));
  std::vector<uint8_t> z(len);
  EXPECT_EQ(compress2(z.data(), &len, rows.data(), static_cast<uLong>(rows.size()), 9), Z_OK);
  body.insert(body.end(), z.begin(), z.begin() + static_cast<long>(len));
  return body;
}

// Pixels of f that differ from what src drawn at (x, y) and cut at the
// frame's edges should give (the colour, alpha 255), and pixels outside
// that area that are not the black the frame starts with.
struct Diff {
  size_t Wrong = 0, Stray = 0;
};
Diff compare(const Frame& f, int x, int y, const Source* src) {
  Diff d;
  f.WithPixels([&](int w, int h, const uint8_t* p) {
    for (int py = 0; py < h; ++py)
      for (int px = 0; px < w; ++px) {
        const uint8_t* q = p + (static_cast<size_t>(py) * w + px) * 4;
        const bool inside = src && px >= x && py >= y && px < x + src->W && py < y + src->H;
        if (!inside) {
          d.Stray += q[0] || q[1] || q[2] || q[3];
          continue;
        }
        const uint8_t* s = &src->Pix[4 * (static_cast<size_t>(py - y) * src->W + (px - x))];
        d.Wrong += q[0] != s[0] || q[1] != s[1] || q[2] != s[2] || q[3] != 255;
      }
  });
  return d;
}

TEST(FramePaletteTest, LosslessTilesDrawExactly) {
  struct Case {
    const char* name;
    int x, y, w, h, colours;
  };
  // On a 200x100 frame.
  const Case cases[] = {
      {"two colours", 0, 0, 64, 64, 2},
      {"three colours", 64, 0, 64, 64, 3},
      {"five colours", 10, 20, 64, 64, 5},
      {"sixteen colours", 0, 0, 64, 64, 16},
      {"seventeen colours", 128, 36, 64, 64, 17},
      {"256 colours", 0, 0, 64, 64, 256},
      {"width 1", 5, 5, 1, 64, 2},
      {"width 7", 5, 5, 7, 9, 3},
      {"width 63", 1, 2, 63, 17, 5},
      {"cut at the right edge", 170, 0, 64, 64, 4},
      {"cut at the bottom edge", 0, 70, 64, 64, 17},
      {"cut at the corner", 199, 99, 64, 64, 2},
      {"one colour (a fill)", 30, 30, 64, 64, 1},
      {"one colour cut at the corner", 150, 60, 64, 64, 1},
  };
  TileDecoder dec;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Source src(c.w, c.h, c.colours);
    auto [kind, body] = encodeBody(src);
    ASSERT_EQ(kind, c.colours == 1 ? encode::TileKind::Fill : encode::TileKind::Palette);
    // Both ways in: the frame's own decoder and the caller's.
    for (bool own : {true, false}) {
      Frame f;
      f.Resize(200, 100);
      if (kind == encode::TileKind::Fill) {
        ASSERT_EQ(body.size(), 3u);
        f.Fill(c.x, c.y, c.w, c.h, body[0], body[1], body[2]);
      } else {
        ASSERT_TRUE(own ? f.DrawPalette(c.x, c.y, c.w, c.h, body)
                        : f.DrawPalette(c.x, c.y, c.w, c.h, body, dec));
      }
      EXPECT_EQ(f.Gen(), 2u);
      const Diff d = compare(f, c.x, c.y, &src);
      EXPECT_EQ(d.Wrong, 0u);
      EXPECT_EQ(d.Stray, 0u);
    }
  }
}

// Each bad body is dropped with nothing drawn, and leaves the decoder able
// to draw the next good one.
TEST(FramePaletteTest, MalformedBodiesDrawNothing) {
  const Source good(16, 16, 3);
  const std::vector<uint8_t> valid = encodeBody(good).second;
  ASSERT_EQ(valid[0], 2);  // three colours, two bits an index, 4 bytes a row
  const std::vector<uint32_t> three = {0x102030, 0x405060, 0x708090};
  std::vector<uint8_t> withIndex3(64, 0);
  withIndex3[37] = 0x0C;  // row 9, the seventh index
  std::vector<uint32_t> twenty(20, 0x123456);
  std::vector<uint8_t> withIndex20(256, 19);
  withIndex20[200] = 20;
  std::vector<uint8_t> corrupt = valid;
  corrupt[corrupt.size() - 8] ^= 0x5A;
  const struct {
    const char* name;
    int w, h;
    std::vector<uint8_t> body;
  } cases[] = {
      {"empty body", 16, 16, {}},
      {"palette size only", 16, 16, {2}},
      {"short palette", 16, 16, std::vector<uint8_t>(valid.begin(), valid.begin() + 7)},
      {"stream cut short", 16, 16, std::vector<uint8_t>(valid.begin(), valid.end() - 5)},
      {"bytes after the stream's end", 16, 16,
       [&] {
         auto b = valid;
         b.push_back(0);
         return b;
       }()},
      {"corrupt stream", 16, 16, corrupt},
      {"too few rows", 16, 16, handBody(three, std::vector<uint8_t>(60, 0))},
      {"too many rows", 16, 16, handBody(three, std::vector<uint8_t>(68, 0))},
      {"index past the palette, 2 bits", 16, 16, handBody(three, withIndex3)},
      {"index past the palette, 8 bits", 16, 16, handBody(twenty, withIndex20)},
      {"zlib bomb", 16, 16, handBody(three, std::vector<uint8_t>(size_t{16} << 20, 0))},
      {"no width", 0, 16, valid},
      {"no height", 16, 0, valid},
      {"over the pixel cap", 4096, 2048, valid},
  };
  TileDecoder dec;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Frame f;
    f.Resize(64, 64);
    EXPECT_FALSE(f.DrawPalette(0, 0, c.w, c.h, c.body, dec));
    EXPECT_FALSE(f.DrawPalette(0, 0, c.w, c.h, c.body));
    EXPECT_EQ(f.Gen(), 1u);
    EXPECT_EQ(compare(f, 0, 0, nullptr).Stray, 0u);

    ASSERT_TRUE(f.DrawPalette(8, 8, 16, 16, valid, dec));
    const Diff d = compare(f, 8, 8, &good);
    EXPECT_EQ(d.Wrong + d.Stray, 0u);
  }
}

TEST(FramePaletteTest, EarlyOrOutsideTilesDrawNothing) {
  const Source src(16, 16, 2);
  const std::vector<uint8_t> body = encodeBody(src).second;
  const std::vector<uint8_t> cut(body.begin(), body.end() - 1);

  Frame f;
  EXPECT_TRUE(f.DrawPalette(0, 0, 16, 16, body));  // well formed, but no picture yet
  EXPECT_FALSE(f.DrawPalette(0, 0, 16, 16, cut));
  f.Fill(0, 0, 16, 16, 1, 2, 3);
  EXPECT_EQ(f.Gen(), 0u);

  f.Resize(64, 64);
  EXPECT_TRUE(f.DrawPalette(64, 0, 16, 16, body));
  EXPECT_TRUE(f.DrawPalette(0, 64, 16, 16, body));
  EXPECT_FALSE(f.DrawPalette(64, 0, 16, 16, cut));
  EXPECT_FALSE(f.DrawPalette(-1, 0, 16, 16, body));
  EXPECT_EQ(f.Gen(), 1u);
  EXPECT_EQ(compare(f, 0, 0, nullptr).Stray, 0u);
}

TEST(FramePaletteTest, FillsAreCutAtTheEdges) {
  struct Case {
    const char* name;
    int x, y, w, h;
    int drawnX, drawnY, drawnW, drawnH;  // the area expected, on a 100x50 frame
  };
  const Case cases[] = {
      {"inside", 10, 10, 20, 5, 10, 10, 20, 5},
      {"cut at the right", 90, 0, 64, 64, 90, 0, 10, 50},
      {"cut at the bottom-right", 99, 49, 64, 64, 99, 49, 1, 1},
      {"from left of the picture", -5, 3, 10, 2, 0, 3, 5, 2},
      {"wider than an int reaches", 2, 2, std::numeric_limits<int>::max(), 1, 2, 2, 98, 1},
      {"at the width", 100, 0, 8, 8, 0, 0, 0, 0},
      {"below the picture", 0, 50, 8, 8, 0, 0, 0, 0},
      {"no width", 5, 5, 0, 8, 0, 0, 0, 0},
      {"negative height", 5, 5, 8, -3, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Frame f;
    f.Resize(100, 50);
    f.Fill(c.x, c.y, c.w, c.h, 10, 20, 30);
    const bool drew = c.drawnW > 0;
    EXPECT_EQ(f.Gen(), drew ? 2u : 1u);
    size_t wrong = 0;
    f.WithPixels([&](int w, int h, const uint8_t* p) {
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const uint8_t* q = p + (static_cast<size_t>(y) * w + x) * 4;
          const bool in =
              x >= c.drawnX && y >= c.drawnY && x < c.drawnX + c.drawnW && y < c.drawnY + c.drawnH;
          const std::array<uint8_t, 4> want =
              in ? std::array<uint8_t, 4>{30, 20, 10, 255} : std::array<uint8_t, 4>{0, 0, 0, 0};
          wrong += !std::equal(want.begin(), want.end(), q);
        }
    });
    EXPECT_EQ(wrong, 0u);
  }
}

// Draws the grid x grid tiles of side pixels with draw(i, decoder) on
// `threads` threads at once (every other one with a decoder of its own, the
// rest with the frame's) while this thread paints: every paint sees each
// tile whole or not at all (the alpha of its pixels all 0 or all 255), and
// every tile raises Gen once.
void drawSideBySideWhilePainting(Frame& f, int side, int grid, int threads,
                                 const std::function<bool(int, TileDecoder*)>& draw) {
  auto wholeOrAbsent = [&](int w, const uint8_t* p) {
    for (int i = 0; i < grid * grid; ++i) {
      const int x0 = (i % grid) * side, y0 = (i / grid) * side;
      const uint8_t first = p[(static_cast<size_t>(y0) * w + x0) * 4 + 3];
      for (int y = y0; y < y0 + side; ++y)
        for (int x = x0; x < x0 + side; ++x)
          if (p[(static_cast<size_t>(y) * w + x) * 4 + 3] != first) return false;
    }
    return true;
  };
  const uint64_t gen0 = f.Gen();
  std::atomic<int> done{0};
  std::vector<std::thread> drawers;
  for (int t = 0; t < threads; ++t) {
    drawers.emplace_back([&, t] {
      TileDecoder own;
      for (int i = t; i < grid * grid; i += threads)
        EXPECT_TRUE(draw(i, t % 2 == 0 ? &own : nullptr)) << i;
      ++done;
    });
  }
  int paints = 0;
  bool whole = true;
  while (done.load() < threads || paints == 0) {
    f.WithPixels([&](int w, int, const uint8_t* p) { whole &= wholeOrAbsent(w, p); });
    ++paints;
  }
  for (auto& d : drawers)
    d.join();
  EXPECT_TRUE(whole);
  EXPECT_EQ(f.Gen(), gen0 + static_cast<uint64_t>(grid * grid));
}

// Tiles drawn from several threads while the window paints: every paint sees
// each tile whole or not at all, and in the end every tile is there.
// Palette tiles from several threads, with decoders of their own and with
// the frame's, and fills, while the picture is painted: each lands whole and
// exact.
TEST(FramePaletteTest, TilesFromSeveralThreadsWhilePainting) {
  constexpr int side = 64, grid = 4, threads = 4;
  Frame f;
  f.Resize(side * grid, side * grid);
  std::vector<Source> sources;
  std::vector<std::vector<uint8_t>> bodies;
  for (int i = 0; i < grid * grid; ++i) {
    sources.emplace_back(side, side, i % 3 == 0 ? 1 : 2 + i * 7);
    bodies.push_back(encodeBody(sources.back()).second);
  }
  auto draw = [&](int i, TileDecoder* dec) {
    const int x = (i % grid) * side, y = (i / grid) * side;
    const auto& b = bodies[static_cast<size_t>(i)];
    if (b.size() == 3) {
      f.Fill(x, y, side, side, b[0], b[1], b[2]);
      return true;
    }
    return dec ? f.DrawPalette(x, y, side, side, b, *dec) : f.DrawPalette(x, y, side, side, b);
  };
  drawSideBySideWhilePainting(f, side, grid, threads, draw);
  // Inside each tile's area, exactly its source (pixels outside it are other tiles).
  for (int i = 0; i < grid * grid; ++i)
    EXPECT_EQ(
        compare(f, (i % grid) * side, (i / grid) * side, &sources[static_cast<size_t>(i)]).Wrong,
        0u)
        << i;
}

TEST(FrameTest, TilesFromSeveralThreadsWhilePainting) {
  constexpr int side = 64, grid = 4;
  Frame f;
  f.Resize(side * grid, side * grid);
  auto colour = [](int i) {
    return std::array<uint8_t, 3>{static_cast<uint8_t>(40 + i * 12),
                                  static_cast<uint8_t>(200 - i * 10), static_cast<uint8_t>(i * 15)};
  };
  std::vector<std::vector<uint8_t>> tiles;
  for (int i = 0; i < grid * grid; ++i) {
    auto [r, g, b] = colour(i);
    tiles.push_back(solidJpeg(side, side, r, g, b));
  }
  drawSideBySideWhilePainting(f, side, grid, 4, [&](int i, TileDecoder*) {
    return f.DrawTile((i % grid) * side, (i / grid) * side, tiles[static_cast<size_t>(i)]);
  });
  for (int i = 0; i < grid * grid; ++i) {
    auto [r, g, b] = colour(i);
    Pixel p = at(f, (i % grid) * side + side / 2, (i / grid) * side + side / 2);
    EXPECT_TRUE(near(p.r, r) && near(p.g, g) && near(p.b, b) && p.a == 255) << i;
  }
}

// The picture a frame holds, read back.
Picture picture(const Frame& f) {
  Picture p;
  f.WithPixels([&](int w, int h, const uint8_t* bgra) {
    p.W = w;
    p.H = h;
    p.BGRA.assign(bgra, bgra + static_cast<size_t>(w) * h * 4);
  });
  return p;
}

// A copy moves pixels as memmove would, whichever way the rectangles overlap,
// and keeps to the picture: each destination pixel whose source and itself
// are both inside takes the source's old value, and nothing else changes.
// Positions and sizes as large as the wire carries, or as an int holds,
// neither wrap nor reach outside the buffer.
TEST(FrameTest, CopyMovesAsMemmoveWithinThePicture) {
  constexpr int W = 40, H = 30;
  constexpr int big = 65535, most = std::numeric_limits<int>::max();
  const struct {
    const char* name;
    int sx, sy, w, h, dx, dy;
    bool moves;
  } cases[] = {
      {"down, overlapping", 0, 0, W, 20, 0, 5, true},
      {"up, overlapping", 0, 5, W, 25, 0, 0, true},
      {"right, overlapping", 0, 0, 30, H, 7, 0, true},
      {"left, overlapping", 7, 0, 33, H, 0, 0, true},
      {"down and right by one", 0, 0, W, H, 1, 1, true},
      {"up and left by one", 1, 1, W, H, 0, 0, true},
      {"apart", 2, 3, 10, 8, 25, 18, true},
      {"source partly outside", 30, 25, 20, 20, 0, 0, true},
      {"destination partly outside", 0, 0, 20, 20, 30, 25, true},
      {"both partly outside", 35, 0, 20, 40, 10, 20, true},
      {"source before the picture", -5, -3, 20, 20, 0, 0, true},
      {"destination before the picture", 4, 4, 20, 20, -6, -2, true},
      {"source entirely outside", W, 0, 10, 10, 0, 0, false},
      {"destination entirely outside", 0, 0, 10, 10, 0, H, false},
      {"source and destination apart by more than the picture", -W, 0, W, H, 0, 0, false},
      {"zero width", 0, 0, 0, 10, 5, 5, false},
      {"zero height", 0, 0, 10, 0, 5, 5, false},
      {"negative size", 10, 10, -5, -5, 0, 0, false},
      {"onto itself", 3, 3, 20, 20, 3, 3, false},
      {"the largest size, one row down", 0, 0, big, big, 0, 1, true},
      {"the largest size, one column left", 1, 0, big, big, 0, 0, true},
      {"the largest source position", big, big, big, big, 0, 0, false},
      {"the largest destination position", 0, 0, big, big, big, big, false},
      {"int limits", most, most, most, most, 0, 0, false},
      {"int limits, size only", 0, 0, most, most, 2, 0, true},
      {"int limits, source before the picture", -most, 0, most, most, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Frame f;
    f.Copy(c.sx, c.sy, c.w, c.h, c.dx, c.dy);  // no picture yet: nothing
    EXPECT_EQ(f.Gen(), 0u);
    f.Resize(W, H);
    // Every pixel different from its neighbours.
    ASSERT_TRUE(f.DrawTile(0, 0, tjJpeg(W, H, 0)));
    Picture want = picture(f);
    const uint64_t gen = f.Gen();
    f.Copy(c.sx, c.sy, c.w, c.h, c.dx, c.dy);
    want.Copy(c.sx, c.sy, c.w, c.h, c.dx, c.dy);
    EXPECT_TRUE(picture(f).BGRA == want.BGRA);
    EXPECT_EQ(f.Gen(), c.moves ? gen + 1 : gen);
  }
}

// A w×h one-component (grey) JPEG of one level.
std::vector<uint8_t> greyJpeg(int w, int h, uint8_t level) {
  std::vector<uint8_t> pix(static_cast<size_t>(w) * h, level);
  return testing::CompressJpeg(pix.data(), w, h, TJPF_GRAY, TJSAMP_GRAY, 90);
}

// Counts what a TileDrawer reports.
struct Drawn {
  std::atomic<int> good{0}, bad{0};
  TileDrawer::DrawnFn Fn() {
    return [this](bool ok) { ++(ok ? good : bad); };
  }
};

// Tiles posted between two Waits are drawn on several threads, each with its
// decoder: when Wait returns every one of them is in the picture, a broken
// tile among them costs only itself, and grey (one-component) tiles come out
// as opaque grey.
TEST(TileDrawerTest, EveryTileIsDrawnWhenWaitReturns) {
  constexpr int side = 64, grid = 8;
  Frame f;
  f.Resize(side * grid, side * grid);
  Drawn drawn;
  TileDrawer drawer(f, drawn.Fn());
  ASSERT_GE(TileDrawer::DefaultThreads(), 2);
  ASSERT_LE(TileDrawer::DefaultThreads(), 4);

  std::vector<uint8_t> good = solidJpeg(side, side, 1, 2, 3);
  const std::vector<std::vector<uint8_t>> broken = {
      std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(good.size()) - 40),
      {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x02, 0x55, 0x55},
      tjJpeg(side, side, TJFLAG_PROGRESSIVE),
  };
  // Cell i: a colour, or a grey level on every third cell; a broken tile
  // over a neighbour every fifth.
  auto expected = [](int i, int round) -> Pixel {
    const int v = (i * 29 + round * 71) % 200 + 30;
    if (i % 3 == 0) return {v, v, v, 255};
    return {(v * 3) % 200 + 30, (v * 7) % 200 + 30, v, 255};
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Each round in a picture of its own size: a size change between two
    // rounds blanks what was drawn before it.
    f.Resize(side * grid + 512, side * grid - round);
    int bad = 0;
    for (int i = 0; i < grid * grid; ++i) {
      const Pixel p = expected(i, round);
      auto jpeg = i % 3 == 0 ? greyJpeg(side, side, static_cast<uint8_t>(p.r))
                             : solidJpeg(side, side, static_cast<uint8_t>(p.r),
                                         static_cast<uint8_t>(p.g), static_cast<uint8_t>(p.b));
      ASSERT_TRUE(drawer.Post(
          protocol::EncodeTile((i % grid) * side, (i / grid) * side, side, side, jpeg)));
      if (i % 5 == 0) {
        ASSERT_TRUE(
            drawer.Post(protocol::EncodeTile(((i + 1) % grid) * side, ((i + 1) / grid) * side, side,
                                             side, broken[static_cast<size_t>(i / 5) % 3])));
        ++bad;
      }
    }
    ASSERT_TRUE(drawer.Post({protocol::MsgTile, 0, 0}));  // a message too short for a tile
    ++bad;
    // Last, one that takes a while, right of the grid.
    const auto level = static_cast<uint8_t>(100 + round);
    ASSERT_TRUE(
        drawer.Post(protocol::EncodeTile(side * grid, 0, 1024, 1024, greyJpeg(1024, 1024, level))));
    ASSERT_TRUE(drawer.Wait());
    EXPECT_EQ(drawn.good.load(), (round + 1) * (grid * grid + 1));
    const Pixel right = at(f, side * grid + 500, side * grid - 3);
    EXPECT_TRUE(near(right.r, level) && near(right.g, level) && near(right.b, level) &&
                right.a == 255);
    EXPECT_EQ(drawn.bad.load(), (round + 1) * bad);
    for (int i = 0; i < grid * grid; ++i) {
      const Pixel want = expected(i, round);
      for (auto [dx, dy] : {std::pair{0, 0}, {side / 2, side / 2}, {side - 1, side - 3}}) {
        const Pixel p = at(f, (i % grid) * side + dx, (i / grid) * side + dy);
        EXPECT_TRUE(near(p.r, want.r) && near(p.g, want.g) && near(p.b, want.b) && p.a == 255)
            << "cell " << i << ": " << p.r << "," << p.g << "," << p.b << "," << p.a;
      }
    }
  }
}

// Each kind of tile message is drawn its own way, and reported with its kind:
// palette and fill tiles land exactly, cut at the edges; malformed ones, and
// messages that are no tile, draw nothing and are reported as not drawn.
TEST(TileDrawerTest, DrawsEveryKindOfTile) {
  constexpr int W = 128, H = 64;
  Frame f;
  f.Resize(W, H);
  std::mutex mu;
  std::multiset<std::pair<int, bool>> reports;  // under mu
  TileDrawer drawer(f, [&](uint8_t kind, bool drawn) {
    std::lock_guard lock(mu);
    reports.emplace(kind, drawn);
  });
  using Msg = std::vector<uint8_t>;
  auto msg = [](auto a) { return Msg(a.begin(), a.end()); };
  const Msg fill = msg(protocol::EncodeFill(0, 32, 64, 40, 10, 20, 30));
  const std::vector<Rgb> text = testing::Pattern(40, 20, 2, 1);
  const std::vector<Rgb> shades = testing::Pattern(33, 17, 200, 2);
  const std::vector<Rgb> four = testing::Pattern(24, 9, 4, 3);
  const std::vector<Rgb> sixteen = testing::Pattern(23, 7, 16, 4);
  Picture want;
  want.Resize(W, H);
  want.Fill(0, 32, 64, 40, {10, 20, 30});
  want.Put(0, 0, 40, 20, text);
  want.Put(100, 50, 33, 17, shades);
  want.Put(40, 0, 24, 9, four);
  want.Put(40, 10, 23, 7, sixteen);
  // Tiles of one batch may draw in any order: none overlaps another.
  const struct {
    const char* name;
    Msg msg;
    uint8_t kind;
    bool drawn;
  } cases[] = {
      {"fill cut at the bottom", fill, protocol::MsgFill, true},
      {"two colours", testing::PaletteMessage(0, 0, 40, 20, testing::PaletteBody(40, 20, text)),
       protocol::MsgPalette, true},
      {"four colours", testing::PaletteMessage(40, 0, 24, 9, testing::PaletteBody(24, 9, four)),
       protocol::MsgPalette, true},
      {"sixteen colours",
       testing::PaletteMessage(40, 10, 23, 7, testing::PaletteBody(23, 7, sixteen)),
       protocol::MsgPalette, true},
      {"200 colours cut at the corner",
       testing::PaletteMessage(100, 50, 33, 17, testing::PaletteBody(33, 17, shades)),
       protocol::MsgPalette, true},
      {"JPEG", protocol::EncodeTile(64, 0, 16, 16, solidJpeg(16, 16, 200, 100, 50)),
       protocol::MsgTile, true},
      {"fill one byte short", Msg(fill.begin(), fill.end() - 1), protocol::MsgFill, false},
      {"palette without a body", testing::PaletteMessage(64, 16, 8, 8, {}), protocol::MsgPalette,
       false},
      {"copy", msg(protocol::EncodeCopy(0, 0, 8, 8, 64, 16)), protocol::MsgCopy, false},
      {"empty", {}, 0, false},
  };
  std::multiset<std::pair<int, bool>> expected;
  for (const auto& c : cases) {
    ASSERT_TRUE(drawer.Post(c.msg)) << c.name;
    expected.emplace(c.kind, c.drawn);
  }
  ASSERT_TRUE(drawer.Wait());
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(reports, expected);
  }
  // The JPEG is near its colour; every other pixel exactly as the model has it.
  Picture got = picture(f);
  for (int y = 0; y < 16; ++y) {
    for (int x = 64; x < 80; ++x) {
      const Pixel p = at(f, x, y);
      EXPECT_TRUE(near(p.r, 200) && near(p.g, 100) && near(p.b, 50) && p.a == 255) << x << "," << y;
      std::copy_n(got.At(x, y), 4, want.At(x, y));
    }
  }
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      const uint8_t* g = got.At(x, y);
      const uint8_t* w = want.At(x, y);
      ASSERT_TRUE(std::equal(g, g + 4, w))
          << "at " << x << "," << y << ": bgra " << int{g[0]} << "," << int{g[1]} << ","
          << int{g[2]} << "," << int{g[3]} << ", want " << int{w[0]} << "," << int{w[1]} << ","
          << int{w[2]} << "," << int{w[3]};
    }
  }
}

// Stop with a long queue: the queued tiles are dropped undecoded, a Wait in
// progress gives up, and once Stop has returned the drawer draws nothing and
// reports nothing, up to and past its destruction.
TEST(TileDrawerTest, StopDropsTheQueueAndJoins) {
  Frame f;
  f.Resize(256, 256);
  Drawn drawn;
  auto drawer = std::make_unique<TileDrawer>(f, drawn.Fn(), 2);
  // As large as a tile may be; cut short after the scan header it still
  // decodes in full (the missing data reads as zeros) before it fails.
  std::vector<uint8_t> slow = greyJpeg(2048, 2048, 90);
  const size_t scan = findMarker(slow, 0xDA);
  ASSERT_LT(scan + 100, slow.size());
  slow.resize(scan + 80);
  const std::vector<uint8_t> first = solidJpeg(64, 64, 200, 40, 40);
  const std::vector<uint8_t> last = solidJpeg(64, 64, 40, 200, 40);
  ASSERT_TRUE(drawer->Post(protocol::EncodeTile(0, 0, 64, 64, first)));
  constexpr int slowCount = 200;
  for (int i = 0; i < slowCount; ++i)
    ASSERT_TRUE(drawer->Post(protocol::EncodeTile(0, 128, 2048, 2048, slow)));
  ASSERT_TRUE(drawer->Post(protocol::EncodeTile(64, 0, 64, 64, last)));

  std::atomic<int> waited{-1};
  std::thread waiter([&] { waited = drawer->Wait() ? 1 : 0; });
  while (drawn.good.load() == 0)
    std::this_thread::yield();
  drawer->Stop();
  waiter.join();
  EXPECT_EQ(waited.load(), 0);
  const int good = drawn.good.load(), bad = drawn.bad.load();
  const uint64_t gen = f.Gen();
  EXPECT_EQ(good, 1);
  EXPECT_LT(bad, slowCount);
  EXPECT_EQ(at(f, 64 + 32, 32).a, 0);  // the last tile was dropped
  EXPECT_FALSE(drawer->Post(protocol::EncodeTile(64, 0, 64, 64, last)));
  EXPECT_FALSE(drawer->Wait());
  drawer->Stop();

  drawer.reset();
  EXPECT_EQ(drawn.good.load(), good);
  EXPECT_EQ(drawn.bad.load(), bad);
  EXPECT_EQ(f.Gen(), gen);
}

}  // namespace
}  // namespace viewer
