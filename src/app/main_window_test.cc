// The main window on a private Xvfb: what it shows read back from the X
// server, typing and clicks from xdotool, the clipboard from xclip. The agent
// is a stand-in; the window, the toolkit and the model are real.

#include "app/main_window.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/main_painter.h"
#include "app/testing/fake_main_host.h"
#include "ui/test_display.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeHost;
using ui::testing::PumpFor;
using ui::testing::PumpPending;
using ui::testing::PumpUntil;
using ui::testing::RunCommand;

// Each test gets its own store folder, host and clock. Input travels through the X server, so
// after a click or key a test pumps the event loop until the effect is seen rather than checking
// at once.
class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto display = ui::testing::StartDisplay();
    ASSERT_TRUE(display) << display.error().Message();
    ASSERT_TRUE(ui::SetDPIAware());
    // mkdtemp overwrites the six X's in place, so this has to be a writable array.
    char tmpl[] = "/tmp/app_window_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    store = std::make_unique<Store>(UserFolders{.Config = root + "/config"});
    host.state = {.Phase = agent::PhaseReady, .SessionID = "482913706"};
    auto w = MainWindow::New(
        host, *store, clock,
        MainConfig{.ServerURL = "ws://127.0.0.1:8443/ws",
                   .UploadLabel = "al/Downloads/BrenvoConnect",
                   .UploadPath = root + "/Downloads/BrenvoConnect",
                   .SessionID = "482913706"},
        [this](const std::string& server, const std::string& id, const std::string& password,
               const std::string& name) -> base::Status {
          opened.push_back(server + " " + id + " [" + password + "] " + name);
          return {};
        });
    ASSERT_TRUE(w) << w.error().Message();
    win = std::move(*w);
    // Wraps the real paint handler so that the count rises only once a paint has finished. This
    // happens before Show, so the first visible paint is counted too, and shows() relies on the
    // count.
    auto paint = std::move(win->Window().OnPaint);
    win->Window().OnPaint = [this, paint](ui::Canvas& c, ui::Rect b) {
      paint(c, b);
      ++paints;
    };
    win->Model().OnState(host.state);
    win->Window().Show();
    ASSERT_TRUE(PumpUntil([&] { return ui::testing::IsViewable(win->Window()); }));
    PumpPending();
    id = std::to_string(win->Window().Handle());
  }
  void TearDown() override {
    // The window and its model go first, while the host, store and clock they were given are still
    // alive and before the store's folder is deleted.
    win.reset();
    PumpPending();
    fs::remove_all(root);
  }

  void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    auto res = RunCommand(args);
    // A failed ASSERT here leaves only this helper; the test itself runs on with the failure
    // recorded. Index 1 is the subcommand, since "xdotool" was put in front.
    ASSERT_EQ(res.ExitCode, 0) << args.at(1);
  }
  void click(int x, int y) {
    xdotool({"mousemove", "--sync", "--window", id, std::to_string(x), std::to_string(y)});
    xdotool({"click", "1"});
  }
  void type(const std::string& text) {
    xdotool({"windowfocus", "--sync", id});
    xdotool({"type", "--delay", "5", text});
  }
  // Waits until the window shows colour c somewhere in r, reading the
  // screen after each paint (reading it in a loop would starve the paints).
  ::testing::AssertionResult shows(ui::Rect r, ui::Color c) {
    ui::Color seen = 0;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (true) {
      // Taken before the screen is read, so a paint landing during the read still counts as newer
      // and leads to another look.
      int before = paints;
      auto px = ui::testing::ReadPixels(win->Window());
      // A capture too small to hold r is skipped, which keeps the pixel lookups in range.
      if (px.W >= r.X + r.W && px.H >= r.Y + r.H) {
        seen = px.At(r.X, r.Y);
        for (int y = r.Y; y < r.Y + r.H; ++y)
          for (int x = r.X; x < r.X + r.W; ++x)
            if (px.At(x, y) == c) return ::testing::AssertionSuccess();
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Waits only for what is left of the 5 seconds. The 530 ms repaint timer brings new paints
      // even when nothing else changes, so there are about nine further looks before giving up.
      if (left <= 0ms || !PumpUntil([&] { return paints > before; }, left)) break;
      PumpPending();
    }
    return ::testing::AssertionFailure()
           << fmt::format("{{{}, {}, {}, {}}} lacks {:06x} ({:06x} at its corner)", r.X, r.Y, r.W,
                          r.H, c, seen);
  }
  ::testing::AssertionResult shows(int x, int y, ui::Color c) { return shows({x, y, 1, 1}, c); }
  // Changes the host's copy and hands the same state to the model, so the two agree.
  void setPhase(agent::Phase p) {
    host.state.Phase = p;
    win->Model().OnState(host.state);
  }

  std::string root;
  std::unique_ptr<Store> store;
  base::ManualClock clock;
  FakeHost host;
  std::vector<std::string> opened;
  std::unique_ptr<MainWindow> win;
  int paints = 0;
  std::string id;
};

TEST_F(MainWindowTest, TypingANameAndANumberThenEnterConnects) {
  const MainLayout l = LayoutMain({0, 0, 880, 610}, 96, 0);
  // The layout above is computed for 880 x 610 at 96 DPI with no recent rows. Every click and
  // colour probe uses its coordinates, so the test stops here if the real client area differs.
  ASSERT_EQ(win->ClientArea(), (ui::Rect{0, 0, 880, 610}));
  const ui::Color disabled = ui::Mix(ColAccent, ColGround, 0.66);
  EXPECT_TRUE(shows(l.Connect.X + 4, l.Connect.Y + l.Connect.H / 2, disabled));
  EXPECT_TRUE(shows(5, 5, ColCard));

  click(l.FieldName.X + 20, l.FieldName.Y + 20);
  EXPECT_TRUE(PumpUntil([&] { return win->Model().Focus() == FieldTechName; }));
  EXPECT_TRUE(shows(l.FieldName.X, l.FieldName.Y + 20, ColAccent));  // the focus ring
  type("Wenna");
  EXPECT_TRUE(PumpUntil([&] { return win->Model().TechName() == "Wenna"; }));
  click(l.FieldID.X + 20, l.FieldID.Y + 20);
  // The letter is dropped: ten typed characters leave the nine digits 123456789, which is enough
  // to enable Connect.
  type("12a3456789");
  EXPECT_TRUE(PumpUntil([&] { return win->Model().Partner() == "123456789"; }));
  EXPECT_TRUE(
      shows(l.Connect.X + l.Connect.W / 2, l.Connect.Y + 1, ui::Lighten(ColAccentTop, 0.5)));

  xdotool({"key", "Return"});
  EXPECT_TRUE(PumpUntil([&] { return !opened.empty(); }));
  // The brackets are empty because no password was typed.
  EXPECT_EQ(opened, std::vector<std::string>{"ws://127.0.0.1:8443/ws 123456789 [] Wenna"});
  EXPECT_EQ(store->LoadSettings().TechnicianName, "Wenna");
  // The saved session number is this machine's own, from the config; the number dialled goes to
  // the recent list instead.
  EXPECT_EQ(store->LoadSettings().SessionID, "482913706");
  ASSERT_EQ(store->LoadRecents().size(), 1u);
  EXPECT_EQ(store->LoadRecents()[0].ID, "123456789");
  // The RECENT list appears with the new row.
  const MainLayout with1 = LayoutMain({0, 0, 880, 610}, 96, 1);
  // Laid out again for one recent entry, since l was computed for an empty list. Any ink pixel in
  // the row's first 120 columns will do, so the test does not depend on exact glyph shapes.
  const ui::Rect row = with1.RecentRows[0];
  EXPECT_TRUE(shows({row.X, row.Y, 120, row.H}, ColInk));
}

TEST_F(MainWindowTest, TheWindowCarriesTheIconAndItsNames) {
  auto props = RunCommand({"xprop", "-id", id, "_NET_WM_ICON", "WM_CLASS", "WM_NAME"});
  ASSERT_EQ(props.ExitCode, 0);
  for (auto size : {"Icon (16 x 16)", "Icon (32 x 32)", "Icon (48 x 48)"})
    EXPECT_NE(props.Out.find(size), std::string::npos) << size;
  EXPECT_NE(props.Out.find("WM_NAME(STRING) = \"BrenvoConnect\""), std::string::npos)
      << props.Out.substr(props.Out.find("WM_NAME"));
}

TEST_F(MainWindowTest, EscapeDeclinesARequest) {
  host.state.ViewerName = "Wenna";
  host.state.RequestID = 7;
  // The deadline is measured on the manual clock, which the test never advances, so the request
  // cannot run out however slow the run is.
  host.state.ConsentDeadline = clock.Now() + 60s;
  setPhase(agent::PhaseConsent);
  EXPECT_TRUE(shows(5, 5, ColScrim));
  // Only the card's buttons react: a click on the hidden Connect does nothing.
  const MainLayout l = LayoutMain({0, 0, 880, 610}, 96, 0);
  click(l.Connect.X + 10, l.Connect.Y + 10);
  xdotool({"windowfocus", "--sync", id});
  xdotool({"key", "Escape"});
  EXPECT_TRUE(PumpUntil([&] { return !host.calls.empty(); }));
  // The wait above ends at the first call. Pumping a little longer gives an unwanted second call,
  // such as one from the click on Connect, time to show up before the exact comparison.
  PumpFor(50ms);
  EXPECT_EQ(host.calls, std::vector<std::string>{"decline"});
  // No new phase has been passed to the model since the decline, so the card still takes a click
  // and one test covers both answers.
  click(l.ConsentAllow.X + 10, l.ConsentAllow.Y + 10);
  EXPECT_TRUE(PumpUntil([&] { return host.calls.size() == 2; }));
  EXPECT_EQ(host.calls.back(), "approve");
  // Both answers name the request the card was painted for.
  EXPECT_EQ(host.answered, (std::vector<uint64_t>{7, 7}));
}

TEST_F(MainWindowTest, ClipboardTextBothWaysDuringASession) {
  setPhase(agent::PhaseLive);
  auto res = RunCommand({"xclip", "-selection", "clipboard", "-i"}, "from xclip");
  ASSERT_EQ(res.ExitCode, 0);
  // Once xclip takes the clipboard over, the change notice makes the model read the text and send
  // it to the host.
  EXPECT_TRUE(PumpUntil([&] { return std::ranges::count(host.calls, "send from xclip") == 1; }));

  win->Model().OnClipboardOffered("from the technician", "Wenna");
  // This process now owns the clipboard, so its event loop has to keep running while xclip asks
  // for the text.
  auto out = RunCommand({"xclip", "-selection", "clipboard", "-o"});
  EXPECT_EQ(out.Out, "from the technician");
  // Setting the clipboard can itself raise a change notice. The extra 100 ms lets it arrive, and
  // the count of 0 then shows that the technician's text is not echoed back.
  PumpFor(100ms);
  EXPECT_EQ(std::ranges::count(host.calls, "send from the technician"), 0);
  ASSERT_FALSE(win->Model().Feed().Items.empty());
  EXPECT_EQ(win->Model().Feed().Items[0].Kind, agent::ClipboardReplaced);
}

TEST_F(MainWindowTest, CopyPutsTheBareNumberOnTheClipboard) {
  const MainLayout l = LayoutMain({0, 0, 880, 610}, 96, 0);
  click(l.CopyID.X + 10, l.CopyID.Y + 10);
  EXPECT_TRUE(PumpUntil([&] {
    return RunCommand({"xclip", "-selection", "clipboard", "-o"}).Out == "482913706";
  }));
  // The label is timed by the manual clock, which stands still here, so "Copied" cannot expire
  // before this check.
  EXPECT_EQ(win->Model().GhostLabel("Copy", "copyID"), "Copied");
}

}  // namespace
}  // namespace app
