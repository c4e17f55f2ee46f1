// The choosers on a private Xvfb, answered with xdotool from a helper thread
// while the dialog runs the loop.

#include "ui/pickers.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "ui/test_display.h"

namespace ui {
namespace {

namespace fs = std::filesystem;
using testing::RunCommand;

class PickerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto display = testing::StartDisplay();
    ASSERT_TRUE(display) << display.error().Message();
    ASSERT_TRUE(SetDPIAware());
    auto w = NewWindow("picker owner", "BrenvoTest", 200, 150);
    ASSERT_TRUE(w);
    win = std::move(*w);
    win->QuitOnDestroy = false;
    win->OnPaint = [](Canvas& c, Rect r) { c.Fill(r, 0xFFFFFF); };
    win->Show();
    char tmpl[] = "/tmp/brenvo-pick-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    if (!dir.empty()) fs::remove_all(dir);
  }

  // Answers the dialog titled title, from another thread: waits for it to
  // show, gives it the focus, sends the keys (or types text) given, then
  // presses finalKey until the dialog has returned. Should that never
  // happen, Escape closes it, so a failing test ends instead of hanging.
  std::thread answer(const std::string& title, std::vector<std::vector<std::string>> steps,
                     std::string finalKey) {
    answered = false;
    return std::thread([this, title, steps, finalKey] {
      auto xdotool = [](std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        return RunCommand(args, {}, std::chrono::seconds(20), false);
      };
      auto found = xdotool({"search", "--sync", "--onlyvisible", "--name", title});
      const std::string id = found.Out.substr(0, found.Out.find('\n'));
      if (!id.empty()) {
        xdotool({"windowfocus", "--sync", id});
        for (const auto& step : steps)
          xdotool(step);
      }
      // The chooser ignores Enter while it still looks the typed path up.
      for (int i = 0; i < 50 && !answered; i++) {
        xdotool({"key", finalKey});
        xdotool({"sleep", "0.2"});
      }
      for (int i = 0; i < 50 && !answered; i++) {
        xdotool({"key", "Escape"});
        xdotool({"sleep", "0.2"});
      }
    });
  }

  std::unique_ptr<Window> win;
  std::string dir;
  std::atomic<bool> answered{false};  // the dialog has returned
};

TEST_F(PickerTest, CancelGivesAnEmptyResult) {
  auto t = answer("Cancel me files", {}, "Escape");
  auto files = PickFiles(*win, "Cancel me files");
  answered = true;
  t.join();
  ASSERT_TRUE(files) << files.error().Message();
  EXPECT_TRUE(files->empty());

  auto t2 = answer("Cancel me folder", {}, "Escape");
  auto folder = PickFolder(*win, "Cancel me folder");
  answered = true;
  t2.join();
  ASSERT_TRUE(folder) << folder.error().Message();
  EXPECT_EQ(*folder, "");
}

TEST_F(PickerTest, ATypedFileIsChosen) {
  const std::string file = dir + "/report.txt";
  std::ofstream(file) << "x";
  auto t = answer("Choose files to send", {{"key", "ctrl+l"}, {"type", "--delay", "10", file}},
                  "Return");
  auto files = PickFiles(*win, "Choose files to send to the remote machine");
  answered = true;
  t.join();
  ASSERT_TRUE(files) << files.error().Message();
  EXPECT_EQ(*files, std::vector<std::string>{file});
}

TEST_F(PickerTest, TitlesMustBeText) {
  auto files = PickFiles(*win, std::string("a\0b", 3));
  EXPECT_FALSE(files);
  auto folder = PickFolder(*win, std::string("a\0b", 3));
  EXPECT_FALSE(folder);
}

}  // namespace
}  // namespace ui
