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

}  // namespace
}  // namespace encode
