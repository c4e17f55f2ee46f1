#include "encode/scroll.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace encode {
namespace {

constexpr uint32_t paper = 0xFFFFFF;

// A pixel of row r of a long page of text: lines 16 px apart, 12 rows of
// marks and 4 blank rows each, every mark row different from every other.
uint32_t textPixel(int r, int x) {
  if (r % 16 >= 12 || x % 8 == 7) return paper;
  uint64_t v = (static_cast<uint64_t>(r) * 0x9E3779B97F4A7C15ULL) ^
               (static_cast<uint64_t>(x / 3) * 0xC2B2AE3D27D4EB4FULL);
  v ^= v >> 29;
  v *= 0xBF58476D1CE4E5B9ULL;
  v ^= v >> 32;
  return (v & 3) == 0 ? 0x202020 : paper;
}

// A picture the tests own.
struct Pic {
  int W, H;
  std::vector<uint8_t> Pix;
  Pic(int w, int h) : W(w), H(h), Pix(4 * static_cast<size_t>(w) * h) {}
  Image View() const { return Image{.Pix = Pix, .W = W, .H = H}; }
  void Set(int x, int y, uint32_t rgb) {
    uint8_t* p = &Pix[4 * (static_cast<size_t>(y) * W + x)];
    p[0] = uint8_t(rgb), p[1] = uint8_t(rgb >> 8), p[2] = uint8_t(rgb >> 16), p[3] = 0;
  }
  uint32_t Get(int x, int y) const {
    const uint8_t* p = &Pix[4 * (static_cast<size_t>(y) * W + x)];
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  }
  // The page from row `top` on shown in r; outside r, `around` (a per-row
  // distinct pattern when true, else plain paper).
  void Page(int top, Rect r, bool around) {
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        const bool in = x >= r.X && x < r.X + r.W && y >= r.Y && y < r.Y + r.H;
        Set(x, y,
            in       ? textPixel(top + y - r.Y, x - r.X)
            : around ? textPixel(100000 + y, x) ^ 0x0000F0
                     : paper);
      }
  }
};

// The x ranges of two copies do not meet.
bool columnsApart(const Copy& a, const Copy& b) {
  return a.DstX + a.W <= b.DstX || b.DstX + b.W <= a.DstX;
}

// Content scrolled by Shift rows (positive: up, as when reading on) inside
// Area of a 320x400 picture; the rows scrolled in are new. Applying the
// copies found to the old picture gives the new one everywhere but there.
TEST(FindScrolls, CopiesExplainAScroll) {
  struct Case {
    std::string Name;
    int Shift;
    Rect Area;
    bool Around;          // distinct static content around the area, else paper
    bool Damage = false;  // the damage is the area, else the whole picture
  };
  const Rect full{0, 0, 320, 400};
  const Rect window{64, 30, 192, 300};   // whole columns 1..3
  const Rect cutting{40, 30, 230, 300};  // columns 0 and 4 cut
  const Rect loose{40, 50, 230, 290};    // on paper, columns cut at both sides
  const std::vector<Case> cases = {
      {"full, up 1", 1, full, false},
      {"full, down 1", -1, full, false},
      {"full, up 16", 16, full, false},
      {"full, down 16", -16, full, false},
      {"full, up 63", 63, full, false},
      {"full, up 64", 64, full, false},
      {"full, down 64", -64, full, false},
      {"full, up 200", 200, full, false},
      {"full, down 200", -200, full, false},
      {"window, up 16", 16, window, true},
      {"window, down 63", -63, window, true},
      {"window, up 200", 200, window, true},
      {"cutting, up 16", 16, cutting, true},
      {"cutting, down 1", -1, cutting, true},
      {"cutting, damage given, up 16", 16, cutting, true, true},
      {"cutting, damage given, down 200", -200, cutting, true, true},
      {"loose, up 1", 1, loose, false},
      {"loose, up 16", 16, loose, false},
      {"loose, down 64", -64, loose, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Pic prev(320, 400), cur(320, 400);
    prev.Page(1000, c.Area, c.Around);
    cur.Page(1000 + c.Shift, c.Area, c.Around);
    const std::vector<Copy> copies =
        FindScrolls(prev.View(), cur.View(), {{c.Damage ? c.Area : full}}, 64);
    ASSERT_FALSE(copies.empty());
    for (size_t i = 0; i < copies.size(); ++i) {
      const Copy& k = copies[i];
      EXPECT_EQ(k.SrcX, k.DstX);
      EXPECT_EQ(k.SrcY - k.DstY, c.Shift);
      EXPECT_GE(k.H, 16);
      EXPECT_TRUE(k.SrcX >= 0 && k.SrcY >= 0 && k.DstY >= 0 && k.SrcX + k.W <= 320 &&
                  k.SrcY + k.H <= 400 && k.DstY + k.H <= 400);
      for (size_t j = 0; j < i; ++j)
        EXPECT_TRUE(columnsApart(copies[j], k));
    }
    if (c.Area.X == 0 && c.Area.W == 320) {
      // One move of the whole width: the columns merged.
      EXPECT_EQ(copies.size(), 1u);
    }

    Pic got = prev;
    for (const Copy& k : copies)
      ApplyCopy(got.Pix.data(), 4 * 320, 320, 400, k);
    const int exposedFrom = c.Shift > 0 ? c.Area.Y + c.Area.H - c.Shift : c.Area.Y;
    const int exposedTo = c.Shift > 0 ? c.Area.Y + c.Area.H : c.Area.Y - c.Shift;
    int wrong = 0;
    for (int y = 0; y < 400; ++y) {
      if (y >= exposedFrom && y < exposedTo) continue;
      for (int x = 0; x < 320; ++x) {
        // Without damage to tell where the area ends, columns it cuts through
        // distinct static content cannot move as a whole; they stay as they
        // were and go out as tiles.
        const bool cutColumn = c.Around && !c.Damage &&
                               (x / 64 * 64 < c.Area.X || x / 64 * 64 + 64 > c.Area.X + c.Area.W);
        const bool want = cutColumn
                              ? got.Get(x, y) == prev.Get(x, y) || got.Get(x, y) == cur.Get(x, y)
                              : got.Get(x, y) == cur.Get(x, y);
        wrong += !want;
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

// Nothing moved, or nothing that could have: no copy.
TEST(FindScrolls, NoCopyWithoutAMove) {
  const Rect full{0, 0, 256, 256};
  Pic text(256, 256), other(256, 256), blank(256, 256), dot(256, 256), scrolled(256, 256);
  text.Page(0, full, false);
  other.Page(50000, full, false);
  blank.Page(0, {0, 0, 0, 0}, false);
  dot = text;
  dot.Set(100, 100, 0x123456);
  scrolled.Page(16, full, false);
  const Rect elsewhere{0, 300, 256, 20};
  struct Case {
    std::string Name;
    const Pic* Prev;
    const Pic* Cur;
    std::vector<Rect> Damage;
    int TileSize = 64;
  };
  const std::vector<Case> cases = {
      {"same picture", &text, &text, {full}},
      {"unrelated text", &text, &other, {full}},
      {"cleared to paper", &text, &blank, {full}},
      {"paper filled with text", &blank, &text, {full}},
      {"one pixel", &text, &dot, {full}},
      {"scrolled, no damage", &text, &scrolled, {}},
      {"scrolled, damage off the picture", &text, &scrolled, {elsewhere}},
      {"scrolled, damage too short", &text, &scrolled, {{0, 10, 256, 15}}},
      {"scrolled, no tile size", &text, &scrolled, {full}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_TRUE(FindScrolls(c.Prev->View(), c.Cur->View(), c.Damage, c.TileSize).empty());
  }
  // Pictures of different sizes or too few bytes.
  Pic small(128, 256);
  EXPECT_TRUE(FindScrolls(text.View(), small.View(), {{full}}, 64).empty());
  Image cut = scrolled.View();
  cut.Pix = cut.Pix.first(cut.Pix.size() - 1);
  EXPECT_TRUE(FindScrolls(text.View(), cut, {{full}}, 64).empty());
}

// Damage limits the rows and columns looked at: a scroll seen only through
// a damaged band is found within that band.
TEST(FindScrolls, DamageLimitsTheArea) {
  const Rect full{0, 0, 256, 256};
  Pic prev(256, 256), cur(256, 256);
  prev.Page(0, full, false);
  cur.Page(16, full, false);
  const std::vector<Rect> damage = {{70, 40, 10, 100}};  // column 1 only
  const std::vector<Copy> copies = FindScrolls(prev.View(), cur.View(), damage, 64);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].DstX, 70);
  EXPECT_EQ(copies[0].W, 10);
  EXPECT_GE(copies[0].DstY, 40);
  EXPECT_LE(copies[0].DstY + copies[0].H, 140);
  EXPECT_EQ(copies[0].SrcY - copies[0].DstY, 16);
}

// ApplyCopy against a plain model (every source pixel read before any is
// written, pixels landing or coming from outside dropped), on a picture in
// a bigger buffer whose margins must stay untouched.
TEST(ApplyCopy, MovesLikeMemmoveClippedToThePicture) {
  constexpr int w = 9, h = 7, pad = 3;
  constexpr int big = std::numeric_limits<int>::max(), small = std::numeric_limits<int>::min();
  struct Case {
    std::string Name;
    Copy C;
  };
  const std::vector<Case> cases = {
      {"inside", {1, 1, 3, 2, 5, 4}},
      {"onto itself", {0, 0, 9, 7, 0, 0}},
      {"overlapping down", {0, 0, 9, 6, 0, 1}},
      {"overlapping up", {0, 1, 9, 6, 0, 0}},
      {"overlapping right", {0, 0, 8, 7, 1, 0}},
      {"overlapping left", {1, 0, 8, 7, 0, 0}},
      {"diagonal overlap", {1, 1, 6, 5, 2, 2}},
      {"source from above the top left", {-3, -2, 6, 5, 4, 3}},
      {"landing past the bottom right", {0, 0, 9, 7, 5, 4}},
      {"landing above the top left", {2, 2, 7, 5, -4, -3}},
      {"wider than the picture", {-100, 0, 1000, 3, -50, 2}},
      {"empty", {1, 1, 0, 5, 2, 2}},
      {"negative size", {5, 5, -3, -3, 1, 1}},
      {"far off", {big, big, big, big, 0, 0}},
      {"landing far off", {0, 0, 9, 7, small, big}},
      {"huge from far above", {small, small, big, big, 0, 0}},
      {"huge to far above", {0, 0, big, big, small, small}},
  };
  const size_t stride = 4 * (w + 2 * pad);
  const size_t rows = h + 2 * pad;
  std::vector<uint8_t> buf(stride * rows);
  for (size_t i = 0; i < buf.size(); ++i)
    buf[i] = static_cast<uint8_t>(i * 7 + 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<uint8_t> got = buf;
    uint8_t* pix = got.data() + pad * stride + 4 * pad;
    ApplyCopy(pix, stride, w, h, c.C);

    std::vector<uint8_t> want = buf;
    uint8_t* wpix = want.data() + pad * stride + 4 * pad;
    const uint8_t* before = buf.data() + pad * stride + 4 * pad;
    // Only offsets that can land inside matter: walk the picture's pixels.
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const int64_t ox = int64_t{x} - c.C.DstX, oy = int64_t{y} - c.C.DstY;
        if (ox < 0 || oy < 0 || ox >= c.C.W || oy >= c.C.H) continue;
        const int64_t sx = c.C.SrcX + ox, sy = c.C.SrcY + oy;
        if (sx < 0 || sy < 0 || sx >= w || sy >= h) continue;
        std::copy_n(before + sy * int64_t(stride) + 4 * sx, 4, wpix + y * stride + 4 * x);
      }
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace encode
