#include "capture/cursor.h"

#include <array>
#include <vector>

#include <gtest/gtest.h>

namespace capture {
namespace {

struct Canvas {
  int W, H;
  std::vector<uint8_t> Pix;
  Canvas(int w, int h, std::array<uint8_t, 4> bgrx)
      : W(w), H(h), Pix(4 * static_cast<size_t>(w) * h) {
    for (size_t i = 0; i < Pix.size(); i += 4)
      std::copy(bgrx.begin(), bgrx.end(), Pix.begin() + i);
  }
  std::array<uint8_t, 4> At(int x, int y) const {
    const uint8_t* p = &Pix[4 * (static_cast<size_t>(y) * W + x)];
    return {p[0], p[1], p[2], p[3]};
  }
};

// One premultiplied pixel over a known background, through the whole range
// of alpha.
TEST(BlendCursor, PremultipliedOver) {
  struct Case {
    const char* Name;
    uint32_t ARGB;
    std::array<uint8_t, 4> Background, Want;
  };
  const Case cases[] = {
      {"opaque replaces", 0xFF102030, {200, 200, 200, 7}, {0x30, 0x20, 0x10, 7}},
      {"transparent keeps", 0x00000000, {1, 2, 3, 7}, {1, 2, 3, 7}},
      // Half-transparent red (premultiplied 128,0,0) over white: 128 + 255*127/255.
      {"half red over white", 0x80800000, {255, 255, 255, 0}, {127, 127, 255, 0}},
      {"half black over white", 0x80000000, {255, 255, 255, 0}, {127, 127, 127, 0}},
      {"quarter white over black", 0x40404040, {0, 0, 0, 9}, {64, 64, 64, 9}},
      // Colour above alpha is not premultiplied; the sum is capped, not wrapped.
      {"bad premultiplication", 0x10FFFFFF, {255, 255, 255, 0}, {255, 255, 255, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Canvas canvas(3, 3, c.Background);
    const uint32_t px = c.ARGB;
    EXPECT_EQ(BlendCursor(canvas.Pix, 3, 3, {.X = 1, .Y = 1, .W = 1, .H = 1, .ARGB = {&px, 1}}),
              (px >> 24) != 0);
    EXPECT_EQ(canvas.At(1, 1), c.Want);
    EXPECT_EQ(canvas.At(0, 0), c.Background);
    EXPECT_EQ(canvas.At(2, 2), c.Background);
  }
}

// The image's hot spot lands on the position; what falls outside the frame
// is cut off on every side without touching memory beyond it.
TEST(BlendCursor, HotSpotAndClipping) {
  // A 4x3 cursor whose pixel (i, j) is opaque with blue = 10 * j + i.
  std::vector<uint32_t> img(4 * 3);
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 4; ++i)
      img[j * 4 + i] = 0xFF000000u | static_cast<uint32_t>(10 * j + i);

  struct Case {
    const char* Name;
    int X, Y;
  };
  const Case cases[] = {{"inside", 5, 4},
                        {"off the left and top", 0, 0},
                        {"off the right and bottom", 9, 7},
                        {"far outside", -50, 900},
                        {"just outside", 11, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const int w = 10, h = 8;
    Canvas canvas(w, h, {0xEE, 0xEE, 0xEE, 0});
    EXPECT_TRUE(BlendCursor(
        canvas.Pix, w, h, {.X = c.X, .Y = c.Y, .HotX = 2, .HotY = 1, .W = 4, .H = 3, .ARGB = img}));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const int i = x - (c.X - 2), j = y - (c.Y - 1);
        const bool covered = i >= 0 && i < 4 && j >= 0 && j < 3;
        const uint8_t blue = covered ? static_cast<uint8_t>(10 * j + i) : 0xEE;
        ASSERT_EQ(canvas.At(x, y)[0], blue) << x << "," << y;
        ASSERT_EQ(canvas.At(x, y)[1], covered ? 0 : 0xEE) << x << "," << y;
      }
  }
}

TEST(BlendCursor, NothingToDraw) {
  Canvas canvas(4, 4, {1, 2, 3, 4});
  const std::vector<uint8_t> before = canvas.Pix;
  std::vector<uint32_t> clear(16, 0x00FFFFFFu);  // colour but no alpha: a hidden pointer
  EXPECT_FALSE(BlendCursor(canvas.Pix, 4, 4, {.X = 1, .Y = 1, .W = 4, .H = 4, .ARGB = clear}));
  // Too few pixels for the stated size, or no size at all.
  std::vector<uint32_t> one(1, 0xFFFFFFFFu);
  EXPECT_FALSE(BlendCursor(canvas.Pix, 4, 4, {.X = 1, .Y = 1, .W = 2, .H = 2, .ARGB = one}));
  EXPECT_FALSE(BlendCursor(canvas.Pix, 4, 4, {.X = 1, .Y = 1, .W = 0, .H = 1, .ARGB = one}));
  EXPECT_EQ(canvas.Pix, before);
}

}  // namespace
}  // namespace capture
