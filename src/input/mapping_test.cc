// The injector's arithmetic on its own: fractions to desktop pixels and wheel
// amounts to notches. The same rules are checked on a real X server in
// injector_x11_test.cc.
#include "input/mapping.h"

#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace input {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr int maxN = 50;

TEST(PixelFromFraction, MapsClampsAndNeverWraps) {
  struct Case {
    double F;
    int Origin, Size, DeskOrigin, DeskSize;
    int Want;
  };
  const Case cases[] = {
      {0.0, 0, 1920, 0, 1920, 0},
      {0.5, 0, 1920, 0, 1920, 960},
      {1.0, 0, 1920, 0, 1920, 1919},  // the right edge is the last pixel
      {0.9999, 0, 1920, 0, 1920, 1919},
      {0.75, 0, 3840, 0, 3840, 2880},    // two monitors side by side: the right one
      {0.5, 1920, 1920, 0, 3840, 2880},  // an area starting on the second monitor
      {-0.1, 0, 1920, 0, 1920, 0},
      {-1e300, 0, 1920, 0, 1920, 0},
      {1.5, 0, 1920, 0, 1920, 1919},
      {1e300, 0, 1920, 0, 1920, 1919},
      {inf, 0, 1920, 0, 1920, 1919},
      {-inf, 0, 1920, 0, 1920, 0},
      {nan, 100, 800, 0, 1920, 100},      // NaN is the area's edge, not garbage
      {inf, 100, 0, 0, 1920, 100},        // inf * 0 is NaN too
      {0.5, 0, 1920, 0, 1280, 960},       // the desktop shrank: same screen point
      {1.0, 0, 1920, 0, 1280, 1279},      // ... held at the new edge
      {0.5, -100, 200, -100, 1000, 100},  // a desktop that starts left of 0
      {0.5, 0, 1920, 0, 0, 0},            // no desktop
      {0.5, 0, 1920, 0, -5, 0},
      {0.5, 0, 1, 0, 1, 0},  // one pixel wide
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "f=" << c.F << " area " << c.Origin << "+" << c.Size
                                      << " desk " << c.DeskOrigin << "+" << c.DeskSize);
    EXPECT_EQ(PixelFromFraction(c.F, c.Origin, c.Size, c.DeskOrigin, c.DeskSize), c.Want);
  }
}

TEST(WheelAxis, WholeNotchesWithRemainderCarried) {
  struct Case {
    const char* Name;
    std::vector<double> Amounts;
    std::vector<int> Want;  // notches per amount
    int64_t WantRest;
  };
  const Case cases[] = {
      {"one notch each way", {120, -120}, {1, -1}, 0},
      {"half twice is one", {60, 60}, {0, 1}, 0},
      {"half then three halves", {60, 180}, {0, 2}, 0},
      {"thirds", {40, 40, 40, 40}, {0, 0, 1, 0}, 40},
      {"several notches at once", {-360}, {-3}, 0},
      {"fractions are cut towards zero", {119.9, 0.9}, {0, 0}, 119},
      {"negative fractions too", {-60.7, -59.9}, {0, 0}, -119},
      {"a turn back drops the rest", {60, -120}, {0, -1}, 0},
      {"and keeps nothing of it", {100, -30, 100}, {0, 0, 0}, 100},
      {"zero keeps the rest", {60, 0, 60}, {0, 0, 1}, 0},
      {"NaN is nothing", {60, nan, 60}, {0, 0, 1}, 0},
      {"bounded per call", {120.0 * 1000, 120}, {maxN, 1}, 0},
      {"bounded the other way", {-inf}, {-maxN}, 0},
      {"huge values stay defined", {1e300, -1e300}, {maxN, -maxN}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    WheelAxis axis;
    std::vector<int> got;
    for (double a : c.Amounts)
      got.push_back(axis.Notches(a, maxN));
    EXPECT_EQ(got, c.Want);
    EXPECT_EQ(axis.Rest(), c.WantRest);
  }
}

}  // namespace
}  // namespace input
