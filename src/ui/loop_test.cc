// The message loop and the primary window. A binary of its own, so that the
// first window it makes is the first window of the process.

#include <gtest/gtest.h>

#include "ui/test_display.h"
#include "ui/ui_gtk.h"
#include "ui/window.h"

namespace ui {
namespace {

TEST(LoopTest, FirstWindowEndsRunAndLaterOnesDoNot) {
  auto display = testing::StartDisplay();
  ASSERT_TRUE(display) << display.error().Message();
  ASSERT_TRUE(SetDPIAware());
  auto first = NewWindow("first", "BrenvoLoop", 160, 120);
  auto second = NewWindow("second", "BrenvoLoop", 160, 120);
  ASSERT_TRUE(first && second);
  Window& w1 = **first;
  Window& w2 = **second;
  EXPECT_TRUE(w1.QuitOnDestroy);
  EXPECT_FALSE(w2.QuitOnDestroy);

  std::vector<std::string> steps;
  w1.OnPaint = [&](Canvas& c, Rect r) {
    c.Fill(r, 0);
    if (steps.empty()) {
      steps.push_back("painted");
      w2.Close();  // the second window closes; the loop goes on
    }
  };
  w2.OnPaint = [](Canvas& c, Rect r) { c.Fill(r, 0xFFFFFF); };
  w2.OnClose = [&] {
    steps.push_back("second closed");
    // Ask from a timer so that the loop must still be running to see it.
    w1.StartTimer(1, 30);
    w1.OnPaint = [&](Canvas& c, Rect r) {
      c.Fill(r, 0);
      if (steps.back() == "second closed") {
        steps.push_back("first closing");
        w1.Close();
      }
    };
    return true;
  };
  // A watchdog, so a loop that never ends fails instead of hanging.
  bool watchdog = false;
  guint dog = g_timeout_add_seconds(
      20,
      [](gpointer data) -> gboolean {
        *static_cast<bool*>(data) = true;
        ui::internal::RequestQuit();
        return G_SOURCE_REMOVE;
      },
      &watchdog);
  w1.Show();
  w2.Show();
  w1.Run();
  EXPECT_FALSE(watchdog);
  if (!watchdog) g_source_remove(dog);
  EXPECT_EQ(steps, (std::vector<std::string>{"painted", "second closed", "first closing"}));
  EXPECT_FALSE(w1.IsOpen());
  EXPECT_FALSE(w2.IsOpen());

  // Only the first window of the process is the primary one.
  auto third = NewWindow("third", "BrenvoLoop", 100, 100);
  ASSERT_TRUE(third);
  EXPECT_FALSE((*third)->QuitOnDestroy);
}

}  // namespace
}  // namespace ui
