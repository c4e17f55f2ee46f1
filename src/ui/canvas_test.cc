// Canvas operations on an off-screen surface: the font cache, measuring, and
// the cases that must draw nothing. What the window shows is checked under a
// real X server in window_test.cc.

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "ui/test_display.h"
#include "ui/ui_gtk.h"

namespace ui {
namespace {

using testing::PaintOffscreen;
using testing::Pixels;

constexpr Color bg = 0x123456;

bool allEqual(const Pixels& px, Rect r, Color c) {
  for (int y = r.Y; y < r.Y + r.H; y++) {
    for (int x = r.X; x < r.X + r.W; x++) {
      if (px.At(x, y) != c) return false;
    }
  }
  return true;
}

TEST(FontCacheTest, OneFontPerFontAndDPI) {
  const Font f{.Family = "Inter", .Size = 12, .Weight = 600};
  const auto* a = internal::FontHandle(f, 96);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(internal::FontHandle(f, 96), a);
  EXPECT_EQ(internal::FontHandle(Font{.Family = "Inter", .Size = 12, .Weight = 600}, 96), a);
  const auto* at144 = internal::FontHandle(f, 144);
  EXPECT_NE(at144, a);
  EXPECT_EQ(internal::FontHandle(f, 144), at144);
  // Sizes are pixels at 96 DPI, scaled with integer division.
  EXPECT_EQ(pango_font_description_get_size(a), 12 * PANGO_SCALE);
  EXPECT_TRUE(pango_font_description_get_size_is_absolute(a));
  EXPECT_EQ(pango_font_description_get_size(at144), 18 * PANGO_SCALE);
  EXPECT_EQ(pango_font_description_get_size(internal::FontHandle(Font{.Size = 13}, 120)),
            16 * PANGO_SCALE);  // 13 * 120 / 96 = 16.25
  EXPECT_EQ(pango_font_description_get_weight(at144), 600);

  // An empty family is the default face under its own key; weight 0 is 400.
  const auto* dflt = internal::FontHandle(Font{.Size = 12}, 96);
  ASSERT_NE(dflt, nullptr);
  EXPECT_NE(dflt,
            internal::FontHandle(Font{.Family = std::string(DefaultFontFamily), .Size = 12}, 96));
  EXPECT_STREQ(pango_font_description_get_family(dflt), "Inter");
  EXPECT_EQ(pango_font_description_get_weight(dflt), 400);

  EXPECT_EQ(internal::FontHandle(Font{.Family = std::string("In\0ter", 6), .Size = 12}, 96),
            nullptr);
}

TEST(CanvasMeasureTest, SpacingAddsPerUtf16Unit) {
  struct Case {
    std::string text;
    int spacing, dpi, extra;
  };
  const Case cases[] = {
      {"Hello", 1, 96, 5},
      {"Hello", 1, 144, 5},   // 1 * 144 / 96 = 1 pixel per unit
      {"Hello", 2, 144, 15},  // 3 pixels per unit
      {"Hello", 3, 96, 15},
      {"h\xC3\xA9\xF0\x9F\x98\x80", 2, 96, 8},  // h, e-acute, and an emoji needing two units
  };
  for (const auto& c : cases) {
    std::pair<int, int> plain, spaced;
    PaintOffscreen(4, 4, c.dpi, [&](Canvas& cv) {
      plain = cv.Measure(c.text, Font{.Size = 14});
      spaced = cv.Measure(c.text, Font{.Size = 14, .Spacing = c.spacing});
    });
    EXPECT_GT(plain.first, 0) << c.text;
    EXPECT_GT(plain.second, 0) << c.text;
    EXPECT_EQ(spaced.first, plain.first + c.extra) << c.text << " dpi " << c.dpi;
    EXPECT_EQ(spaced.second, plain.second) << c.text;
  }
}

TEST(CanvasMeasureTest, SizesFollowFontAndDPI) {
  std::pair<int, int> small, big, at144, empty, zero;
  PaintOffscreen(4, 4, 96, [&](Canvas& cv) {
    small = cv.Measure("Session 123 456 789", Font{.Size = 12});
    big = cv.Measure("Session 123 456 789", Font{.Size = 24});
    empty = cv.Measure("", Font{.Size = 12});
    zero = cv.Measure(std::string("a\0b", 3), Font{.Size = 12});
  });
  PaintOffscreen(4, 4, 144,
                 [&](Canvas& cv) { at144 = cv.Measure("Session 123 456 789", Font{.Size = 12}); });
  EXPECT_GT(big.first, small.first * 3 / 2);
  EXPECT_GT(big.second, small.second);
  EXPECT_GT(at144.first, small.first * 5 / 4);
  EXPECT_EQ(empty, std::make_pair(0, 0));
  EXPECT_EQ(zero, std::make_pair(0, 0));
}

TEST(CanvasTextTest, StaysInsideItsRectangle) {
  const Font f{.Size = 16, .Weight = 700};
  const std::string longText(200, 'W');
  const Rect r{20, 10, 80, 30};
  Pixels px = PaintOffscreen(140, 60, 96, [&](Canvas& cv) {
    cv.Fill({0, 0, 140, 60}, bg);
    cv.Text(longText, r, f, 0xFFFFFF, AlignLeft);
  });
  // Cut at the rectangle (with an ellipsis), never drawn past it.
  EXPECT_TRUE(allEqual(px, {0, 0, 20, 60}, bg));
  EXPECT_TRUE(allEqual(px, {100, 0, 40, 60}, bg));
  EXPECT_TRUE(allEqual(px, {0, 0, 140, 10}, bg));
  EXPECT_TRUE(allEqual(px, {0, 40, 140, 20}, bg));
  EXPECT_FALSE(allEqual(px, r, bg));

  // Vertically centred: as much room above the ink as below, within a pixel or two.
  int top = -1, bottom = -1;
  for (int y = r.Y; y < r.Y + r.H; y++) {
    for (int x = r.X; x < r.X + r.W; x++) {
      if (px.At(x, y) != bg) {
        if (top < 0) top = y;
        bottom = y;
      }
    }
  }
  EXPECT_LE(std::abs((top - r.Y) - (r.Y + r.H - 1 - bottom)), 4) << top << " " << bottom;
}

TEST(CanvasTextTest, AlignmentMovesTheText) {
  auto inkLeft = [](Align a) {
    Pixels px = PaintOffscreen(300, 30, 96, [&](Canvas& cv) {
      cv.Fill({0, 0, 300, 30}, bg);
      cv.Text("R&D", {0, 0, 300, 30}, Font{.Size = 14}, 0xFFFFFF, a);
    });
    for (int x = 0; x < 300; x++) {
      for (int y = 0; y < 30; y++) {
        if (px.At(x, y) != bg) return x;
      }
    }
    return -1;
  };
  const int left = inkLeft(AlignLeft), center = inkLeft(AlignCenter), right = inkLeft(AlignRight);
  EXPECT_GE(left, 0);
  EXPECT_LT(left, 5);
  EXPECT_NEAR(center, 150 - 15, 15);
  EXPECT_GT(right, 240);
}

TEST(CanvasTextTest, WrappedTextRunsOntoSeveralLines) {
  const Font f{.Size = 14};
  int oneLine = 0;
  Pixels px = PaintOffscreen(120, 200, 96, [&](Canvas& cv) {
    oneLine = cv.Measure("word", f).second;
    cv.Fill({0, 0, 120, 200}, bg);
    cv.TextWrapped("several short words that cannot fit on one line", {0, 0, 120, 200}, f,
                   0xFFFFFF);
  });
  int lastInk = -1;
  for (int y = 0; y < 200; y++) {
    for (int x = 0; x < 120; x++) {
      if (px.At(x, y) != bg) lastInk = y;
    }
  }
  EXPECT_GT(lastInk, 2 * oneLine);
}

TEST(CanvasTest, GuardedCallsDrawNothing) {
  std::vector<uint8_t> img(4 * 4 * 4, 0xFF);
  const std::vector<std::pair<const char*, std::function<void(Canvas&)>>> cases = {
      {"empty text",
       [](Canvas& c) {
         c.Text("", {0, 0, 40, 40}, Font{.Size = 12}, 0xFFFFFF, AlignLeft);
       }},
      {"empty wrapped text",
       [](Canvas& c) {
         c.TextWrapped("", {0, 0, 40, 40}, Font{.Size = 12}, 0xFFFFFF);
       }},
      {"zero-height gradient",
       [](Canvas& c) {
         c.GradientV({0, 0, 40, 0}, 0xFFFFFF, 0);
       }},
      {"negative-width gradient",
       [](Canvas& c) {
         c.GradientV({0, 0, -3, 10}, 0xFFFFFF, 0);
       }},
      {"zero-size round gradient",
       [](Canvas& c) {
         c.RoundRectGradientV({0, 0, 0, 10}, 4, 0xFFFFFF, 0);
       }},
      {"empty fill",
       [](Canvas& c) {
         c.Fill({5, 5, 0, 10}, 0xFFFFFF);
       }},
      {"buffer one byte short",
       [&](Canvas& c) {
         c.DrawImage({0, 0, 8, 8}, 4, 4, std::span(img.data(), img.size() - 1), {0, 0, 4, 4});
       }},
      {"zero source width",
       [&](Canvas& c) {
         c.DrawImage({0, 0, 8, 8}, 0, 4, img, {0, 0, 4, 4});
       }},
      {"zero part",
       [&](Canvas& c) {
         c.DrawImage({0, 0, 8, 8}, 4, 4, img, {0, 0, 0, 4});
       }},
      {"zero destination",
       [&](Canvas& c) {
         c.DrawImage({0, 0, 8, 0}, 4, 4, img, {0, 0, 4, 4});
       }},
      {"part past the right edge",
       [&](Canvas& c) {
         c.DrawImage({0, 0, 8, 8}, 4, 4, img, {1, 0, 4, 4});
       }},
      {"part above the image",
       [&](Canvas& c) {
         c.DrawImage({0, 0, 8, 8}, 4, 4, img, {0, -1, 4, 4});
       }},
  };
  for (const auto& [name, draw] : cases) {
    Pixels px = PaintOffscreen(40, 40, 96, [&](Canvas& c) {
      c.Fill({0, 0, 40, 40}, bg);
      draw(c);
    });
    EXPECT_TRUE(allEqual(px, {0, 0, 40, 40}, bg)) << name;
  }
}

TEST(CanvasTest, DrawImagePartAndFilters) {
  // A 4 x 3 image whose pixel (x, y) has red = 40x + 1, green = 50y + 1, blue 7.
  const int w = 4, h = 3;
  std::vector<uint8_t> img(w * h * 4);
  auto colorAt = [](int x, int y) {
    return Color(40 * x + 1) | Color(50 * y + 1) << 8 | Color(7) << 16;
  };
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      uint8_t* p = &img[(y * w + x) * 4];
      p[0] = 7;                                 // blue
      p[1] = static_cast<uint8_t>(50 * y + 1);  // green
      p[2] = static_cast<uint8_t>(40 * x + 1);  // red
      p[3] = 0xAB;                              // ignored
    }
  }
  // 1:1 copy of the part {1, 1, 2, 2} to (5, 6).
  Pixels px = PaintOffscreen(20, 20, 96, [&](Canvas& c) {
    c.Fill({0, 0, 20, 20}, bg);
    c.DrawImage({5, 6, 2, 2}, w, h, img, {1, 1, 2, 2});
  });
  EXPECT_EQ(px.At(5, 6), colorAt(1, 1));
  EXPECT_EQ(px.At(6, 6), colorAt(2, 1));
  EXPECT_EQ(px.At(5, 7), colorAt(1, 2));
  EXPECT_EQ(px.At(6, 7), colorAt(2, 2));
  EXPECT_EQ(px.At(4, 6), bg);
  EXPECT_EQ(px.At(7, 7), bg);

  // Shrinking a flat image stays that colour right up to its edges.
  std::vector<uint8_t> flat(64 * 64 * 4);
  for (size_t i = 0; i < flat.size(); i += 4) {
    flat[i] = 0x30, flat[i + 1] = 0xA0, flat[i + 2] = 0xC8;
  }
  px = PaintOffscreen(30, 30, 96, [&](Canvas& c) {
    c.Fill({0, 0, 30, 30}, bg);
    c.DrawImage({0, 0, 25, 25}, 64, 64, flat, {0, 0, 64, 64});
  });
  for (int y = 0; y < 25; y++) {
    for (int x = 0; x < 25; x++) {
      const Color got = px.At(x, y);
      for (int s = 0; s < 24; s += 8) {
        const int want = (0x30A0C8 >> s) & 0xFF, have = (got >> s) & 0xFF;  // 0x00BBGGRR of #C8A030
        ASSERT_LE(std::abs(want - have), 1) << x << "," << y;
      }
    }
  }
  EXPECT_EQ(px.At(25, 10), bg);

  // Shrinking is smooth: fine black and white detail turns grey, whether the
  // image is a little or many times larger than the target.
  std::vector<uint8_t> checker(64 * 64 * 4);
  for (int y = 0; y < 64; y++) {
    for (int x = 0; x < 64; x++) {
      std::memset(&checker[(y * 64 + x) * 4], (x + y) % 2 ? 255 : 0, 3);
    }
  }
  for (int size : {40, 16, 5}) {
    px = PaintOffscreen(64, 64, 96, [&](Canvas& c) {
      c.Fill({0, 0, 64, 64}, bg);
      c.DrawImage({0, 0, size, size}, 64, 64, checker, {0, 0, 64, 64});
    });
    int lo = 255, hi = 0;
    for (int y = 1; y < size - 1; y++) {
      for (int x = 1; x < size - 1; x++) {
        const int v = px.At(x, y) & 0xFF;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
    }
    EXPECT_GT(lo, 40) << size;
    EXPECT_LT(hi, 215) << size;
  }
}

}  // namespace
}  // namespace ui
