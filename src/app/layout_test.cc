/*
 * Compares the layout with a table of expected rectangles, each given for two densities.
 * LayoutMain runs once per density, and a small function in each table row picks the rectangle to
 * compare from either result. The list lengths are checked at the end, along with a window that
 * has no recent connections. A changed length in the layout shows up here as a failure under the
 * rectangle's name, and also under those placed from it.
 */
#include "app/layout.h"

#include <functional>

#include <gtest/gtest.h>

namespace app {
namespace {

// Rectangles are compared as text, so a failure prints all four numbers in the order X, Y, W, H.
std::string show(const ui::Rect& r) {
  return "{" + std::to_string(r.X) + ", " + std::to_string(r.Y) + ", " + std::to_string(r.W) +
         ", " + std::to_string(r.H) + "}";
}

// Every rectangle of the window at 96 DPI (880 x 610) and 144 DPI (1320 x 915),
// with two RECENT rows.
TEST(LayoutTest, EveryRectangleAtBothDensities) {
  // One rectangle: its name for the failure message, a function that picks it from a layout, and
  // its expected value at each density.
  struct Case {
    const char* name;
    std::function<ui::Rect(const MainLayout&)> get;
    ui::Rect at96, at144;
  };
  using L = const MainLayout&;
  // Most numbers at 144 DPI are 1.5 times those at 96, but not all. Rules stay 1 pixel thick. The
  // consent card's top goes from 149 to 223, since (915 - 468) / 2 drops a half, and the card's
  // contents follow it: ConsentEyebrow is at 223 + 51, or 274. FilesEyebrow is as wide as IDRule
  // only at these sizes: its 330 is what the column leaves beside ShareClip, 452 - 112 - 10, while
  // the rule's width is fixed.
  const Case cases[] = {
      {"Header", [](L l) { return l.Header; }, {0, 0, 880, 58}, {0, 0, 1320, 87}},
      {"Stop", [](L l) { return l.Stop; }, {768, 14, 92, 30}, {1152, 21, 138, 45}},
      {"Divider", [](L l) { return l.Divider; }, {510, 84, 1, 470}, {765, 126, 1, 705}},
      {"LeftCol", [](L l) { return l.LeftCol; }, {32, 88, 452, 462}, {48, 132, 678, 693}},
      {"RightCol", [](L l) { return l.RightCol; }, {542, 88, 306, 462}, {813, 132, 459, 693}},
      {"LeftEyebrow", [](L l) { return l.LeftEyebrow; }, {32, 88, 452, 16}, {48, 132, 678, 24}},
      {"IDLabel", [](L l) { return l.IDLabel; }, {32, 126, 452, 16}, {48, 189, 678, 24}},
      {"IDText", [](L l) { return l.IDText; }, {32, 144, 452, 64}, {48, 216, 678, 96}},
      {"IDRule", [](L l) { return l.IDRule; }, {32, 214, 330, 1}, {48, 321, 495, 1}},
      {"CopyID", [](L l) { return l.CopyID; }, {422, 162, 62, 26}, {633, 243, 93, 39}},
      {"LeftSep", [](L l) { return l.LeftSep; }, {32, 246, 452, 1}, {48, 369, 678, 1}},
      {"Hint", [](L l) { return l.Hint; }, {32, 264, 452, 76}, {48, 396, 678, 114}},
      {"FilesEyebrow", [](L l) { return l.FilesEyebrow; }, {32, 360, 330, 16}, {48, 540, 495, 24}},
      {"ShareClip", [](L l) { return l.ShareClip; }, {372, 356, 112, 24}, {558, 534, 168, 36}},
      {"FilesSummary", [](L l) { return l.FilesSummary; }, {32, 382, 452, 18}, {48, 573, 678, 27}},
      {"FilesIdle", [](L l) { return l.FilesIdle; }, {32, 382, 452, 56}, {48, 573, 678, 84}},
      {"FilesRows[0]",
       [](L l) { return l.FilesRows.at(0); },
       {32, 408, 452, 22},
       {48, 612, 678, 33}},
      {"FilesRows[1]",
       [](L l) { return l.FilesRows.at(1); },
       {32, 434, 452, 22},
       {48, 651, 678, 33}},
      {"FilesRows[2]",
       [](L l) { return l.FilesRows.at(2); },
       {32, 460, 452, 22},
       {48, 690, 678, 33}},
      {"FilesPath", [](L l) { return l.FilesPath; }, {32, 510, 452, 18}, {48, 765, 678, 27}},
      {"RightEyebrow", [](L l) { return l.RightEyebrow; }, {542, 88, 306, 16}, {813, 132, 459, 24}},
      {"NameLabel", [](L l) { return l.NameLabel; }, {542, 122, 306, 16}, {813, 183, 459, 24}},
      {"FieldName", [](L l) { return l.FieldName; }, {542, 140, 306, 42}, {813, 210, 459, 63}},
      {"FieldIDLabel",
       [](L l) { return l.FieldIDLabel; },
       {542, 194, 306, 16},
       {813, 291, 459, 24}},
      {"FieldID", [](L l) { return l.FieldID; }, {542, 212, 306, 42}, {813, 318, 459, 63}},
      {"Connect", [](L l) { return l.Connect; }, {542, 270, 306, 44}, {813, 405, 459, 66}},
      {"RecentEyebrow",
       [](L l) { return l.RecentEyebrow; },
       {542, 334, 306, 16},
       {813, 501, 459, 24}},
      {"RecentRows[0]",
       [](L l) { return l.RecentRows.at(0); },
       {542, 356, 306, 28},
       {813, 534, 459, 42}},
      {"RecentRows[1]",
       [](L l) { return l.RecentRows.at(1); },
       {542, 388, 306, 28},
       {813, 582, 459, 42}},
      {"ConsentCard",
       [](L l) { return l.ConsentCard; },
       {180, 149, 520, 312},
       {270, 223, 780, 468}},
      {"ConsentEyebrow",
       [](L l) { return l.ConsentEyebrow; },
       {214, 183, 452, 16},
       {321, 274, 678, 24}},
      {"ConsentHeadline",
       [](L l) { return l.ConsentHeadline; },
       {214, 213, 452, 64},
       {321, 319, 678, 96}},
      {"ConsentBody", [](L l) { return l.ConsentBody; }, {214, 283, 452, 68}, {321, 424, 678, 102}},
      {"ConsentCount",
       [](L l) { return l.ConsentCount; },
       {214, 357, 452, 18},
       {321, 535, 678, 27}},
      {"ConsentAllow",
       [](L l) { return l.ConsentAllow; },
       {534, 385, 132, 42},
       {801, 577, 198, 63}},
      {"ConsentDecline",
       [](L l) { return l.ConsentDecline; },
       {410, 385, 112, 42},
       {615, 577, 168, 63}},
      {"Footer", [](L l) { return l.Footer; }, {0, 580, 880, 30}, {0, 870, 1320, 45}},
      {"ArrivalBar", [](L l) { return l.ArrivalBar; }, {0, 534, 880, 46}, {0, 801, 1320, 69}},
      {"ArrivalSave", [](L l) { return l.ArrivalSave; }, {644, 542, 112, 30}, {966, 813, 168, 45}},
      {"ArrivalHide", [](L l) { return l.ArrivalHide; }, {766, 542, 92, 30}, {1149, 813, 138, 45}},
  };
  // The smallest window, MainWidth by MainHeight. Two recent connections are asked for because the
  // table reads RecentRows at 0 and 1, and at() throws when a row is not there.
  const MainLayout at96 = LayoutMain({0, 0, 880, 610}, 96, 2);
  // The same logical window at 1.5 times the density: 880 * 1.5 is 1320 and 610 * 1.5 is 915.
  const MainLayout at144 = LayoutMain({0, 0, 1320, 915}, 144, 2);
  for (const auto& c : cases) {
    // EXPECT rather than ASSERT, so one run reports all the rectangles that moved.
    EXPECT_EQ(show(c.get(at96)), show(c.at96)) << c.name << " at 96 DPI";
    EXPECT_EQ(show(c.get(at144)), show(c.at144)) << c.name << " at 144 DPI";
  }
  // The number of file rows comes from FeedRows and does not depend on the client size or on
  // recents.
  EXPECT_EQ(at96.FilesRows.size(), 3u);
  EXPECT_EQ(at96.RecentRows.size(), 2u);
  // With no recent connections the list is empty, so code that walks the rows has nothing to draw
  // or hit.
  EXPECT_TRUE(LayoutMain({0, 0, 880, 610}, 96, 0).RecentRows.empty());
}

}  // namespace
}  // namespace app
