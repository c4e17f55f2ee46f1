// Two real brenvo processes on two private X servers against the real
// signalling service: the person sharing their screen on display A, the
// technician on display B, started with --connect. What the technician's
// window shows is read back from display B and compared with what display A
// shows; clicks, keys and the wheel go in with xdotool on B and are watched
// arriving on A; the clipboards through xclip on each display.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/layout.h"
#include "app/main_painter.h"
#include "app/testing/spawn.h"
#include "app/testing/x_scene.h"
#include "app/testing/x_shot.h"
#include "app/viewer_layout.h"
#include "app/viewer_model.h"
#include "app/viewer_painter.h"
#include "base/testing/eventually.h"
#include "capture/testing/x_window.h"
#include "capture/testing/xvfb.h"
#include "fileops/fileops.h"
#include "server/testing/signal_server_process.h"
#include "ui/test_display.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::Eventually;
using testing::Shot;

constexpr std::string_view SharerNumber = "418207953";
constexpr std::string_view TechNumber = "730615284";
constexpr int DPI = 96;  // Xvfb's

// Display A, and the picture put on it right of the main window (moved to
// the top left): four flat blocks around a grey band that
// holds a strip of grey noise, whose JPEG error tells the stream's quality.
constexpr int AW = 1600, AH = 900;
constexpr ui::Rect SceneAt{920, 40, 640, 820};
struct Block {
  ui::Rect R;  // in the picture
  ui::Color C;
};
constexpr Block Blocks[] = {
    {{0, 0, 320, 300}, ui::Hex(0xE0301F)},
    {{320, 0, 320, 300}, ui::Hex(0x2FB24A)},
    {{0, 520, 320, 300}, ui::Hex(0x2563EB)},
    {{320, 520, 320, 300}, ui::Hex(0xF2C230)},
};
constexpr ui::Color Band = ui::Hex(0x6B7280);
constexpr ui::Rect Noise{64, 340, 256, 128};

// The grey level of the noise at (x, y) of the strip for a seed.
std::vector<uint8_t> NoiseLevels(unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> v(static_cast<size_t>(Noise.W) * Noise.H);
  for (auto& b : v)
    b = static_cast<uint8_t>(gen() & 0xFF);
  return v;
}

std::vector<ui::Color> ScenePixels(unsigned seed) {
  std::vector<ui::Color> px(static_cast<size_t>(SceneAt.W) * SceneAt.H, Band);
  auto put = [&](ui::Rect r, auto colourAt) {
    for (int y = r.Y; y < r.Y + r.H; ++y)
      for (int x = r.X; x < r.X + r.W; ++x)
        px[static_cast<size_t>(y) * SceneAt.W + x] = colourAt(x - r.X, y - r.Y);
  };
  for (const Block& b : Blocks)
    put(b.R, [&](int, int) { return b.C; });
  const auto levels = NoiseLevels(seed);
  put(Noise, [&](int x, int y) -> ui::Color {
    const uint32_t v = levels[static_cast<size_t>(y) * Noise.W + x];
    return v | v << 8 | v << 16;
  });
  return px;
}

int Channel(ui::Color c, int i) {
  return static_cast<int>((c >> (8 * i)) & 0xFF);
}

// Every channel within tol.
bool Near(ui::Color a, ui::Color b, int tol) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(Channel(a, i) - Channel(b, i)) > tol) return false;
  return true;
}

// Whether a colour near c appears in r: small text has few pixels, if any,
// of exactly its colour.
bool hasNear(const Shot& s, ui::Rect r, ui::Color c, int tol) {
  for (int y = std::max(r.Y, 0); y < std::min(r.Y + r.H, s.H); ++y)
    for (int x = std::max(r.X, 0); x < std::min(r.X + r.W, s.W); ++x)
      if (Near(s.At(x, y), c, tol)) return true;
  return false;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string ShotDir() {
  const char* d = std::getenv("BRENVO_SHOT_DIR");
  return d ? d : "";
}

int Millis(std::chrono::steady_clock::duration d) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// X's event types (X11/X.h, whose macros clash with GoogleTest's names).
constexpr int XKeyPress = 2, XKeyRelease = 3, XButtonPress = 4, XButtonRelease = 5;

const MainLayout Main96 = LayoutMain({0, 0, MainWidth, MainHeight}, DPI, 0);

// One person at one display: the home and state folders of their brenvo.
struct Desk {
  std::unique_ptr<capture::testing::Xvfb> X;
  fs::path Home, Xdg;
  pid_t Pid = 0;
  std::string Display() const { return X->Display(); }
  std::string Log() const { return ReadFile(Xdg / "state" / "BrenvoConnect" / "brenvo.log"); }
};

class ViewerProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/app_viewer_program_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    auto a = capture::testing::Xvfb::Start(AW, AH);
    ASSERT_TRUE(a) << a.error().Message();
    auto b = capture::testing::Xvfb::Start(1280, 1024);
    ASSERT_TRUE(b) << b.error().Message();
    sharer.X = std::move(*a);
    tech.X = std::move(*b);
    // The state folders live outside the homes, so a home's listing holds
    // only what the test puts there.
    for (auto* d : {&sharer, &tech}) {
      const std::string name = d == &sharer ? "alice" : "dana";
      d->Home = root / name;
      d->Xdg = root / (name + "-xdg");
      fs::create_directories(d->Home);
      fs::create_directories(d->Xdg / "config" / "BrenvoConnect");
    }
    auto s = brenvo::testing::SignalServerProcess::Start();
    ASSERT_TRUE(s) << s.error().Message();
    server = std::move(*s);
  }

  void TearDown() override {
    for (auto* d : {&tech, &sharer}) {
      if (d->Pid > 0) {
        ::kill(d->Pid, SIGKILL);
        ::waitpid(d->Pid, nullptr, 0);
      }
    }
    scene.reset();
    server.reset();
    tech.X.reset();
    sharer.X.reset();
    fs::remove_all(root);
  }

  // Starts brenvo on the desk's display with its own folders and the quiet
  // GTK set-up of the toolkit's tests.
  void spawn(Desk& d, std::vector<std::string> extra) {
    std::vector<std::string> args = {BRENVO_PROGRAM, "-server", server->URL()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<std::string> env = {
        "DISPLAY=" + d.Display(),
        "HOME=" + d.Home.string(),
        "XDG_CONFIG_HOME=" + (d.Xdg / "config").string(),
        "XDG_STATE_HOME=" + (d.Xdg / "state").string(),
        "XDG_DATA_HOME=" + (d.Xdg / "data").string(),
        "XDG_CACHE_HOME=" + (d.Xdg / "cache").string(),
        "GDK_BACKEND=x11",
        "NO_AT_BRIDGE=1",
        "GTK_A11Y=none",
        "GSETTINGS_BACKEND=memory",
        "GTK_IM_MODULE=gtk-im-context-simple",
        "GIO_USE_VFS=local",
        "GIO_USE_VOLUME_MONITOR=unix",
    };
    // The rest of the display and desktop set-up is the test's alone.
    auto spawned = testing::Spawn(args, std::move(env), [](std::string_view name) {
      return name == "WAYLAND_DISPLAY" || name.starts_with("XDG_") || name.starts_with("GDK_") ||
             name.starts_with("GTK_") || name.starts_with("GIO_") || name == "GSETTINGS_BACKEND" ||
             name == "NO_AT_BRIDGE";
    });
    ASSERT_TRUE(spawned) << spawned.error().Message();
    d.Pid = *spawned;
  }

  // A command on a display.
  ui::testing::CommandResult on(const Desk& d, std::vector<std::string> argv,
                                std::string_view input = {}) {
    argv.insert(argv.begin(), {"env", "DISPLAY=" + d.Display()});
    return ui::testing::RunCommand(argv, input, 20s, /*serveLoop=*/false);
  }
  void xdotool(const Desk& d, std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    auto res = on(d, args);
    ASSERT_EQ(res.ExitCode, 0) << args.at(1);
  }
  // The first visible window whose name matches; empty for none.
  std::string window(const Desk& d, const std::string& name) {
    auto found = on(d, {"xdotool", "search", "--onlyvisible", "--name", name});
    if (found.ExitCode != 0) return "";
    return found.Out.substr(0, found.Out.find('\n'));
  }
  void clickAt(const Desk& d, const std::string& win, int x, int y, int button = 1) {
    // No --sync: it waits out its time-out when the pointer is there already.
    // The server has the move before the click all the same: xdotool's
    // connection ends with a round trip.
    xdotool(d, {"mousemove", "--window", win, std::to_string(x), std::to_string(y)});
    xdotool(d, {"click", std::to_string(button)});
  }
  void click(const Desk& d, const std::string& win, ui::Rect r) {
    clickAt(d, win, r.X + r.W / 2, r.Y + r.H / 2);
  }
  std::string clipboard(const Desk& d, std::string_view target = "UTF8_STRING") {
    // Quiet: xclip complains on standard error until the target is offered.
    auto r = on(d, {"sh", "-c",
                    fmt::format("exec xclip -selection clipboard -t {} -o 2>/dev/null", target)});
    return r.ExitCode == 0 ? r.Out : "";
  }
  void copy(const Desk& d, std::string_view text) {
    ASSERT_EQ(on(d, {"xclip", "-selection", "clipboard", "-i"}, text).ExitCode, 0);
  }

  // Waits until the window shows a pixel of colour c in r; the shot is kept
  // in last.
  ::testing::AssertionResult shows(const Desk& d, const std::string& win, ui::Rect r, ui::Color c,
                                   int tol = 0, std::chrono::milliseconds limit = 60s) {
    std::string seen;
    bool ok = Eventually(
        [&] {
          auto s = testing::CaptureWindow(std::stoull(win), d.Display());
          if (!s) {
            seen = s.error().Message();
            return false;
          }
          last = std::move(*s);
          return tol == 0 ? last.Has(r, c) : hasNear(last, r, c, tol);
        },
        limit);
    if (ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << fmt::format("{{{}, {}, {}, {}}} lacks {:06x} {}", r.X, r.Y, r.W, r.H, c, seen);
  }
  ::testing::AssertionResult ready() { return shows(sharer, mainWin, Main96.Header, ColReady); }

  // The technician's window laid out for its size now, with display A's
  // picture.
  ViewerLayout viewerLayout(bool filesOpen = false, ViewMode mode = {}) {
    auto s = testing::CaptureWindow(std::stoull(viewWin), tech.Display());
    EXPECT_TRUE(s) << s.error().Message();
    if (s) last = std::move(*s);
    return LayoutViewer({0, 0, last.W, last.H}, DPI, filesOpen, AW, AH, mode);
  }
  // Where a point of display A is shown in the fitted picture.
  static std::pair<int, int> shownAt(const ViewerLayout& l, int ax, int ay) {
    return {l.Screen.X + static_cast<int>((ax + 0.5) * l.Screen.W / AW),
            l.Screen.Y + static_cast<int>((ay + 0.5) * l.Screen.H / AH)};
  }
  // Whether the picture shows every block of the scene in its colour.
  bool showsScene(const ViewerLayout& l) {
    for (const Block& b : Blocks) {
      auto [x, y] = shownAt(l, SceneAt.X + b.R.X + b.R.W / 2, SceneAt.Y + b.R.Y + b.R.H / 2);
      auto px = testing::CaptureArea(tech.Display(), std::stoull(viewWin), {x, y, 1, 1});
      if (!px || px->Data.empty() || !Near(px->Data[0], b.C, 12)) return false;
    }
    return true;
  }

  void keep(const std::string& name) {
    if (ShotDir().empty()) return;
    auto st = testing::WritePNG(last, ShotDir() + "/" + name);
    EXPECT_TRUE(st) << st.error().Message();
  }

  // Both programs up, the scene on display A, the technician's request
  // allowed and the first frame shown in the technician's window.
  void connect() {
    ASSERT_NO_FATAL_FAILURE(spawn(sharer, {"-id", std::string(SharerNumber)}));
    ASSERT_TRUE(
        Eventually([&] { return !(mainWin = window(sharer, "^BrenvoConnect$")).empty(); }, 60s))
        << "no main window on the sharing display";
    // The toolkit centres it; the scene goes to its right.
    xdotool(sharer, {"windowmove", "--sync", mainWin, "0", "0"});
    ASSERT_TRUE(ready());
    auto sc = testing::XScene::Show(sharer.Display(), SceneAt, ScenePixels(seed));
    ASSERT_TRUE(sc) << sc.error().Message();
    scene = std::move(*sc);

    ASSERT_NO_FATAL_FAILURE(spawn(tech, {"-id", std::string(TechNumber), "--connect",
                                         std::string(SharerNumber), "--name", "Dana Wu"}));
    ASSERT_TRUE(
        Eventually([&] { return !(viewWin = window(tech, "Remote screen$")).empty(); }, 60s))
        << "the technician's window did not appear";
    // The consent card's scrim.
    ASSERT_TRUE(shows(sharer, mainWin, {2, 2, 6, 6}, ColScrim));
    const ViewerLayout l = viewerLayout();
    // The request waits for the person at display A.
    EXPECT_TRUE(shows(tech, viewWin, l.Area, VColWarn));

    // The main window sits at the top left, so its points are the screen's.
    ASSERT_TRUE(testing::Click(sharer.Display(), Main96.ConsentAllow.X + Main96.ConsentAllow.W / 2,
                               Main96.ConsentAllow.Y + Main96.ConsentAllow.H / 2));
    const auto allowed = std::chrono::steady_clock::now();
    // Where "Waiting for permission" stands until the technician hears of it.
    const int boxW = std::min(l.Area.W - 48, 460);
    const ui::Rect headline{l.Area.X + (l.Area.W - boxW) / 2, l.Area.Y + l.Area.H / 2 - 48, boxW,
                            32};
    // The live window paints the picture black until the first frame's
    // tiles come.
    const Block& first = Blocks[0];
    const auto [bx, by] =
        shownAt(l, SceneAt.X + first.R.X + first.R.W / 2, SceneAt.Y + first.R.Y + first.R.H / 2);
    std::optional<std::chrono::steady_clock::duration> granted, live;
    bool seen = Eventually(
        [&] {
          const auto now = std::chrono::steady_clock::now();
          if (!granted) {
            auto h = testing::CaptureArea(tech.Display(), std::stoull(viewWin), headline);
            if (h && !h->Has({0, 0, h->W, h->H}, VColWarn)) granted = now - allowed;
          }
          if (!live) {
            auto p = testing::CaptureArea(tech.Display(), std::stoull(viewWin), {bx, by, 1, 1});
            if (p && !p->Data.empty() && (p->Data[0] == 0 || Near(p->Data[0], first.C, 12)))
              live = now - allowed;
          }
          return showsScene(l);
        },
        60s);
    if (!seen)
      std::cerr << "technician's log:\n" << tech.Log() << "sharer's log:\n" << sharer.Log();
    ASSERT_TRUE(seen) << "the technician's window does not show display A";
    std::cout << fmt::format(
        "Allow to the first remote frame painted: {} ms (the technician's window left "
        "\"Waiting for permission\" after {} ms and showed the picture's place after {} ms)\n",
        Millis(std::chrono::steady_clock::now() - allowed), granted ? Millis(*granted) : -1,
        live ? Millis(*live) : -1);
  }

  fs::path root;
  Desk sharer, tech;
  std::unique_ptr<brenvo::testing::SignalServerProcess> server;
  std::unique_ptr<testing::XScene> scene;
  unsigned seed = 1;
  std::string mainWin, viewWin;  // on display A and B
  Shot last;
};

// A click, a key or the wheel on the technician's display and what display A
// should see of it.
struct Gesture {
  std::string Name;
  int Button = 0;       // xdotool's button number; 0 for a key
  int AX = 0, AY = 0;   // where on display A, for buttons
  unsigned Expect = 0;  // the button display A sees
  bool Placed = false;  // the event's position is checked
};

TEST_F(ViewerProgramTest, TheTechnicianSeesTheScreenAndWorksIt) {
  ASSERT_NO_FATAL_FAILURE(connect());
  const ViewerLayout fit = viewerLayout();

  // Input arrives on display A in a window over the whole screen that takes
  // the focus there (made now: it would hide the consent card).
  auto watch = std::make_unique<capture::testing::XWatchWindow>(sharer.Display(), 30s);
  ASSERT_TRUE(watch->Ok());
  const Gesture gestures[] = {
      {"left click", 1, 200, 700, 1, true},     {"middle click", 2, 1500, 120, 2, true},
      {"right click", 3, 37, 851, 3, true},     {"wheel away", 4, 800, 450, 4, false},
      {"wheel towards", 5, 800, 450, 5, false},
  };
  for (const Gesture& g : gestures) {
    SCOPED_TRACE(g.Name);
    auto [x, y] = shownAt(fit, g.AX, g.AY);
    ASSERT_NO_FATAL_FAILURE(clickAt(tech, viewWin, x, y, g.Button));
    for (int type : {XButtonPress, XButtonRelease}) {
      auto ev = watch->Next();
      ASSERT_TRUE(ev) << "nothing arrived";
      EXPECT_EQ(ev->Type, type);
      EXPECT_EQ(ev->Detail, g.Expect);
      if (g.Placed) {
        // One pixel of the technician's window covers about 1.5 of display A.
        EXPECT_NEAR(ev->X, g.AX, 3);
        EXPECT_NEAR(ev->Y, g.AY, 3);
      }
    }
  }

  // Keys go nowhere until forwarding is switched on.
  xdotool(tech, {"windowfocus", "--sync", viewWin});
  xdotool(tech, {"key", "b"});
  click(tech, viewWin, fit.Kbd);
  // Switched on, under the pointer.
  ASSERT_TRUE(shows(tech, viewWin, fit.Kbd, VColOnH));
  xdotool(tech, {"key", "a"});
  const unsigned a = testing::KeycodeOf(sharer.Display(), "a");
  ASSERT_NE(a, 0u);
  for (int type : {XKeyPress, XKeyRelease}) {
    auto ev = watch->Next();
    ASSERT_TRUE(ev) << "no key arrived";
    EXPECT_EQ(ev->Type, type);
    // Not "b": that one was typed with forwarding off.
    EXPECT_EQ(ev->Detail, a);
  }
  watch.reset();

  // 100%, panned to the top right: the pointer's place in the picture when
  // it leaves it for the zoom button sets the pan.
  const int px = fit.Screen.X + fit.Screen.W - 1, py = fit.Screen.Y;
  xdotool(tech, {"mousemove", "--window", viewWin, std::to_string(px), std::to_string(py)});
  // GTK folds motion events that arrive together into the last one: the
  // move to the zoom button must not come before the viewer has handled
  // this one, which it shows by moving display A's pointer there.
  ASSERT_TRUE(Eventually([&] {
    auto at = on(sharer, {"xdotool", "getmouselocation"});
    int x = -1, y = -1;
    return std::sscanf(at.Out.c_str(), "x:%d y:%d", &x, &y) == 2 && x >= AW - 4 && y <= 3;
  })) << "display A's pointer did not follow to the top right";
  const auto [fx, fy] = Frac(px, py, fit.Screen);
  click(tech, viewWin, fit.Zoom);
  const ViewerLayout full = viewerLayout(false, {.ActualSize = true, .PanU = fx, .PanV = fy});
  const ui::Rect strip{full.Screen.X + SceneAt.X + Noise.X - full.Src.X,
                       full.Screen.Y + SceneAt.Y + Noise.Y - full.Src.Y, Noise.W, Noise.H};
  ASSERT_GE(strip.X, full.Screen.X);
  ASSERT_LE(strip.X + strip.W, full.Screen.X + full.Screen.W);
  ASSERT_LE(strip.Y + strip.H, full.Screen.Y + full.Screen.H);
  // The mean error of the noise strip as shown against the scene's seed.
  auto stripError = [&]() -> double {
    auto s = testing::CaptureArea(tech.Display(), std::stoull(viewWin), strip);
    if (!s || s->W != Noise.W || s->H != Noise.H) return 255;
    const auto levels = NoiseLevels(seed);
    double sum = 0;
    for (size_t i = 0; i < levels.size(); ++i)
      for (int ch = 0; ch < 3; ++ch)
        sum += std::abs(Channel(s->Data[i], ch) - levels[i]);
    return sum / (3.0 * static_cast<double>(levels.size()));
  };
  // Noise unlike the last one differs from it by about 85 on average.
  constexpr double Arrived = 40;
  // A fresh picture at a time until one arrives whose error satisfies good:
  // a picture taken before the tuning reached display A does not count.
  auto quality = [&](auto good) {
    double err = 255;
    bool ok = Eventually(
        [&] {
          ++seed;
          if (!scene->Paint(ScenePixels(seed))) return false;
          return Eventually([&] { return (err = stripError()) < Arrived; }, 30s) && good(err);
        },
        90s);
    return std::make_pair(ok, err);
  };
  constexpr double SharpLimit = 8;  // JPEG quality 92 against 55 on grey noise
  ASSERT_TRUE(Eventually(
      [&] { return tech.Log().find("viewer: tune fps=5 quality=92") != std::string::npos; }));
  auto sharp = quality([](double e) { return e < SharpLimit; });
  EXPECT_TRUE(sharp.first) << "error " << sharp.second;
  last = *testing::CaptureWindow(std::stoull(viewWin), tech.Display());
  keep("viewer-actual-size.png");

  // Two clicks on the preset button: Balanced, then Smooth.
  click(tech, viewWin, full.Quality);
  EXPECT_TRUE(Eventually(
      [&] { return tech.Log().find("viewer: tune fps=12 quality=78") != std::string::npos; }));
  click(tech, viewWin, full.Quality);
  EXPECT_TRUE(Eventually(
      [&] { return tech.Log().find("viewer: tune fps=20 quality=55") != std::string::npos; }));
  auto smooth = quality([](double e) { return e > SharpLimit; });
  EXPECT_TRUE(smooth.first) << "error " << smooth.second;
  std::cout << fmt::format("noise strip error: {:.1f} at Sharp, {:.1f} at Smooth\n", sharp.second,
                           smooth.second);

  // Disconnect: the technician's window goes and display A is ready again.
  click(tech, viewWin, full.Stop);
  EXPECT_TRUE(Eventually([&] { return window(tech, "Remote screen$").empty(); }, 60s));
  EXPECT_TRUE(ready());
}

TEST_F(ViewerProgramTest, ClipboardAndFilesTravelBothWays) {
  std::ofstream(sharer.Home / "report.txt") << "quarterly figures\n";
  std::ofstream(tech.Home / "notes.txt") << "release notes\n";
  ASSERT_NO_FATAL_FAILURE(connect());
  const ViewerLayout l = viewerLayout();

  // Text copied on either side reaches the other, and neither sends back
  // what it was given: display A's activity list has one line per change.
  copy(tech, "from the technician");
  EXPECT_TRUE(Eventually([&] { return clipboard(sharer) == "from the technician"; }));
  copy(sharer, "from the user");
  EXPECT_TRUE(Eventually([&] { return clipboard(tech) == "from the user"; }));
  copy(tech, "once more");
  EXPECT_TRUE(Eventually([&] { return clipboard(sharer) == "once more"; }));
  // Newest first: pasted here, shared by the user, pasted here. An echo
  // would show as a line of the other kind in between.
  auto line = [&](size_t i) {
    ui::Rect r = Main96.FilesRows.at(i);
    return ui::Rect{r.X, r.Y, r.W / 2, r.H};
  };
  auto is = [&](size_t i, ui::Color c, ui::Color not_) {
    return last.Has(line(i), c) && !last.Has(line(i), not_);
  };
  EXPECT_TRUE(Eventually([&] {
    auto s = testing::CaptureWindow(std::stoull(mainWin), sharer.Display());
    if (!s) return false;
    last = std::move(*s);
    return is(0, ColLive, ColInk) && is(1, ColInk, ColLive) && is(2, ColLive, ColInk);
  })) << "the activity list is not: pasted, shared, pasted";

  // A file sent from the panel is stored on display A's side and offered
  // there for pasting.
  click(tech, viewWin, l.Files);
  const ViewerLayout panel = viewerLayout(true);
  ASSERT_TRUE(shows(tech, viewWin, panel.PanelSend, VColBtn));
  click(tech, viewWin, panel.PanelSend);
  auto found = on(tech, {"xdotool", "search", "--sync", "--onlyvisible", "--name",
                         "^" + std::string(PickFilesTitle) + "$"});
  ASSERT_EQ(found.ExitCode, 0) << "no file chooser";
  const std::string chooser = found.Out.substr(0, found.Out.find('\n'));
  auto typePath = [&] {
    xdotool(tech, {"windowfocus", "--sync", chooser});
    xdotool(tech, {"key", "ctrl+l"});
    xdotool(tech, {"key", "ctrl+a"});
    xdotool(tech, {"type", "--delay", "10", (tech.Home / "notes.txt").string()});
  };
  typePath();
  auto typedAt = std::chrono::steady_clock::now();
  const fs::path stored = sharer.Home / "Downloads" / "BrenvoConnect" / "notes.txt";
  // The chooser ignores Enter while it still looks the typed path up. On a
  // loaded machine its completion can also swallow a key of the path: a
  // chooser still open after a while gets the path typed again.
  EXPECT_TRUE(Eventually(
      [&] {
        if (!window(tech, "^" + std::string(PickFilesTitle) + "$").empty()) {
          if (std::chrono::steady_clock::now() - typedAt > 5s) {
            typePath();
            typedAt = std::chrono::steady_clock::now();
          }
          on(tech, {"xdotool", "key", "Return"});
          return false;
        }
        return ReadFile(stored) == "release notes\n";
      },
      60s));
  EXPECT_TRUE(Eventually([&] {
    return clipboard(sharer, "text/uri-list").find("file://" + stored.string()) !=
           std::string::npos;
  }));

  // Display A's home in the panel: the second root, after "/".
  ASSERT_GE(panel.PanelRows.size(), 4u);
  ASSERT_TRUE(shows(tech, viewWin, panel.PanelRows[1], VColInk, 24));
  click(tech, viewWin, panel.PanelRows[1]);
  auto listed = fileops::List(sharer.Home.string());
  ASSERT_TRUE(listed) << listed.error().Message();
  const auto& entries = listed->Entries;
  const auto it = std::find_if(entries.begin(), entries.end(),
                               [](const auto& e) { return e.Name == "report.txt"; });
  ASSERT_NE(it, entries.end());
  const size_t row = static_cast<size_t>(it - entries.begin());
  ASSERT_LT(row, panel.PanelRows.size());
  // The roots are all folders: a file's grey line there means the listing
  // has come.
  ASSERT_TRUE(shows(tech, viewWin, panel.PanelRows[row], VColMuted));
  // The technician's downloads folder is made when the file comes.
  ASSERT_FALSE(fs::exists(tech.Home / "Downloads"));
  click(tech, viewWin, panel.PanelRows[row]);
  const fs::path got = tech.Home / "Downloads" / "BrenvoConnect" / "report.txt";
  EXPECT_TRUE(Eventually([&] { return ReadFile(got) == "quarterly figures\n"; }, 60s));

  // Both transfers listed in the panel.
  EXPECT_TRUE(shows(tech, viewWin, panel.XferRows[1], VColInk, 24));
  // The pointer off the panel, for the picture.
  xdotool(tech, {"mousemove", "--window", viewWin, "5", "5"});
  EXPECT_TRUE(shows(tech, viewWin, panel.XferRows[0], VColInk, 24));
  keep("viewer-live.png");
}

}  // namespace
}  // namespace app
