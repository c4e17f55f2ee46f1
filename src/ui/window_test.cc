// Windows under a real X server (a private Xvfb): painting read back from
// the screen, timers, repaint requests from other threads, closing, and
// pointer and key events injected with xdotool.

#include "ui/window.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "ui/test_display.h"
#include "ui/ui_gtk.h"
#include "ui/x_client.h"

namespace ui {
namespace {

using namespace std::chrono_literals;
using testing::PumpFor;
using testing::PumpPending;
using testing::PumpUntil;
using testing::RunCommand;

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto display = testing::StartDisplay();
    ASSERT_TRUE(display) << display.error().Message();
    ASSERT_TRUE(SetDPIAware());
  }

  // A shown window with a paint counter, once it is on the screen and painted.
  std::unique_ptr<Window> open(int w, int h, std::function<void(Canvas&, Rect)> paint = nullptr) {
    auto win = NewWindow("test window", "BrenvoTest", w, h);
    EXPECT_TRUE(win) << win.error().Message();
    if (!win) return nullptr;
    (*win)->OnPaint = [this, paint](Canvas& c, Rect r) {
      paints++;
      lastPaintRect = r;
      if (paint) paint(c, r);
    };
    (*win)->Show();
    Window* raw = win->get();
    EXPECT_TRUE(PumpUntil([&] { return paints > 0 && testing::IsViewable(*raw); }));
    PumpPending();
    return std::move(*win);
  }

  // Runs xdotool with these arguments, expecting success.
  void xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto res = RunCommand(argv);
    ASSERT_EQ(res.ExitCode, 0) << "xdotool " << args.at(0);
  }

  int paints = 0;
  Rect lastPaintRect;
};

TEST_F(WindowTest, NewWindowIsHiddenCentredAndSized) {
  auto win = NewWindow("Centred", "BrenvoTest", 300, 200);
  ASSERT_TRUE(win);
  Window& w = **win;
  EXPECT_FALSE(testing::IsViewable(w));
  EXPECT_NE(w.Handle(), 0u);
  EXPECT_EQ(w.ClientSize(), std::make_pair(300, 200));
  EXPECT_EQ(w.DPI(), 96);
  EXPECT_EQ(w.Scale(100), 100);
  w.OnPaint = [](Canvas& c, Rect r) { c.Fill(r, 0); };
  w.Show();
  ASSERT_TRUE(PumpUntil([&] { return testing::IsViewable(w); }));
  PumpPending();
  gint x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(internal::NativeWindow::Of(w).area), &x, &y);
  // 20 pixels above the middle of the 1280 x 1024 screen.
  EXPECT_EQ(x, (1280 - 300) / 2);
  EXPECT_EQ(y, (1024 - 200) / 2 - 20);
  EXPECT_EQ(w.ClientSize(), std::make_pair(300, 200));
}

TEST_F(WindowTest, NewWindowRefusesZeroCharacters) {
  auto bad = NewWindow(std::string("ti\0tle", 6), "BrenvoTest", 100, 100);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("zero character"), std::string::npos);
  EXPECT_FALSE(NewWindow("title", std::string("cl\0ass", 6), 100, 100));
}

TEST_F(WindowTest, PaintedPrimitivesReachTheScreen) {
  constexpr Color bg = 0xF0F0F0, red = 0x0000FF, blue = 0xFF0000, black = 0x000000,
                  green = 0x00FF00;
  // 2 x 2 image: red, green / blue, white (blue, green, red, x bytes).
  const std::vector<uint8_t> img = {0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 0, 255, 255, 255, 0};
  auto win = open(240, 200, [&](Canvas& c, Rect r) {
    c.Fill(r, bg);
    c.Fill({10, 10, 30, 20}, red);
    c.HLine(10, 40, 50, 1, black);
    c.RoundRect({60, 10, 50, 40}, 8, blue, black);
    c.GradientV({10, 50, 20, 100}, black, 0xFFFFFF);
    c.DrawImage({120, 60, 40, 40}, 2, 2, img, {0, 0, 2, 2});
    c.Circle(200, 30, 10, green);
    c.RoundRectGradientV({40, 160, 60, 30}, 10, red, blue);
  });
  ASSERT_TRUE(win);
  auto px = testing::ReadPixels(*win);
  ASSERT_EQ(px.W, 240);
  ASSERT_EQ(px.H, 200);
  EXPECT_EQ(lastPaintRect, (Rect{0, 0, 240, 200}));

  // Fills are exact, right and bottom edges exclusive.
  EXPECT_EQ(px.At(10, 10), red);
  EXPECT_EQ(px.At(39, 29), red);
  EXPECT_EQ(px.At(40, 10), bg);
  EXPECT_EQ(px.At(10, 30), bg);
  EXPECT_EQ(px.At(9, 10), bg);
  // A one-pixel rule.
  EXPECT_EQ(px.At(30, 40), black);
  EXPECT_EQ(px.At(30, 39), bg);
  EXPECT_EQ(px.At(30, 41), bg);
  // The round rectangle's border is one device pixel wide on every side.
  EXPECT_EQ(px.At(85, 10), black);
  EXPECT_EQ(px.At(85, 11), blue);
  EXPECT_EQ(px.At(85, 49), black);
  EXPECT_EQ(px.At(85, 48), blue);
  EXPECT_EQ(px.At(85, 50), bg);
  EXPECT_EQ(px.At(60, 30), black);
  EXPECT_EQ(px.At(61, 30), blue);
  EXPECT_EQ(px.At(109, 30), black);
  EXPECT_EQ(px.At(108, 30), blue);
  EXPECT_EQ(px.At(110, 30), bg);
  EXPECT_EQ(px.At(60, 10), bg);  // the corner is rounded away
  // The gradient runs from the top colour down to the bottom colour.
  EXPECT_EQ(px.At(15, 50), black);
  EXPECT_EQ(px.At(15, 149), 0xFFFFFFu);
  int prev = -1;
  for (int y = 50; y < 150; y++) {
    const int v = px.At(15, y) & 0xFF;
    EXPECT_GE(v, prev) << y;
    prev = v;
  }
  EXPECT_NEAR(px.At(15, 100) & 0xFF, 128, 3);
  // Enlarging is nearest-neighbour: four sharp 20 x 20 blocks.
  const struct {
    int x, y;
    Color c;
  } blocks[] = {{120, 60, red},  {139, 79, red},  {140, 60, green},    {159, 79, green},
                {120, 80, blue}, {139, 99, blue}, {140, 80, 0xFFFFFF}, {159, 99, 0xFFFFFF}};
  for (const auto& b : blocks)
    EXPECT_EQ(px.At(b.x, b.y), b.c) << b.x << "," << b.y;
  EXPECT_EQ(px.At(160, 60), bg);
  // Circle centre and outside.
  EXPECT_EQ(px.At(200, 30), green);
  EXPECT_EQ(px.At(200, 42), bg);
  // The round gradient: top row near red, bottom row near blue, corners clipped.
  EXPECT_EQ(px.At(70, 160), red);
  EXPECT_EQ(px.At(70, 189), blue);
  EXPECT_EQ(px.At(40, 160), bg);
}

TEST_F(WindowTest, TimersRepaintUntilStopped) {
  auto win = open(100, 80);
  ASSERT_TRUE(win);
  const int before = paints;
  win->StartTimer(1, 20);
  EXPECT_TRUE(PumpUntil([&] { return paints >= before + 3; }));
  win->StopTimer(1);
  PumpPending();
  const int stopped = paints;
  PumpFor(200ms);
  EXPECT_EQ(paints, stopped);
  // A restarted id runs again; a window's end stops its timers.
  win->StartTimer(7, 20);
  EXPECT_TRUE(PumpUntil([&] { return paints >= stopped + 2; }));
  win.reset();
  PumpFor(60ms);
}

TEST_F(WindowTest, InvalidateBurstFromAnotherThreadPaintsOnce) {
  auto win = open(100, 80);
  ASSERT_TRUE(win);
  PumpFor(50ms);
  const int before = paints;
  // The UI thread does not run the loop during the burst, so every request
  // is pending at once.
  std::thread t([&] {
    for (int i = 0; i < 1000; i++)
      win->Invalidate();
  });
  t.join();
  ASSERT_TRUE(PumpUntil([&] { return paints > before; }));
  PumpFor(100ms);
  EXPECT_EQ(paints, before + 1);

  // Requests racing with the loop still end in a paint after the last one.
  std::atomic<bool> done{false};
  std::thread racer([&] {
    for (int i = 0; i < 200; i++) {
      win->Invalidate();
      std::this_thread::sleep_for(100us);
    }
    done = true;
  });
  EXPECT_TRUE(PumpUntil([&] { return done.load(); }));
  racer.join();
  const int afterRace = paints;
  PumpFor(50ms);
  EXPECT_LE(paints, afterRace + 1);
  EXPECT_LT(paints - before, 200);
}

TEST_F(WindowTest, CloseAsksOnCloseWhichMayVeto) {
  auto win = open(100, 80);
  ASSERT_TRUE(win);
  win->QuitOnDestroy = false;
  int asked = 0;
  bool allow = false;
  win->OnClose = [&] {
    asked++;
    return allow;
  };
  win->Close();
  ASSERT_TRUE(PumpUntil([&] { return asked == 1; }));
  PumpPending();
  EXPECT_TRUE(win->IsOpen());
  // The desktop's close button goes the same way.
  gtk_window_close(GTK_WINDOW(internal::NativeWindow::Of(*win).window));
  ASSERT_TRUE(PumpUntil([&] { return asked == 2; }));
  EXPECT_TRUE(win->IsOpen());
  allow = true;
  win->Close();
  ASSERT_TRUE(PumpUntil([&] { return !win->IsOpen(); }));
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(win->Handle(), 0u);
  // A destroyed window ignores what comes later.
  win->Invalidate();
  win->Close();
  win->StartTimer(1, 10);
  PumpFor(30ms);
  EXPECT_EQ(asked, 3);
}

TEST_F(WindowTest, PointerEventsArriveInClientPixels) {
  auto win = open(200, 150);
  ASSERT_TRUE(win);
  struct Ev {
    std::string kind;
    int x, y, button;
    bool down;
    double dx, dy;
  };
  std::vector<Ev> evs;
  win->OnMouseMove = [&](int x, int y) { evs.push_back({"move", x, y, -1, false, 0, 0}); };
  win->OnMouseDown = [&](int x, int y) { evs.push_back({"down", x, y, -1, true, 0, 0}); };
  win->OnMouseUp = [&](int x, int y) { evs.push_back({"up", x, y, -1, false, 0, 0}); };
  win->OnMouseButton = [&](int x, int y, int b, bool d) {
    evs.push_back({"button", x, y, b, d, 0, 0});
  };
  win->OnMouseWheel = [&](int x, int y, double dx, double dy) {
    evs.push_back({"wheel", x, y, -1, false, dx, dy});
  };
  win->OnMouseLeave = [&] { evs.push_back({"leave", 0, 0, -1, false, 0, 0}); };
  const std::string id = std::to_string(win->Handle());
  auto has = [&](const std::string& kind, auto pred) {
    return PumpUntil([&] {
      for (const auto& e : evs) {
        if (e.kind == kind && pred(e)) return true;
      }
      return false;
    });
  };

  xdotool({"mousemove", "--sync", "--window", id, "30", "40"});
  EXPECT_TRUE(has("move", [](const Ev& e) { return e.x == 30 && e.y == 40; }));

  // The left button: OnMouseDown first, then OnMouseButton; held, the
  // pointer keeps reporting from outside, with negative coordinates.
  evs.clear();
  xdotool({"mousedown", "1"});
  ASSERT_TRUE(has("button", [](const Ev& e) { return e.button == MouseLeft && e.down; }));
  ASSERT_GE(evs.size(), 2u);
  EXPECT_EQ(evs[0].kind, "down");
  EXPECT_EQ(evs[0].x, 30);
  EXPECT_EQ(evs[0].y, 40);
  EXPECT_EQ(evs[1].kind, "button");
  EXPECT_EQ(evs[1].x, 30);
  gint ox = 0, oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(internal::NativeWindow::Of(*win).area), &ox, &oy);
  xdotool({"mousemove", std::to_string(ox - 15), std::to_string(oy - 25)});
  EXPECT_TRUE(has("move", [](const Ev& e) { return e.x == -15 && e.y == -25; }));
  evs.clear();
  xdotool({"mouseup", "1"});
  ASSERT_TRUE(has("button", [](const Ev& e) { return e.button == MouseLeft && !e.down; }));
  EXPECT_EQ(evs[0].kind, "up");
  EXPECT_EQ(evs[0].x, -15);
  EXPECT_EQ(evs[0].y, -25);
  EXPECT_TRUE(has("leave", [](const Ev&) { return true; }));

  // Middle and right buttons, only as button events.
  xdotool({"mousemove", "--sync", "--window", id, "100", "70"});
  ASSERT_TRUE(has("move", [](const Ev& e) { return e.x == 100 && e.y == 70; }));
  evs.clear();
  xdotool({"click", "2"});
  xdotool({"click", "3"});
  ASSERT_TRUE(has("button", [](const Ev& e) { return e.button == MouseRight && !e.down; }));
  std::vector<std::pair<int, bool>> buttons;
  for (const auto& e : evs) {
    EXPECT_NE(e.kind, "down");
    if (e.kind == "button") {
      buttons.emplace_back(e.button, e.down);
      EXPECT_EQ(e.x, 100);
      EXPECT_EQ(e.y, 70);
    }
  }
  const std::vector<std::pair<int, bool>> wantButtons = {
      {MouseMiddle, true}, {MouseMiddle, false}, {MouseRight, true}, {MouseRight, false}};
  EXPECT_EQ(buttons, wantButtons);

  // Wheel notches: up is away from the user, 6 and 7 tilt left and right.
  const struct {
    const char* button;
    double dx, dy;
  } wheels[] = {{"4", 0, 1}, {"5", 0, -1}, {"6", -1, 0}, {"7", 1, 0}};
  for (const auto& w : wheels) {
    evs.clear();
    xdotool({"click", w.button});
    ASSERT_TRUE(has("wheel", [](const Ev&) { return true; })) << "button " << w.button;
    double dx = 0, dy = 0;
    for (const auto& e : evs) {
      if (e.kind != "wheel") continue;
      EXPECT_EQ(e.x, 100);
      EXPECT_EQ(e.y, 70);
      dx += e.dx;
      dy += e.dy;
    }
    EXPECT_EQ(dx, w.dx) << "button " << w.button;
    EXPECT_EQ(dy, w.dy) << "button " << w.button;
  }

  // Leaving without a button held.
  evs.clear();
  xdotool({"mousemove", "--sync", "5", "5"});
  EXPECT_TRUE(has("leave", [](const Ev&) { return true; }));
}

TEST_F(WindowTest, KeyEventsCarryCodesAndRepeats) {
  auto win = open(200, 150);
  ASSERT_TRUE(win);
  std::vector<KeyEvent> keys;
  std::vector<int32_t> chars;
  win->OnKeyEvent = [&](const KeyEvent& k) { keys.push_back(k); };
  win->OnChar = [&](int32_t c) { chars.push_back(c); };
  const std::string id = std::to_string(win->Handle());
  xdotool({"windowfocus", "--sync", id});
  ASSERT_TRUE(PumpUntil(
      [&] { return gtk_window_is_active(GTK_WINDOW(internal::NativeWindow::Of(*win).window)); }));

  xdotool({"key", "a"});
  ASSERT_TRUE(PumpUntil([&] { return keys.size() >= 2; }));
  EXPECT_EQ(keys[0].VK, 'A');
  EXPECT_EQ(keys[0].Scan, 30);  // KEY_A
  EXPECT_TRUE(keys[0].Down);
  EXPECT_FALSE(keys[0].Repeat);
  EXPECT_FALSE(keys[0].Extended);
  EXPECT_FALSE(keys[1].Down);
  EXPECT_EQ(keys[1].Scan, 30);
  EXPECT_TRUE(PumpUntil([&] { return !chars.empty(); }));
  EXPECT_EQ(chars, std::vector<int32_t>{'a'});

  // Held down, the server's auto-repeat sends more presses: repeats.
  keys.clear();
  xdotool({"keydown", "b"});
  ASSERT_TRUE(PumpUntil([&] { return keys.size() >= 3; }));
  xdotool({"keyup", "b"});
  ASSERT_TRUE(PumpUntil([&] { return !keys.back().Down; }));
  EXPECT_TRUE(keys[0].Down && !keys[0].Repeat);
  for (size_t i = 1; i + 1 < keys.size(); i++) {
    EXPECT_TRUE(keys[i].Down && keys[i].Repeat) << i;
    EXPECT_EQ(keys[i].VK, 'B');
  }
  // After the release, a new press is no repeat.
  keys.clear();
  xdotool({"key", "b"});
  ASSERT_TRUE(PumpUntil([&] { return keys.size() >= 2; }));
  EXPECT_FALSE(keys[0].Repeat);

  // Codes, virtual keys and the extended block.
  const struct {
    const char* key;
    int vk, scan;
    bool extended;
  } cases[] = {
      {"Escape", VK_ESCAPE, 1, false},     {"Return", VK_RETURN, 28, false},
      {"KP_Enter", VK_RETURN, 96, true},   {"Shift_R", VK_SHIFT, 54, false},
      {"Control_R", VK_CONTROL, 97, true}, {"Left", VK_LEFT, 105, true},
      {"F5", VK_F1 + 4, 63, false},        {"exclam", '1', 2, false},  // shifted: the key's code
      {"Delete", VK_DELETE, 111, true},
  };
  for (const auto& c : cases) {
    keys.clear();
    xdotool({"key", c.key});
    // Shifted symbols come with a Shift press and release of their own.
    auto isRelease = [&](const KeyEvent& k) { return !k.Down && k.Scan == c.scan; };
    ASSERT_TRUE(PumpUntil([&] { return std::ranges::any_of(keys, isRelease); })) << c.key;
    auto press =
        std::ranges::find_if(keys, [&](const KeyEvent& k) { return k.Down && k.Scan == c.scan; });
    ASSERT_NE(press, keys.end()) << c.key;
    EXPECT_EQ(press->VK, c.vk) << c.key;
    EXPECT_EQ(press->Extended, c.extended) << c.key;
    EXPECT_FALSE(press->Repeat) << c.key;
  }

  // Keys that type no text reach OnChar as their control characters.
  chars.clear();
  xdotool({"key", "BackSpace", "Tab", "Return", "ctrl+v"});
  EXPECT_TRUE(PumpUntil([&] { return chars.size() >= 4; }));
  EXPECT_EQ(chars, (std::vector<int32_t>{8, 9, 13, 22}));

  // Without OnKeyEvent, OnKey gets presses only.
  win->OnKeyEvent = nullptr;
  std::vector<int> vks;
  win->OnKey = [&](int vk) { vks.push_back(vk); };
  xdotool({"key", "Escape"});
  EXPECT_TRUE(PumpUntil([&] { return !vks.empty(); }));
  PumpFor(30ms);
  EXPECT_EQ(vks, std::vector<int>{VK_ESCAPE});
}

TEST_F(WindowTest, RequestAttentionMarksOnlyAWindowInTheBackground) {
  auto a = open(100, 80);
  ASSERT_TRUE(a);
  a->QuitOnDestroy = false;
  auto b = open(100, 80);
  ASSERT_TRUE(b);
  GtkWindow* ga = GTK_WINDOW(internal::NativeWindow::Of(*a).window);
  GtkWindow* gb = GTK_WINDOW(internal::NativeWindow::Of(*b).window);
  xdotool({"windowfocus", "--sync", std::to_string(b->Handle())});
  ASSERT_TRUE(PumpUntil([&] { return gtk_window_is_active(gb) && !gtk_window_is_active(ga); }));

  // In front already: nothing is marked.
  b->RequestAttention();
  EXPECT_FALSE(gtk_window_get_urgency_hint(gb));
  // Behind: marked urgent (and raised; a window manager decides on focus).
  a->RequestAttention();
  EXPECT_TRUE(gtk_window_get_urgency_hint(ga));
  // The mark lasts until the user turns to the window.
  xdotool({"windowfocus", "--sync", std::to_string(a->Handle())});
  EXPECT_TRUE(PumpUntil([&] { return !gtk_window_get_urgency_hint(ga); }));

  // From another thread it is carried to the UI thread.
  xdotool({"windowfocus", "--sync", std::to_string(b->Handle())});
  ASSERT_TRUE(PumpUntil([&] { return gtk_window_is_active(gb); }));
  std::thread t([&] { a->RequestAttention(); });
  t.join();
  EXPECT_TRUE(PumpUntil([&] { return gtk_window_get_urgency_hint(ga); }));
}

// The focus moved by another client (xdotool, as a window manager would),
// between our window and a second client's window.
TEST_F(WindowTest, OnFocusReportsRealMovesButNotTheGrabsOwn) {
  auto win = open(200, 150);
  ASSERT_TRUE(win);
  testing::XClient other(700, 100, 120, 80);
  ASSERT_TRUE(other.Ok());
  GtkWindow* gw = GTK_WINDOW(internal::NativeWindow::Of(*win).window);
  auto focusOn = [&](uint64_t id) { xdotool({"windowfocus", "--sync", std::to_string(id)}); };
  // Wherever showing the window left the focus, start from the other window.
  focusOn(other.Window());
  ASSERT_TRUE(PumpUntil([&] { return !gtk_window_is_active(gw); }));
  PumpPending();

  std::vector<bool> reports;
  win->OnFocus = [&](bool focused) { reports.push_back(focused); };
  focusOn(win->Handle());
  ASSERT_TRUE(PumpUntil([&] { return reports == std::vector<bool>{true}; }));
  focusOn(other.Window());
  ASSERT_TRUE(PumpUntil([&] { return reports == std::vector<bool>{true, false}; }));

  // A grab taken while the focus is elsewhere sends the server's focus-in of
  // the grab (GTK then calls the window active), and its release the
  // focus-out: neither is a move of the focus.
  reports.clear();
  win->GrabKeyboard();
  ASSERT_TRUE(win->KeyboardGrabbed());
  ASSERT_TRUE(PumpUntil([&] { return gtk_window_is_active(gw); }));
  win->ReleaseKeyboard();
  ASSERT_TRUE(PumpUntil([&] { return !gtk_window_is_active(gw); }));
  PumpPending();
  EXPECT_TRUE(reports.empty());

  // Hiding the focused window takes the focus away.
  focusOn(win->Handle());
  ASSERT_TRUE(PumpUntil([&] { return reports == std::vector<bool>{true}; }));
  gtk_widget_hide(GTK_WIDGET(gw));
  EXPECT_TRUE(PumpUntil([&] { return reports == std::vector<bool>{true, false}; }));
}

TEST_F(WindowTest, KeyboardGrabTakesEveryKeyUntilReleased) {
  auto win = open(200, 150);
  ASSERT_TRUE(win);
  testing::XClient other(700, 100, 120, 80);
  ASSERT_TRUE(other.Ok());
  GtkWindow* gw = GTK_WINDOW(internal::NativeWindow::Of(*win).window);
  std::vector<bool> reports;
  win->OnFocus = [&](bool focused) { reports.push_back(focused); };
  std::vector<KeyEvent> keys;
  win->OnKeyEvent = [&](const KeyEvent& k) { keys.push_back(k); };
  auto focusOn = [&](uint64_t id) { xdotool({"windowfocus", "--sync", std::to_string(id)}); };
  auto pressed = [&](int scan) {
    return std::ranges::any_of(keys, [&](const KeyEvent& k) { return k.Down && k.Scan == scan; });
  };
  constexpr int scanA = 30, scanB = 48;  // evdev codes; X keycodes are 8 more

  focusOn(other.Window());
  ASSERT_TRUE(PumpUntil([&] { return !gtk_window_is_active(gw); }));
  PumpPending();
  reports.clear();
  focusOn(win->Handle());
  ASSERT_TRUE(PumpUntil([&] { return reports == std::vector<bool>{true}; }));

  // Taken in focus: no report, and the keyboard is ours. Taking it again
  // changes nothing.
  win->GrabKeyboard();
  win->GrabKeyboard();
  EXPECT_TRUE(win->KeyboardGrabbed());
  EXPECT_EQ(other.GrabKeyboard(), testing::XClient::Grab::AlreadyHeld);
  testing::SyncDisplay();
  PumpPending();
  EXPECT_EQ(reports, std::vector<bool>{true});

  // The focus really moves to the other window while the grab is held: that
  // is reported, and keys still come here, not to the focused window.
  focusOn(other.Window());
  ASSERT_TRUE(PumpUntil([&] { return reports == (std::vector<bool>{true, false}); }));
  xdotool({"key", "a"});
  ASSERT_TRUE(PumpUntil([&] { return pressed(scanA); }));
  EXPECT_TRUE(other.KeyPressesSoFar().empty());

  // One release ends the grab however often it was taken; the focus stays
  // where it is, so nothing is reported, and keys go to the other window.
  win->ReleaseKeyboard();
  EXPECT_FALSE(win->KeyboardGrabbed());
  ASSERT_TRUE(PumpUntil([&] { return !gtk_window_is_active(gw); }));
  xdotool({"key", "b"});
  EXPECT_EQ(other.NextKeyPress(), static_cast<unsigned>(scanB + 8));
  testing::SyncDisplay();
  PumpPending();
  EXPECT_FALSE(pressed(scanB));
  EXPECT_EQ(reports, (std::vector<bool>{true, false}));

  // Another program holding the keyboard: the grab is refused and logged.
  std::mutex mu;
  std::vector<std::string> logs;
  base::SetLogSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    logs.emplace_back(line);
  });
  ASSERT_EQ(other.GrabKeyboard(), testing::XClient::Grab::Granted);
  win->GrabKeyboard();
  base::SetLogSink(nullptr);
  EXPECT_FALSE(win->KeyboardGrabbed());
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(logs[0].ends_with("ui: keyboard grab refused: another program holds the keyboard"))
      << logs[0];
  other.UngrabKeyboard();

  // Hiding the window, the desktop unmapping it (as when it is minimised),
  // or destroying it lets the keyboard go.
  win->GrabKeyboard();
  ASSERT_TRUE(win->KeyboardGrabbed());
  gtk_widget_hide(GTK_WIDGET(gw));
  EXPECT_FALSE(win->KeyboardGrabbed());
  testing::SyncDisplay();  // the server has our requests before the other client's
  ASSERT_EQ(other.GrabKeyboard(), testing::XClient::Grab::Granted);
  other.UngrabKeyboard();
  win->Show();
  ASSERT_TRUE(PumpUntil([&] { return testing::IsViewable(*win); }));
  win->GrabKeyboard();
  ASSERT_TRUE(win->KeyboardGrabbed());
  xdotool({"windowunmap", "--sync", std::to_string(win->Handle())});
  EXPECT_TRUE(PumpUntil([&] { return !win->KeyboardGrabbed(); }));
  ASSERT_EQ(other.GrabKeyboard(), testing::XClient::Grab::Granted);
  other.UngrabKeyboard();
  xdotool({"windowmap", "--sync", std::to_string(win->Handle())});
  win->GrabKeyboard();
  ASSERT_TRUE(win->KeyboardGrabbed());
  ASSERT_EQ(other.GrabKeyboard(), testing::XClient::Grab::AlreadyHeld);
  win.reset();
  testing::SyncDisplay();
  EXPECT_EQ(other.GrabKeyboard(), testing::XClient::Grab::Granted);
  other.UngrabKeyboard();
}

// A handler that takes the keyboard on focus and lets it go on its loss, as
// the remote-screen window does: its own grab and release never come back
// as focus reports, so each real move is reported once.
TEST_F(WindowTest, GrabbingFromOnFocusReportsEachMoveOnce) {
  auto win = open(200, 150);
  ASSERT_TRUE(win);
  testing::XClient other(700, 100, 120, 80);
  ASSERT_TRUE(other.Ok());
  GtkWindow* gw = GTK_WINDOW(internal::NativeWindow::Of(*win).window);
  auto focusOn = [&](uint64_t id) { xdotool({"windowfocus", "--sync", std::to_string(id)}); };
  focusOn(other.Window());
  ASSERT_TRUE(PumpUntil([&] { return !gtk_window_is_active(gw); }));
  PumpPending();

  std::vector<bool> reports;
  win->OnFocus = [&](bool focused) {
    reports.push_back(focused);
    if (focused) {
      win->GrabKeyboard();
    } else {
      win->ReleaseKeyboard();
    }
  };
  std::vector<bool> want;
  for (int round = 0; round < 3; round++) {
    for (bool ours : {true, false}) {
      focusOn(ours ? win->Handle() : other.Window());
      want.push_back(ours);
      ASSERT_TRUE(PumpUntil([&] { return reports.size() >= want.size(); })) << round;
      testing::SyncDisplay();
      PumpPending();
      EXPECT_EQ(reports, want) << round;
      EXPECT_EQ(win->KeyboardGrabbed(), ours) << round;
      EXPECT_EQ(other.GrabKeyboard(),
                ours ? testing::XClient::Grab::AlreadyHeld : testing::XClient::Grab::Granted)
          << round;
      other.UngrabKeyboard();
    }
  }
}

// Releasing the keyboard leaves the pointer alone: a drag that was under way
// keeps reporting from outside the window, release included.
TEST_F(WindowTest, ReleasingTheKeyboardKeepsADragGoing) {
  auto win = open(200, 150);
  ASSERT_TRUE(win);
  std::vector<std::pair<int, int>> moves;
  std::vector<bool> left;
  win->OnMouseMove = [&](int x, int y) { moves.emplace_back(x, y); };
  win->OnMouseButton = [&](int, int, int b, bool down) {
    if (b == MouseLeft) left.push_back(down);
  };
  xdotool({"mousemove", "--sync", "--window", std::to_string(win->Handle()), "30", "40"});
  xdotool({"mousedown", "1"});
  ASSERT_TRUE(PumpUntil([&] { return left == std::vector<bool>{true}; }));
  win->GrabKeyboard();
  ASSERT_TRUE(win->KeyboardGrabbed());
  win->ReleaseKeyboard();
  testing::SyncDisplay();
  gint ox = 0, oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(internal::NativeWindow::Of(*win).area), &ox, &oy);
  xdotool({"mousemove", std::to_string(ox - 15), std::to_string(oy - 25)});
  EXPECT_TRUE(
      PumpUntil([&] { return !moves.empty() && moves.back() == std::make_pair(-15, -25); }));
  xdotool({"mouseup", "1"});
  EXPECT_TRUE(PumpUntil([&] { return left == (std::vector<bool>{true, false}); }));
}

TEST_F(WindowTest, MinimumSizeFollowsDPI) {
  auto win = open(300, 200);
  ASSERT_TRUE(win);
  win->SetMinSize(560, 380);
  // Asking for less than the minimum gets the minimum.
  gtk_window_resize(GTK_WINDOW(internal::NativeWindow::Of(*win).window), 100, 100);
  EXPECT_TRUE(PumpUntil([&] { return win->ClientSize() == std::make_pair(560, 380); }));
}

}  // namespace
}  // namespace ui
