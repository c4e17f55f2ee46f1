// The fatal message: one line on standard error and exit status 1 without a
// display; an error dialog the user closes with one when there is one.

#include "app/fatal.h"

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "ui/test_display.h"

namespace app {
namespace {

TEST(FatalTest, OneLineOnStandardErrorWithoutADisplay) {
  // A fresh process: the toolkit's threads of the other tests make fork unsafe.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        Fatal("Could not open the BrenvoConnect window.\n\ncannot open display");
      },
      ::testing::ExitedWithCode(1),
      "^brenvo: Could not open the BrenvoConnect window\\. cannot open display\n$");
}

TEST(FatalTest, OneLine) {
  EXPECT_EQ(OneLine("a.\n\nb\r\nc\n"), "a. b c");
  EXPECT_EQ(OneLine("\nplain"), "plain");
}

TEST(FatalTest, TheDialogWaitsForTheUser) {
  auto display = ui::testing::StartDisplay();
  ASSERT_TRUE(display) << display.error().Message();
  // The user: finds the dialog by its title and presses Return in it.
  int found = -1;
  std::thread user([&found] {
    found = ui::testing::RunCommand({"xdotool", "search", "--sync", "--name", "^BrenvoConnect$",
                                     "windowfocus", "--sync", "key", "--window", "%1", "Return"},
                                    {}, std::chrono::seconds(30), false)
                .ExitCode;
  });
  EXPECT_TRUE(ShowErrorDialog("Could not open the BrenvoConnect window.\n\nbad <b>markup</b> %s"));
  user.join();
  EXPECT_EQ(found, 0);  // the dialog was there for the user to close
}

}  // namespace
}  // namespace app
