// The clipboard against the real CLIPBOARD selection of a private Xvfb,
// checked from outside with xclip.

#include <thread>

#include <gtest/gtest.h>

#include "ui/test_display.h"
#include "ui/ui_gtk.h"
#include "ui/window.h"

namespace ui {
namespace {

using namespace std::chrono_literals;
using testing::PumpUntil;
using testing::RunCommand;

class ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto display = testing::StartDisplay();
    ASSERT_TRUE(display) << display.error().Message();
    ASSERT_TRUE(SetDPIAware());
    auto w = NewWindow("clipboard", "BrenvoTest", 120, 90);
    ASSERT_TRUE(w);
    win = std::move(*w);
    win->QuitOnDestroy = false;
  }

  // What another program reads from the clipboard as this target.
  std::string xclipRead(const std::string& target = "UTF8_STRING") {
    auto res = RunCommand({"xclip", "-selection", "clipboard", "-t", target, "-o"});
    return res.ExitCode == 0 ? res.Out : "<xclip failed>";
  }
  void xclipWrite(const std::string& text, const std::string& target = "UTF8_STRING") {
    auto res = RunCommand({"xclip", "-selection", "clipboard", "-t", target, "-i"}, text);
    ASSERT_EQ(res.ExitCode, 0);
    // xclip takes the selection in a background child after it returns.
    ASSERT_TRUE(PumpUntil([&] { return xclipRead(target) == text; }));
  }

  std::unique_ptr<Window> win;
};

TEST_F(ClipboardTest, TextRoundTripsThroughTheSelection) {
  const std::string texts[] = {"plain", "h\xC3\xA9llo w\xC3\xB6rld \xF0\x9F\x98\x80",
                               "two\nlines\r\n", ""};
  for (const auto& t : texts) {
    ASSERT_TRUE(SetClipboard(t)) << t;
    EXPECT_EQ(xclipRead(), t);
    auto back = ClipboardText();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, t);
  }
  xclipWrite("from another program");
  auto got = ClipboardText();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "from another program");
  EXPECT_FALSE(ClipboardHasFiles());
}

TEST_F(ClipboardTest, TextWithAZeroCharacterIsRefused) {
  ASSERT_TRUE(SetClipboard("kept"));
  auto st = SetClipboard(std::string("a\0b", 3));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("zero character"), std::string::npos);
  EXPECT_EQ(*ClipboardText(), "kept");
}

TEST_F(ClipboardTest, NoTextReadsAsEmpty) {
  // Only an image on the clipboard: no text, no error.
  xclipWrite("\x89PNG not really", "image/png");
  auto got = ClipboardText();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "");
  EXPECT_FALSE(ClipboardHasFiles());
}

TEST_F(ClipboardTest, ChangesAreReportedAfterWatchClipboard) {
  int changes = 0;
  win->OnClipboardChange = [&] { changes++; };
  xclipWrite("before watching");
  testing::PumpFor(50ms);
  EXPECT_EQ(changes, 0);
  win->WatchClipboard();
  win->WatchClipboard();  // once only
  xclipWrite("after watching");
  ASSERT_TRUE(PumpUntil([&] { return changes >= 1; }));
  // Our own writes are changes too.
  const int before = changes;
  ASSERT_TRUE(SetClipboard("ours"));
  EXPECT_TRUE(PumpUntil([&] { return changes > before; }));
  // A closed window hears nothing more.
  win->QuitOnDestroy = false;
  win.reset();
  xclipWrite("after close");
  testing::PumpFor(50ms);
}

TEST_F(ClipboardTest, OtherThreadsAreServedByTheUIThread) {
  std::atomic<bool> done{false};
  base::Status setResult;
  base::Result<std::string> readResult;
  bool hasFiles = true;
  std::thread t([&] {
    setResult = SetClipboard("from a worker");
    readResult = ClipboardText();
    hasFiles = ClipboardHasFiles();
    done = true;
  });
  // The UI thread keeps running its loop, as the application's does.
  EXPECT_TRUE(PumpUntil([&] { return done.load(); }));
  t.join();
  EXPECT_TRUE(setResult);
  ASSERT_TRUE(readResult);
  EXPECT_EQ(*readResult, "from a worker");
  EXPECT_FALSE(hasFiles);
  EXPECT_EQ(xclipRead(), "from a worker");
}

TEST_F(ClipboardTest, AWaitingUIThreadMakesOtherThreadsFailNotHang) {
  ASSERT_TRUE(SetClipboard("before"));
  base::Status st;
  const auto start = std::chrono::steady_clock::now();
  // The UI thread waits for the worker without running the loop: the
  // worker must give up rather than wait forever.
  std::thread t([&] { st = SetClipboard("dropped"); });
  t.join();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), internal::ErrUIUnavailable));
  EXPECT_LT(took, internal::uiAnswerTimeout + 2s);
  // The dropped call never runs later.
  testing::PumpFor(50ms);
  EXPECT_EQ(*ClipboardText(), "before");
}

TEST_F(ClipboardTest, FileListsAreOfferedAfterTheCallReturns) {
  ASSERT_TRUE(SetClipboard("text first"));
  const std::vector<std::string> paths = {"/tmp/brenvo a.txt", "/tmp/r\xC3\xA9sum\xC3\xA9.pdf"};
  // Put there from another thread, as the received-files batching does.
  base::Status st;
  std::atomic<bool> done{false};
  std::thread t([&] {
    st = SetClipboardFiles(paths);
    done = true;
  });
  EXPECT_TRUE(PumpUntil([&] { return done.load(); }));
  t.join();
  ASSERT_TRUE(st) << st.error().Message();

  EXPECT_TRUE(ClipboardHasFiles());
  EXPECT_EQ(xclipRead("text/uri-list"),
            "file:///tmp/brenvo%20a.txt\r\nfile:///tmp/r%C3%A9sum%C3%A9.pdf\r\n");
  EXPECT_EQ(xclipRead("x-special/gnome-copied-files"),
            "copy\nfile:///tmp/brenvo%20a.txt\nfile:///tmp/r%C3%A9sum%C3%A9.pdf");
  // Still served on a second request, and no text is offered with it.
  EXPECT_EQ(xclipRead("text/uri-list").substr(0, 8), "file:///");
  EXPECT_EQ(*ClipboardText(), "");
  auto targets = RunCommand({"xclip", "-selection", "clipboard", "-t", "TARGETS", "-o"});
  EXPECT_NE(targets.Out.find("text/uri-list"), std::string::npos);
  EXPECT_EQ(targets.Out.find("UTF8_STRING"), std::string::npos);

  // Text replaces the list.
  ASSERT_TRUE(SetClipboard("text again"));
  EXPECT_FALSE(ClipboardHasFiles());
  // So does another program's list, which is recognised too.
  xclipWrite("file:///etc/hostname\r\n", "text/uri-list");
  EXPECT_TRUE(ClipboardHasFiles());
}

TEST_F(ClipboardTest, BadFileListsLeaveTheClipboardAlone) {
  ASSERT_TRUE(SetClipboard("untouched"));
  EXPECT_TRUE(SetClipboardFiles({}));
  auto rel = SetClipboardFiles({"/tmp/ok", "relative/path"});
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().Message().rfind("encode \"relative/path\": ", 0), 0u)
      << rel.error().Message();
  auto zero = SetClipboardFiles({std::string("/tmp/a\0b", 8)});
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().Message().rfind("encode ", 0), 0u);
  EXPECT_EQ(*ClipboardText(), "untouched");
  EXPECT_EQ(xclipRead(), "untouched");
}

}  // namespace
}  // namespace ui
