#include "encode/tiler.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <zlib.h>

#include "encode/scroll.h"

namespace encode {
namespace {

using ::testing::HasSubstr;

// A BGRX frame the tests own and change.
struct Frame {
  int W, H;
  std::vector<uint8_t> Pix;

  Frame(int w, int h) : W(w), H(h), Pix(4 * static_cast<size_t>(w) * h) {}
  Image View() const { return Image{.Pix = Pix, .W = W, .H = H}; }
  uint8_t* At(int x, int y) { return &Pix[4 * (static_cast<size_t>(y) * W + x)]; }

  void Fill(uint8_t b, uint8_t g, uint8_t r) {
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x)
        Set(x, y, b, g, r);
  }
  // Smooth gradients with a few hard edges: what a desktop mostly is, and
  // something JPEG reproduces closely.
  void Desktop() {
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        const bool bar = (y / 40) % 5 == 0;
        Set(x, y, bar ? 200 : static_cast<uint8_t>(x * 255 / W),
            bar ? 120 : static_cast<uint8_t>(y * 255 / H),
            bar ? 40 : static_cast<uint8_t>((x + y) * 255 / (W + H)));
      }
  }
  void Set(int x, int y, uint8_t b, uint8_t g, uint8_t r) {
    uint8_t* p = At(x, y);
    p[0] = b, p[1] = g, p[2] = r, p[3] = 0;
  }
};

std::set<std::pair<int, int>> corners(const std::vector<Tile>& tiles) {
  std::set<std::pair<int, int>> out;
  for (const Tile& t : tiles)
    out.emplace(t.X, t.Y);
  return out;
}

TEST(Tiler, Defaults) {
  Tiler t(0, -3);
  EXPECT_EQ(t.Size(), 64);
  EXPECT_EQ(t.Quality(), 70);
  EXPECT_GE(t.Workers(), 1);
  t.SetQuality(35);
  EXPECT_EQ(t.Quality(), 35);
}

// The first pass lays the grid, reports a resize and sends every cell, even
// cells whose content equals another's; an identical frame then sends nothing.
TEST(Tiler, FirstPassGridThenNothing) {
  Frame f(1000, 700);
  f.Fill(10, 20, 30);
  Tiler t(64, 70, {.Workers = 3});

  Changes first = t.Changed(f.View());
  ASSERT_TRUE(first.Encoded) << first.Encoded.error().Message();
  EXPECT_TRUE(first.Resized);
  ASSERT_EQ(first.Tiles.size(), 16u * 11u);
  EXPECT_EQ(corners(first.Tiles).size(), first.Tiles.size());
  for (const Tile& tile : first.Tiles) {
    EXPECT_EQ(tile.X % 64, 0);
    EXPECT_EQ(tile.Y % 64, 0);
    EXPECT_EQ(tile.W, tile.X == 960 ? 40 : 64) << tile.X;
    EXPECT_EQ(tile.H, tile.Y == 640 ? 60 : 64) << tile.Y;
  }

  Changes second = t.Changed(f.View());
  ASSERT_TRUE(second.Encoded);
  EXPECT_FALSE(second.Resized);
  EXPECT_TRUE(second.Tiles.empty());
}

// Changing one byte of one pixel sends exactly the tile holding it.
TEST(Tiler, OneChangedPixelOneTile) {
  struct Case {
    int X, Y, Byte;
    int TileX, TileY, TileW, TileH;
  };
  const Case cases[] = {
      {0, 0, 0, 0, 0, 64, 64},          // first tile, blue
      {63, 63, 1, 0, 0, 64, 64},        // last pixel of a tile, green
      {64, 0, 2, 64, 0, 64, 64},        // first pixel of the next column, red
      {999, 699, 0, 960, 640, 40, 60},  // bottom-right corner: cut tile
      {500, 650, 3, 448, 640, 64, 60},  // the unused fourth byte counts too
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "pixel " << c.X << "," << c.Y << " byte " << c.Byte);
    Frame f(1000, 700);
    f.Desktop();
    Tiler t(64, 70, {.Workers = 2});
    ASSERT_EQ(t.Changed(f.View()).Tiles.size(), 176u);

    f.At(c.X, c.Y)[c.Byte] ^= 0x01;
    Changes ch = t.Changed(f.View());
    ASSERT_TRUE(ch.Encoded);
    EXPECT_FALSE(ch.Resized);
    ASSERT_EQ(ch.Tiles.size(), 1u);
    EXPECT_EQ(ch.Tiles[0].X, c.TileX);
    EXPECT_EQ(ch.Tiles[0].Y, c.TileY);
    EXPECT_EQ(ch.Tiles[0].W, c.TileW);
    EXPECT_EQ(ch.Tiles[0].H, c.TileH);
  }
}

// A size change throws every stored hash away; Invalidate does the same on
// request, so a dropped pass is sent again whole.
TEST(Tiler, ResizeAndInvalidateResendEverything) {
  Frame big(300, 200);
  big.Desktop();
  Frame small(200, 130);
  small.Desktop();
  Tiler t(64, 70, {.Workers = 1});
  ASSERT_EQ(t.Changed(big.View()).Tiles.size(), 5u * 4u);

  Changes shrunk = t.Changed(small.View());
  EXPECT_TRUE(shrunk.Resized);
  EXPECT_EQ(shrunk.Tiles.size(), 4u * 3u);

  Changes back = t.Changed(big.View());
  EXPECT_TRUE(back.Resized);
  EXPECT_EQ(back.Tiles.size(), 20u);

  t.Invalidate();
  Changes again = t.Changed(big.View());
  EXPECT_TRUE(again.Resized);
  EXPECT_EQ(again.Tiles.size(), 20u);
  EXPECT_FALSE(t.Changed(big.View()).Resized);
}

// Every tile decodes to an image of its own size that matches the source
// within JPEG's error, and the header room sits zeroed in front of it.
TEST(Tiler, TilesDecodeToTheSource) {
  Frame f(250, 150);
  f.Desktop();
  Tiler t(64, 90, {.HeaderRoom = 9, .Workers = 2});
  Changes ch = t.Changed(f.View());
  ASSERT_TRUE(ch.Encoded);
  ASSERT_EQ(ch.Tiles.size(), 4u * 3u);

  tjhandle dec = tjInitDecompress();
  ASSERT_NE(dec, nullptr);
  for (const Tile& tile : ch.Tiles) {
    SCOPED_TRACE(testing::Message() << "tile " << tile.X << "," << tile.Y);
    ASSERT_EQ(tile.HeaderLen, 9u);
    ASSERT_EQ(tile.Data.size(), tile.HeaderLen + tile.JPEG().size());
    EXPECT_TRUE(
        std::all_of(tile.Data.begin(), tile.Data.begin() + 9, [](uint8_t b) { return b == 0; }));
    std::span<const uint8_t> jpeg = tile.JPEG();
    ASSERT_GE(jpeg.size(), 4u);
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF);
    EXPECT_EQ(jpeg[jpeg.size() - 1], 0xD9);
    EXPECT_FALSE(jpeg[2] == 0xFF && jpeg[3] == 0xE0) << "JFIF block";

    int w = 0, h = 0, sub = 0, space = 0;
    ASSERT_EQ(tjDecompressHeader3(dec, jpeg.data(), jpeg.size(), &w, &h, &sub, &space), 0);
    EXPECT_EQ(w, tile.W);
    EXPECT_EQ(h, tile.H);
    std::vector<uint8_t> got(4 * static_cast<size_t>(w) * h);
    ASSERT_EQ(tjDecompress2(dec, jpeg.data(), jpeg.size(), got.data(), w, 4 * w, h, TJPF_BGRX, 0),
              0);

    long sum = 0;
    int worst = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < 3; ++c) {
          const int d =
              std::abs(int(got[4 * (y * w + x) + c]) - int(f.At(tile.X + x, tile.Y + y)[c]));
          sum += d;
          worst = std::max(worst, d);
        }
    EXPECT_LT(double(sum) / (3.0 * w * h), 3.0);
    EXPECT_LT(worst, 48);
  }
  tjDestroy(dec);
}

// Tiles whose pixels are all grey come out with one component and decode to
// the same grey; the one tile with a coloured pixel keeps its colour.
TEST(Tiler, GreyTilesHaveOneComponent) {
  Frame f(200, 130);
  for (int y = 0; y < f.H; ++y)
    for (int x = 0; x < f.W; ++x) {
      const uint8_t v = ((x / 3 + y / 5) % 4 == 0) ? 30 : 235;
      f.Set(x, y, v, v, v);
    }
  f.Set(70, 10, 235, 235, 0);  // tile 64,0
  Tiler t(64, 90, {.Workers = 2});
  Changes ch = t.Changed(f.View());
  ASSERT_TRUE(ch.Encoded);
  ASSERT_EQ(ch.Tiles.size(), 12u);
  tjhandle dec = tjInitDecompress();
  ASSERT_NE(dec, nullptr);
  for (const Tile& tile : ch.Tiles) {
    SCOPED_TRACE(testing::Message() << "tile " << tile.X << "," << tile.Y);
    const bool colour = tile.X == 64 && tile.Y == 0;
    std::span<const uint8_t> jpeg = tile.JPEG();
    int w = 0, h = 0, sub = 0, space = 0;
    ASSERT_EQ(tjDecompressHeader3(dec, jpeg.data(), jpeg.size(), &w, &h, &sub, &space), 0);
    EXPECT_EQ(space, colour ? TJCS_YCbCr : TJCS_GRAY);
    if (colour) continue;
    std::vector<uint8_t> got(static_cast<size_t>(w) * h);
    ASSERT_EQ(tjDecompress2(dec, jpeg.data(), jpeg.size(), got.data(), w, w, h, TJPF_GRAY, 0), 0);
    long sum = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        sum += std::abs(int(got[static_cast<size_t>(y * w + x)]) -
                        int(f.At(tile.X + x, tile.Y + y)[0]));
    EXPECT_LT(double(sum) / (w * h), 6.0);
  }
  tjDestroy(dec);
}

TEST(Tiler, QualityAppliesToTheNextPass) {
  // Busy content, where quality decides the size.
  Frame f(128, 128);
  for (int y = 0; y < f.H; ++y)
    for (int x = 0; x < f.W; ++x)
      f.Set(x, y, static_cast<uint8_t>(x * y), static_cast<uint8_t>((x ^ y) * 7),
            static_cast<uint8_t>(x * 31 + y));
  auto total = [](const Changes& ch) {
    size_t n = 0;
    for (const Tile& t : ch.Tiles)
      n += t.JPEG().size();
    return n;
  };
  Tiler t(64, 20, {.Workers = 1});
  const size_t low = total(t.Changed(f.View()));
  t.SetQuality(95);
  t.Invalidate();
  const size_t high = total(t.Changed(f.View()));
  EXPECT_GT(high, low + low / 2);
}

// A real TurboJPEG failure (quality out of range) fails every tile: the pass
// keeps the error, returns no tiles and stores no hashes, so the next pass
// sends them all.
TEST(Tiler, FailedTilesAreRetried) {
  Frame f(200, 100);
  f.Desktop();
  Tiler t(64, 101, {.Workers = 2});
  Changes bad = t.Changed(f.View());
  ASSERT_FALSE(bad.Encoded);
  EXPECT_THAT(bad.Encoded.error().Message(), HasSubstr("encode tile at "));
  EXPECT_TRUE(bad.Tiles.empty());
  EXPECT_TRUE(bad.Resized);

  t.SetQuality(70);
  Changes good = t.Changed(f.View());
  ASSERT_TRUE(good.Encoded) << good.Encoded.error().Message();
  EXPECT_EQ(good.Tiles.size(), 4u * 2u);
  EXPECT_TRUE(t.Changed(f.View()).Tiles.empty());
}

// Some tiles fail: the others still come back with their hashes stored, the
// first error in grid order is kept (one worker takes the cells in order),
// and only the failed tiles are sent on the next pass.
TEST(Tiler, PartialFailureKeepsFirstError) {
  Frame f(256, 128);
  f.Desktop();
  bool failing = true;
  Tiler t(64, 70, {.Workers = 1, .EncodeFault = [&](int x, int y) -> base::Status {
                     if (failing && x == 128) return base::Fail(base::Errorf("boom {}", y));
                     return {};
                   }});
  Changes ch = t.Changed(f.View());
  ASSERT_FALSE(ch.Encoded);
  EXPECT_EQ(ch.Encoded.error().Message(), "encode tile at 128,0: boom 0");
  EXPECT_EQ(ch.Tiles.size(), 6u);
  EXPECT_EQ(corners(ch.Tiles).count({128, 0}), 0u);

  failing = false;
  Changes retry = t.Changed(f.View());
  ASSERT_TRUE(retry.Encoded);
  EXPECT_EQ(corners(retry.Tiles), (std::set<std::pair<int, int>>{{128, 0}, {128, 64}}));
}

// With All false only the cells meeting a damage rectangle, clipped to the
// frame, are looked at; the others keep their stored hashes and come out on
// the next pass that looks at them.
TEST(Tiler, DamageDecidesWhichCellsAreLookedAt) {
  using Cells = std::set<std::pair<int, int>>;
  struct Case {
    std::string Name;
    std::vector<Rect> Damage;
    Cells Want;
  };
  constexpr int big = std::numeric_limits<int>::max(), small = std::numeric_limits<int>::min();
  const Case cases[] = {
      {"none", {}, {}},
      {"inside one cell", {{70, 5, 3, 3}}, {{64, 0}}},
      {"exactly one cell", {{64, 64, 64, 64}}, {{64, 64}}},
      {"one pixel past", {{64, 64, 65, 64}}, {{64, 64}, {128, 64}}},
      {"four cells", {{100, 100, 50, 50}}, {{64, 64}, {128, 64}, {64, 128}, {128, 128}}},
      {"two rects, overlapping cells", {{0, 0, 10, 10}, {5, 5, 70, 1}}, {{0, 0}, {64, 0}}},
      {"cut at the bottom right", {{990, 690, 500, 500}}, {{960, 640}}},
      {"from above the top left", {{-100, -100, 101, 101}}, {{0, 0}}},
      {"empty", {{10, 10, 0, 5}, {10, 10, 5, 0}}, {}},
      {"negative size", {{300, 300, -50, -50}}, {}},
      {"right of the frame", {{1000, 0, 10, 10}}, {}},
      {"below the frame", {{0, 700, 10, 10}}, {}},
      {"far away", {{small, small, 5, 5}, {big, big, big, big}}, {}},
      {"huge",
       {{small, small, big, big}, {-5, 650, big, big}},
       {{0, 640},
        {64, 640},
        {128, 640},
        {192, 640},
        {256, 640},
        {320, 640},
        {384, 640},
        {448, 640},
        {512, 640},
        {576, 640},
        {640, 640},
        {704, 640},
        {768, 640},
        {832, 640},
        {896, 640},
        {960, 640}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Frame f(1000, 700);
    f.Desktop();
    Tiler t(64, 70, {.Workers = 2});
    ASSERT_EQ(t.Changed(f.View()).Tiles.size(), 176u);
    // Every cell changes; the damage says which were looked at.
    for (size_t i = 0; i < f.Pix.size(); i += 4)
      f.Pix[i] ^= 0x10;
    Image img = f.View();
    img.All = false;
    img.Damage = c.Damage;
    Changes ch = t.Changed(img);
    ASSERT_TRUE(ch.Encoded);
    EXPECT_FALSE(ch.Resized);
    EXPECT_EQ(corners(ch.Tiles), c.Want);
    EXPECT_EQ(ch.Tiles.size(), c.Want.size());

    // The rest were not hashed: a full look finds exactly them.
    Changes rest = t.Changed(f.View());
    EXPECT_EQ(rest.Tiles.size(), 176u - c.Want.size());
    for (const auto& corner : corners(rest.Tiles))
      EXPECT_EQ(c.Want.count(corner), 0u);
  }
}

// A size change looks at every cell whatever the damage says.
TEST(Tiler, ResizeIgnoresDamage) {
  Frame a(300, 200), b(200, 130);
  a.Desktop();
  b.Desktop();
  Tiler t(64, 70, {.Workers = 1});
  const std::vector<Rect> none;
  for (Frame* f : {&a, &b, &a}) {
    Image img = f->View();
    img.All = false;
    img.Damage = none;
    Changes ch = t.Changed(img);
    EXPECT_TRUE(ch.Resized);
    EXPECT_EQ(ch.Tiles.size(), static_cast<size_t>(((f->W + 63) / 64) * ((f->H + 63) / 64)));
  }
}

TEST(Tiler, RejectsAFrameTooSmallForItsSize) {
  Tiler t(64, 70, {.Workers = 1});
  std::vector<uint8_t> pix(4 * 10 * 10 - 1);
  for (Image img : {Image{.Pix = pix, .W = 10, .H = 10}, Image{.Pix = pix, .W = 0, .H = 10},
                    Image{.Pix = pix, .W = -4, .H = -4}}) {
    Changes ch = t.Changed(img);
    ASSERT_FALSE(ch.Encoded);
    EXPECT_THAT(ch.Encoded.error().Message(), HasSubstr("encode: frame "));
    EXPECT_TRUE(ch.Tiles.empty());
    EXPECT_FALSE(ch.Resized);
  }
  // The rejected frames laid no grid: a good frame is still the first.
  Frame f(10, 10);
  EXPECT_TRUE(t.Changed(f.View()).Resized);
}

// A pixel of row r of a long page of text: lines 16 px apart, 12 rows of
// marks and 4 blank rows each, no two mark rows alike.
void setTextPixel(Frame& f, int x, int y, int r) {
  uint8_t v = 250;
  if (r % 16 < 12 && x % 8 != 7) {
    uint64_t h = (static_cast<uint64_t>(r) * 0x9E3779B97F4A7C15ULL) ^
                 (static_cast<uint64_t>(x / 3) * 0xC2B2AE3D27D4EB4FULL);
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 32;
    if ((h & 3) == 0) v = (h & 4) ? 20 : 90;  // ink and a shade of its edge
  }
  f.Set(x, y, v, v, static_cast<uint8_t>(v - v / 16));
}

void page(Frame& f, int top) {
  for (int y = 0; y < f.H; ++y)
    for (int x = 0; x < f.W; ++x)
      setTextPixel(f, x, y, top + y);
}

// What a receiver holds: copies applied in order, then the tiles. Fill and
// Palette bodies are decoded and must match the frame exactly; a JPEG tile
// stands for the frame's pixels it was made from (its loss is JPEG's test).
void receive(Frame& held, const Frame& frame, const Changes& ch) {
  for (const Copy& c : ch.Copies)
    ApplyCopy(held.Pix.data(), 4 * static_cast<size_t>(held.W), held.W, held.H, c);
  for (const Tile& t : ch.Tiles) {
    SCOPED_TRACE(testing::Message() << "tile " << t.X << "," << t.Y);
    std::span<const uint8_t> body = t.Body();
    std::vector<uint8_t> px;  // R G B per pixel, for the lossless kinds
    if (t.Kind == TileKind::Fill) {
      ASSERT_EQ(body.size(), 3u);
      for (int i = 0; i < t.W * t.H; ++i)
        px.insert(px.end(), body.begin(), body.end());
    } else if (t.Kind == TileKind::Palette) {
      ASSERT_GE(body.size(), 4u);
      const int n = body[0] + 1;
      ASSERT_GT(body.size(), 1 + 3 * static_cast<size_t>(n));
      const int bits = n <= 2 ? 1 : n <= 4 ? 2 : n <= 16 ? 4 : 8;
      const size_t rowBytes = (static_cast<size_t>(t.W) * bits + 7) / 8;
      std::vector<uint8_t> idx(rowBytes * t.H + 1);
      uLongf len = idx.size();
      const auto zs = body.subspan(1 + 3 * static_cast<size_t>(n));
      ASSERT_EQ(uncompress(idx.data(), &len, zs.data(), zs.size()), Z_OK);
      ASSERT_EQ(len, rowBytes * t.H);
      for (int y = 0; y < t.H; ++y)
        for (int x = 0; x < t.W; ++x) {
          const size_t bit = static_cast<size_t>(x) * bits;
          const int v = (idx[y * rowBytes + bit / 8] >> (8 - bits - bit % 8)) & ((1 << bits) - 1);
          ASSERT_LT(v, n);
          px.insert(px.end(), body.begin() + 1 + 3 * v, body.begin() + 4 + 3 * v);
        }
    } else {
      ASSERT_GE(body.size(), 2u);
      EXPECT_EQ(body[0], 0xFF);
      EXPECT_EQ(body[1], 0xD8);
    }
    for (int y = 0; y < t.H; ++y)
      for (int x = 0; x < t.W; ++x) {
        const uint8_t* src = const_cast<Frame&>(frame).At(t.X + x, t.Y + y);
        uint8_t* dst = held.At(t.X + x, t.Y + y);
        if (!px.empty()) {
          const uint8_t* p = &px[3 * (static_cast<size_t>(y) * t.W + x)];
          ASSERT_TRUE(p[0] == src[2] && p[1] == src[1] && p[2] == src[0])
              << "pixel " << x << "," << y;
        }
        std::copy_n(src, 4, dst);
      }
  }
}

// Pixels where two frames differ.
int differing(const Frame& a, const Frame& b) {
  int n = 0;
  for (size_t i = 0; i < a.Pix.size(); i += 4)
    n += !std::equal(&a.Pix[i], &a.Pix[i] + 4, &b.Pix[i]);
  return n;
}

// A page of text scrolled pass after pass. With copies the tiler sends the
// moves and only the cells of the rows scrolled in; without, every cell
// that changed, as JPEG. Either way the receiver ends up with the frame.
TEST(Tiler, ScrollingTextWithAndWithoutCopies) {
  struct Case {
    std::string Name;
    Extensions Ext;
    std::vector<int> Shifts;  // rows per pass, positive: up
    bool Damage = false;      // tell the tiler the whole frame is damaged
  };
  const Extensions off{}, copies{.Copies = true}, both{.Lossless = true, .Copies = true};
  const Case cases[] = {
      {"copies, a line at a time", copies, {16, 16, 16}},
      {"copies, a row at a time", copies, {1, 1, 1}},
      {"copies, back and forth", copies, {16, -16, 5, -63}},
      {"copies, a tile's height", copies, {64, -64}},
      {"copies, a page", copies, {200, -200}},
      {"copies, damage given", copies, {16, 16}, true},
      {"lossless and copies", both, {16, 1, -64}},
      {"lossless", {.Lossless = true}, {16}},
      {"none", off, {16, -1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Frame f(1000, 700), held(1000, 700);
    int top = 1000;
    page(f, top);
    Tiler t(64, 70, {.HeaderRoom = 9, .Workers = 2});
    t.SetExtensions(c.Ext);
    EXPECT_EQ(t.GetExtensions(), c.Ext);
    Changes first = t.Changed(f.View());
    ASSERT_TRUE(first.Encoded);
    EXPECT_TRUE(first.Copies.empty());
    EXPECT_EQ(first.Tiles.size(), 176u);
    receive(held, f, first);
    ASSERT_EQ(differing(held, f), 0);

    for (const int shift : c.Shifts) {
      SCOPED_TRACE(testing::Message() << "shift " << shift);
      top += shift;
      page(f, top);
      const Rect whole{0, 0, 1000, 700};
      Image img = f.View();
      if (c.Damage) img.All = false, img.Damage = std::span(&whole, 1);
      Changes ch = t.Changed(img);
      ASSERT_TRUE(ch.Encoded);
      receive(held, f, ch);
      EXPECT_EQ(differing(held, f), 0);
      if (!c.Ext.Lossless) {
        for (const Tile& tile : ch.Tiles)
          EXPECT_EQ(tile.Kind, TileKind::Jpeg);
      }
      if (!c.Ext.Copies) {
        EXPECT_TRUE(ch.Copies.empty());
        EXPECT_EQ(ch.Tiles.size(), 176u);
        continue;
      }
      EXPECT_FALSE(ch.Copies.empty());
      // Only the rows scrolled in, cut out of their cells.
      const int from = shift > 0 ? 700 - shift : 0, to = shift > 0 ? 700 : -shift;
      for (const Tile& tile : ch.Tiles) {
        EXPECT_TRUE(tile.Y >= from && tile.Y + tile.H <= to && tile.H > 0)
            << tile.X << "," << tile.Y << " " << tile.H;
        EXPECT_TRUE(tile.X % 64 == 0 && tile.W == std::min(64, 1000 - tile.X)) << tile.X;
      }
    }
  }
}

// Copies start over a picture of what was sent: switching them on sends
// every cell once, and switching them off again ends the copies.
// The tiler keeps the receiver's picture whatever the extensions, so a
// viewer whose announcement comes after the first frame (the usual case: it
// is sent when its input channel opens) is not sent the screen twice, and
// copies work from the first pass after it, also after a spell without.
TEST(Tiler, SwitchingCopiesOnMidStreamSendsNothingAgain) {
  Frame f(300, 200), held(300, 200);
  page(f, 0);
  Tiler t(64, 70, {.Workers = 1});
  receive(held, f, t.Changed(f.View()));
  EXPECT_TRUE(t.Changed(f.View()).Tiles.empty());

  t.SetExtensions({.Copies = true});
  Changes again = t.Changed(f.View());
  EXPECT_FALSE(again.Resized);
  EXPECT_TRUE(again.Copies.empty());
  EXPECT_TRUE(again.Tiles.empty());

  page(f, 16);
  Changes scrolled = t.Changed(f.View());
  EXPECT_FALSE(scrolled.Copies.empty());
  EXPECT_EQ(scrolled.Tiles.size(), 10u);  // the two rows of cells the new rows meet
  receive(held, f, scrolled);
  EXPECT_EQ(differing(held, f), 0);

  t.SetExtensions({});
  page(f, 32);
  Changes plain = t.Changed(f.View());
  EXPECT_TRUE(plain.Copies.empty());
  EXPECT_EQ(plain.Tiles.size(), 20u);
  receive(held, f, plain);
  EXPECT_EQ(differing(held, f), 0);

  t.SetExtensions({.Copies = true});
  page(f, 48);
  Changes back = t.Changed(f.View());
  EXPECT_FALSE(back.Copies.empty());
  EXPECT_LT(back.Tiles.size(), 20u);
  receive(held, f, back);
  EXPECT_EQ(differing(held, f), 0);
}

// A cell that fails keeps what the receiver holds of it: a receiver that
// applies the pass it got (copies and the tiles that encoded) ends up with
// the frame after the next pass, whether the failure hit the first pass or
// a scroll. The receiver starts with a picture of its own; a cell never
// sent holds that, so nothing may be copied out of it, even where the
// tiler's own picture happens to match the frame (black, its initial
// state).
TEST(Tiler, FailedCellsStayConsistentWithCopies) {
  struct Case {
    std::string Name;
    int FailPass;
    int X, Y;
    bool Black = false;  // the page starts with a black block in the failing cell
  };
  const Case cases[] = {
      {"first pass", 0, 128, 0},
      {"first pass, black", 0, 128, 0, true},
      {"first pass, bottom row", 0, 128, 640},
      {"scroll, row scrolled in", 1, 128, 640},
      {"scroll, last cell", 1, 960, 640},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    int pass = 0;
    Tiler t(64, 70, {.Workers = 2, .EncodeFault = [&](int x, int y) -> base::Status {
                       if (pass == c.FailPass && x == c.X && y == c.Y)
                         return base::Fail(base::Errorf("boom"));
                       return {};
                     }});
    t.SetExtensions({.Lossless = true, .Copies = true});
    Frame f(1000, 700), held(1000, 700);
    held.Fill(0x55, 0x55, 0x55);
    for (const int top : {0, 16, 32}) {
      page(f, top);
      if (c.Black) {
        for (int y = 0; y < 64 - top; ++y)
          for (int x = c.X; x < c.X + 64; ++x)
            f.Set(x, y, 0, 0, 0);
      }
      Changes ch = t.Changed(f.View());
      EXPECT_EQ(!ch.Encoded, pass == c.FailPass) << "pass " << pass;
      receive(held, f, ch);
      EXPECT_EQ(differing(held, f) > 0, pass == c.FailPass) << "pass " << pass;
      ++pass;
    }
  }
}

// With Lossless: one colour goes out as Fill, text as Palette, a photo and
// a picture of many shades as JPEG; every lossless body decodes to the
// frame exactly.
// Four cells side by side: one colour, text, 256 greys at random (a large
// palette) and thousands of colours.
void mixedCells(Frame& f) {
  uint64_t seed = 7;
  auto rnd = [&] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint8_t>(seed >> 56);
  };
  for (int y = 0; y < f.H; ++y)
    for (int x = 0; x < f.W; ++x) {
      if (x < 64) {
        f.Set(x, y, 30, 60, 90);
      } else if (x < 128) {
        setTextPixel(f, x, y, y);
      } else if (x < 192) {
        const uint8_t v = rnd();
        f.Set(x, y, v, v, v);
      } else {
        f.Set(x, y, rnd(), rnd(), rnd());
      }
    }
}

TEST(Tiler, LosslessKindsFollowTheContent) {
  Frame f(256, 64), held(256, 64);
  mixedCells(f);
  Tiler t(64, 70, {.HeaderRoom = 9, .Workers = 2});
  t.SetExtensions({.Lossless = true});
  Changes ch = t.Changed(f.View());
  ASSERT_TRUE(ch.Encoded);
  ASSERT_EQ(ch.Tiles.size(), 4u);
  receive(held, f, ch);
  for (const Tile& tile : ch.Tiles) {
    const TileKind want = tile.X == 0    ? TileKind::Fill
                          : tile.X == 64 ? TileKind::Palette
                                         : TileKind::Jpeg;
    EXPECT_EQ(tile.Kind, want) << tile.X;
  }
}

// A viewer's announcement usually comes after the first frame has gone out
// as JPEG. Switching lossless tiles on offers what is on screen again, once:
// the cells that have a lossless form go as such (so text becomes exact),
// the photo-like ones are not sent twice.
TEST(Tiler, SwitchingLosslessOnResendsWhatHasALosslessForm) {
  Frame f(256, 64), held(256, 64);
  mixedCells(f);
  Tiler t(64, 70, {.HeaderRoom = 9, .Workers = 2});
  Changes first = t.Changed(f.View());
  ASSERT_EQ(first.Tiles.size(), 4u);
  for (const Tile& tile : first.Tiles)
    EXPECT_EQ(tile.Kind, TileKind::Jpeg);

  t.SetExtensions({.Lossless = true, .Copies = true});
  Changes again = t.Changed(f.View());
  ASSERT_TRUE(again.Encoded);
  EXPECT_EQ(corners(again.Tiles), (std::set<std::pair<int, int>>{{0, 0}, {64, 0}}));
  receive(held, f, again);
  for (const Tile& tile : again.Tiles) {
    EXPECT_EQ(tile.Kind, tile.X == 0 ? TileKind::Fill : TileKind::Palette);
    EXPECT_EQ(tile.H, 64) << "sent whole";
  }
  EXPECT_TRUE(t.Changed(f.View()).Tiles.empty());
}

// A terminal scrolling among static content that differs on every row. Told
// the damage, the tiler moves the terminal's share of the columns it cuts and
// sends only the cells of its rows scrolled in; without, it still moves the
// columns the terminal fills.
TEST(Tiler, TerminalScrollingAmongStaticContent) {
  const Rect term{100, 90, 600, 400};
  struct Case {
    std::string Name;
    bool Damage;
    int Shift;
  };
  const Case cases[] = {
      {"damage, up 16", true, 16},
      {"damage, down 1", true, -1},
      {"no damage, up 16", false, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Frame f(1000, 700), held(1000, 700);
    f.Desktop();
    auto show = [&](int top) {
      for (int y = 0; y < term.H; ++y)
        for (int x = 0; x < term.W; ++x)
          setTextPixel(f, term.X + x, term.Y + y, top + y);
    };
    show(0);
    Tiler t(64, 70, {.Workers = 2});
    t.SetExtensions({.Lossless = true, .Copies = true});
    receive(held, f, t.Changed(f.View()));
    show(c.Shift);
    Image img = f.View();
    if (c.Damage) img.All = false, img.Damage = std::span(&term, 1);
    Changes ch = t.Changed(img);
    ASSERT_TRUE(ch.Encoded);
    EXPECT_FALSE(ch.Copies.empty());
    receive(held, f, ch);
    EXPECT_EQ(differing(held, f), 0);
    const int from = c.Shift > 0 ? term.Y + term.H - c.Shift : term.Y;
    const int to = c.Shift > 0 ? term.Y + term.H : term.Y - c.Shift;
    size_t outside = 0;
    for (const Tile& tile : ch.Tiles) {
      EXPECT_TRUE(tile.X < term.X + term.W && tile.X + tile.W > term.X);
      outside += !(tile.Y >= from && tile.Y + tile.H <= to);
    }
    // Without damage the two cut columns go out whole: the terminal's rows
    // of their seven cells.
    EXPECT_EQ(outside, c.Damage ? 0u : 2u * 7u);
  }
}

}  // namespace
}  // namespace encode
