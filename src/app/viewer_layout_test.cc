/*
 * Checks the viewer geometry against rectangles worked out by hand. The whole layout is compared
 * at two densities, then the parts with edge cases are tested alone: row slots, fitting and
 * panning, pointer fractions and id grouping. Rectangles are compared as text.
 */
#include "app/viewer_layout.h"

#include <functional>

#include <gtest/gtest.h>

namespace app {
namespace {

// Turns a rectangle into text, so that a failed comparison prints all four numbers and ui::Rect
// itself needs neither comparison nor printing.
std::string show(const ui::Rect& r) {
  return "{" + std::to_string(r.X) + ", " + std::to_string(r.Y) + ", " + std::to_string(r.W) +
         ", " + std::to_string(r.H) + "}";
}

// Every rectangle of the window at 96 DPI (1100 x 720) and 144 DPI (1650 x 1080),
// panel open, no picture.
TEST(ViewerLayoutTest, EveryRectangleAtBothDensities) {
  struct Case {
    const char* name;
    // Picks one rectangle out of a layout, so the same case can be read from both densities. The
    // list entries use at(), which throws if the slot is missing instead of reading past the end.
    std::function<ui::Rect(const ViewerLayout&)> get;
    ui::Rect at96, at144;
  };
  using L = const ViewerLayout&;
  // At 144 DPI lengths are one and a half times as long. Working up from the bottom of the panel:
  // the send buttons start at 1080 - 18 - 48 = 1014, the transfers at 1014 - 15 - 180 = 819, and
  // the list, which starts at 138, is 819 - 15 - 138 = 666 high.
  const Case cases[] = {
      {"Bar", [](L l) { return l.Bar; }, {0, 0, 1100, 44}, {0, 0, 1650, 66}},
      {"Stop", [](L l) { return l.Stop; }, {984, 8, 104, 28}, {1476, 12, 156, 42}},
      {"Kbd", [](L l) { return l.Kbd; }, {864, 8, 112, 28}, {1296, 12, 168, 42}},
      {"Files", [](L l) { return l.Files; }, {792, 8, 64, 28}, {1188, 12, 96, 42}},
      {"Quality", [](L l) { return l.Quality; }, {688, 8, 96, 28}, {1032, 12, 144, 42}},
      {"Zoom", [](L l) { return l.Zoom; }, {616, 8, 64, 28}, {924, 12, 96, 42}},
      {"Status", [](L l) { return l.Status; }, {12, 0, 592, 44}, {18, 0, 888, 66}},
      {"Area", [](L l) { return l.Area; }, {0, 44, 770, 676}, {0, 66, 1155, 1014}},
      {"Panel", [](L l) { return l.Panel; }, {770, 44, 330, 676}, {1155, 66, 495, 1014}},
      {"PanelUp", [](L l) { return l.PanelUp; }, {782, 56, 56, 24}, {1173, 84, 84, 36}},
      {"PanelPath", [](L l) { return l.PanelPath; }, {846, 56, 242, 24}, {1269, 84, 363, 36}},
      {"PanelSend", [](L l) { return l.PanelSend; }, {782, 676, 149, 32}, {1173, 1014, 223, 48}},
      {"PanelSendDir",
       [](L l) { return l.PanelSendDir; },
       {939, 676, 149, 32},
       {1408, 1014, 224, 48}},
      {"PanelXfer", [](L l) { return l.PanelXfer; }, {782, 546, 306, 120}, {1173, 819, 459, 180}},
      {"XferRows[0]",
       [](L l) { return l.XferRows.at(0); },
       {782, 564, 306, 30},
       {1173, 846, 459, 45}},
      {"XferRows[2]",
       [](L l) { return l.XferRows.at(2); },
       {782, 632, 306, 30},
       {1173, 948, 459, 45}},
      {"PanelList", [](L l) { return l.PanelList; }, {782, 92, 306, 444}, {1173, 138, 459, 666}},
      {"PanelRows[0]",
       [](L l) { return l.PanelRows.at(0); },
       {782, 92, 306, 26},
       {1173, 138, 459, 39}},
      {"PanelRows[16]",
       [](L l) { return l.PanelRows.at(16); },
       {782, 508, 306, 26},
       {1173, 762, 459, 39}},
      {"Screen", [](L l) { return l.Screen; }, {}, {}},
      {"Src", [](L l) { return l.Src; }, {}, {}},
  };
  // A frame size of 0 x 0 stands for no picture, so Screen and Src must come out empty.
  const ViewerLayout at96 = LayoutViewer({0, 0, 1100, 720}, 96, true, 0, 0, {});
  const ViewerLayout at144 = LayoutViewer({0, 0, 1650, 1080}, 144, true, 0, 0, {});
  for (const auto& c : cases) {
    EXPECT_EQ(show(c.get(at96)), show(c.at96)) << c.name << " at 96 DPI";
    EXPECT_EQ(show(c.get(at144)), show(c.at144)) << c.name << " at 144 DPI";
  }
  EXPECT_EQ(at96.XferRows.size(), 3u);
  // Seventeen rows take 442 of the 444 pixels at 96 DPI and 663 of 666 at 144; an eighteenth would
  // not fit at either.
  EXPECT_EQ(at96.PanelRows.size(), 17u);
  EXPECT_EQ(at144.PanelRows.size(), 17u);
}

// The panel's rectangles exist while it is closed; only the area changes.
TEST(ViewerLayoutTest, ClosedPanelWidensTheArea) {
  // The two layouts differ in the panel switch alone, so any other difference between them comes
  // from it.
  const ViewerLayout closed = LayoutViewer({0, 0, 1100, 720}, 96, false, 0, 0, {});
  const ViewerLayout open = LayoutViewer({0, 0, 1100, 720}, 96, true, 0, 0, {});
  EXPECT_EQ(show(closed.Area), show({0, 44, 1100, 676}));
  EXPECT_EQ(show(closed.Panel), show(open.Panel));
  EXPECT_EQ(closed.PanelRows.size(), open.PanelRows.size());
}

// Row slots are whole rows only: a list one pixel short of a row has none.
TEST(ViewerLayoutTest, RowSlotsFitWholly) {
  struct Case {
    int h;
    size_t slots;
    int listH;
  };
  // List height = H - 44 - 48 (top) - 44 (send) - 10 - 120 (transfers) - 10.
  const Case cases[] = {{301, 0, 25}, {302, 1, 26}, {327, 1, 51}, {328, 2, 52}, {200, 0, -76}};
  // The heights step across the limits: 301 leaves 25, one short of a 26 pixel row, and 302 leaves
  // just enough. At 200 the list height is negative and there must be no slots. The width plays no
  // part in these numbers.
  for (const auto& c : cases) {
    const ViewerLayout l = LayoutViewer({0, 0, 800, c.h}, 96, true, 0, 0, {});
    EXPECT_EQ(l.PanelList.H, c.listH) << "H " << c.h;
    EXPECT_EQ(l.PanelRows.size(), c.slots) << "H " << c.h;
  }
}

TEST(ViewerLayoutTest, ViewportFitAndActualSize) {
  // The area of an 1100 x 720 window at 96 DPI with the panel closed: all that lies below the 44
  // pixel bar.
  const ui::Rect area{0, 44, 1100, 676};
  struct Case {
    const char* name;
    int iw, ih;
    ViewMode mode;
    ui::Rect src, screen;
  };
  // Fitted, 1920 x 1080 is bound by width: 1080 * 1100 / 1920 is 618.75, cut to 618, and centring
  // puts it at 44 + 58 / 2 = 73. At 100% the hidden part is 820 x 404, so a full pan starts the
  // source there. A pan of 7 or -3 counts as 1 or 0. A picture smaller than the area ignores the
  // pan and is centred.
  const Case cases[] = {
      {"larger screen fitted", 1920, 1080, {}, {0, 0, 1920, 1080}, {0, 73, 1100, 618}},
      {"smaller screen enlarged", 800, 600, {}, {0, 0, 800, 600}, {99, 44, 901, 676}},
      {"100% at the top left", 1920, 1080, {true, 0, 0}, {0, 0, 1100, 676}, {0, 44, 1100, 676}},
      {"100% panned right", 1920, 1080, {true, 1, 0}, {820, 0, 1100, 676}, {0, 44, 1100, 676}},
      {"100% panned to the end",
       1920,
       1080,
       {true, 1, 1},
       {820, 404, 1100, 676},
       {0, 44, 1100, 676}},
      {"100% half way", 1920, 1080, {true, 0.5, 0.5}, {410, 202, 1100, 676}, {0, 44, 1100, 676}},
      {"100% pan beyond the edge",
       1920,
       1080,
       {true, 7, -3},
       {820, 0, 1100, 676},
       {0, 44, 1100, 676}},
      {"100% smaller screen centred",
       800,
       600,
       {true, 1, 1},
       {0, 0, 800, 600},
       {150, 82, 800, 600}},
      {"100% wider only", 1920, 600, {true, 1, 1}, {820, 0, 1100, 600}, {0, 82, 1100, 600}},
      {"no picture", 0, 0, {}, {}, {}},
      {"no height", 1920, 0, {true, 0, 0}, {}, {}},
      {"negative width", -5, 100, {}, {}, {}},
  };
  for (const auto& c : cases) {
    auto [src, screen] = Viewport(area, c.iw, c.ih, c.mode);
    EXPECT_EQ(show(src), show(c.src)) << c.name;
    EXPECT_EQ(show(screen), show(c.screen)) << c.name;
  }
  // An area with no room shows nothing.
  for (ui::Rect empty :
       {ui::Rect{0, 44, 0, 676}, ui::Rect{0, 44, 1100, 0}, ui::Rect{0, 44, 10, -3}}) {
    auto [src, screen] = Viewport(empty, 1920, 1080, {});
    EXPECT_EQ(show(src), show({})) << show(empty);
    EXPECT_EQ(show(screen), show({})) << show(empty);
  }
  // The layout places the picture in its area, which the open panel narrows.
  EXPECT_EQ(show(LayoutViewer({0, 0, 1100, 720}, 96, false, 1920, 1080, {}).Screen),
            show({0, 73, 1100, 618}));
  // With the panel open the area is 770 wide, so the picture is 433 high and starts at 44 + 243 /
  // 2 = 165.
  EXPECT_EQ(show(LayoutViewer({0, 0, 1100, 720}, 96, true, 1920, 1080, {}).Screen),
            show({0, 165, 770, 433}));
}

TEST(ViewerLayoutTest, FitRect) {
  struct Case {
    ui::Rect area;
    int w, h;
    ui::Rect want;
  };
  // In the wide case the scale is 0.25, giving a height of 25; half of the 25 spare pixels is cut
  // to 12, hence Y 32. In the tall case the width of 12.5 becomes 12, and the 88 spare pixels put
  // X at 10 + 44 = 54.
  const Case cases[] = {
      {{0, 44, 1100, 676}, 1920, 1080, {0, 73, 1100, 618}},
      {{10, 20, 100, 100}, 50, 50, {10, 20, 100, 100}},  // enlarged, square
      {{10, 20, 100, 50}, 400, 100, {10, 32, 100, 25}},  // wide: width bound
      {{10, 20, 100, 50}, 100, 400, {54, 20, 12, 50}},   // tall: height bound, 12.5 cut
      {{0, 0, 100, 100}, 0, 10, {}},
      {{0, 0, 100, 100}, 10, -1, {}},
      {{0, 0, 0, 100}, 10, 10, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(show(FitRect(c.area, c.w, c.h)), show(c.want))
        << show(c.area) << " " << c.w << "x" << c.h;
}

TEST(ViewerLayoutTest, FracClampsToTheScreen) {
  // Starts away from the origin, so forgetting to subtract X or Y would show.
  const ui::Rect screen{100, 50, 200, 100};
  struct Case {
    int x, y;
    double fx, fy;
  };
  // The point (150, 125) is 50 of 200 across and 75 of 100 down. In the last case only the
  // vertical part is outside, so it alone is clamped.
  const Case cases[] = {
      {100, 50, 0, 0}, {200, 100, 0.5, 0.5}, {300, 150, 1, 1},    {150, 125, 0.25, 0.75},
      {10, 10, 0, 0},  {900, 900, 1, 1},     {250, -40, 0.75, 0},
  };
  for (const auto& c : cases) {
    auto [fx, fy] = Frac(c.x, c.y, screen);
    EXPECT_DOUBLE_EQ(fx, c.fx) << c.x << "," << c.y;
    EXPECT_DOUBLE_EQ(fy, c.fy) << c.x << "," << c.y;
  }
  // One empty side is enough to make both results zero, even though the other side could still be
  // divided.
  for (ui::Rect empty : {ui::Rect{}, ui::Rect{5, 5, 0, 10}, ui::Rect{5, 5, 10, 0}}) {
    auto [fx, fy] = Frac(7, 7, empty);
    EXPECT_EQ(fx, 0);
    EXPECT_EQ(fy, 0);
  }
}

TEST(ViewerLayoutTest, GroupedID) {
  struct Case {
    std::string in, want;
  };
  // Length alone decides, so letters are grouped like digits. The last case has 11 characters with
  // its spaces, which shows that grouping twice changes nothing.
  const Case cases[] = {
      {"482913706", "482 913 706"},
      {"abcdefghi", "abc def ghi"},
      {"48291370", "48291370"},
      {"4829137061", "4829137061"},
      {"", ""},
      {"482 913 706", "482 913 706"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GroupedID(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace app
