#include <cmath>

#include <gtest/gtest.h>

#include "ui/canvas.h"

namespace ui {
namespace {

TEST(ColorTest, HexSwapsRedAndBlue) {
  EXPECT_EQ(Hex(0xEFF6FF), 0xFFF6EFu);
  EXPECT_EQ(Hex(0x112233), 0x332211u);
  EXPECT_EQ(Hex(0xFF0000), 0x0000FFu);  // red lands in the low byte
  static_assert(Hex(0x0000FF) == 0xFF0000u);
}

TEST(ColorTest, MixPerChannelTruncatedAndClamped) {
  struct Case {
    Color a, b;
    double t;
    Color want;
  };
  const Case cases[] = {
      {0x000000, 0xFFFFFF, 0.5, 0x7F7F7F},  // 127.5 truncated
      {0x000000, 0xFFFFFF, 1.5, 0xFFFFFF},  // t above 1 gives b
      {0x000000, 0xFFFFFF, -1, 0x000000},   // t below 0 gives a
      {0x102030, 0x102030, 0.3, 0x102030},
      {0xFF0000, 0x0000FF, 0.5, 0x7F007F},   // channels apart, falling one truncates too
      {0x00FF00, 0x000000, 0.25, 0x00BF00},  // 255 - 63.75 = 191.25
      {0x0A0B0C, 0xFFFFFF, 0.0, 0x0A0B0C},
      {0x0A0B0C, 0xFFFFFF, std::nan(""), 0x0A0B0C},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Mix(c.a, c.b, c.t), c.want) << std::hex << c.a << " " << c.b << " t=" << c.t;
  }
  // The top byte never survives, whatever the inputs carry there.
  EXPECT_EQ(Mix(0xFF000000, 0xFF000000, 0.5) >> 24, 0u);
}

TEST(ColorTest, LightenMixesTowardsWhite) {
  EXPECT_EQ(Lighten(0x000000, 0.5), 0x7F7F7Fu);
  EXPECT_EQ(Lighten(Hex(0x2563EB), 1), 0xFFFFFFu);
  EXPECT_EQ(Lighten(Hex(0x2563EB), 0), Hex(0x2563EB));
}

TEST(RectTest, ContainsTakesLeftTopEdgesOnly) {
  const Rect r{10, 20, 30, 40};
  EXPECT_TRUE(r.Contains(10, 20));
  EXPECT_TRUE(r.Contains(39, 59));
  EXPECT_FALSE(r.Contains(40, 20));  // right edge
  EXPECT_FALSE(r.Contains(10, 60));  // bottom edge
  EXPECT_FALSE(r.Contains(9, 20));
  EXPECT_FALSE(r.Contains(10, 19));
  EXPECT_FALSE((Rect{0, 0, 0, 5}).Contains(0, 0));  // empty
}

TEST(RectTest, InsetShrinksEverySide) {
  EXPECT_EQ((Rect{10, 20, 30, 40}).Inset(2), (Rect{12, 22, 26, 36}));
  EXPECT_EQ((Rect{10, 20, 30, 40}).Inset(-1), (Rect{9, 19, 32, 42}));
  EXPECT_EQ((Rect{0, 0, 4, 4}).Inset(3), (Rect{3, 3, -2, -2}));
}

}  // namespace
}  // namespace ui
