// The injector against a real X server (Xvfb) that each test starts itself.
// An Xlib client of the test's own watches where the pointer goes and reads
// the button and key events that reach a window covering the screen.
//
// Nothing here sleeps for a set time: every wait polls for the expected state
// or event with a deadline. To show that a call injected nothing, a marker
// key is injected after it; the marker must be the next event to arrive,
// since the server handles one client's requests in order.
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

// clang-format off
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/keysym.h>
// clang-format on
// Xlib's `#define Status int` would rewrite base::Status in the headers below.
#undef Status

#include "base/log.h"
#include "capture/testing/x_window.h"
#include "capture/testing/xvfb.h"
#include "input/injector.h"
#include "protocol/keycodes.h"

namespace input {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr auto waitLimit = 5s;

// X keycode of an evdev code.
constexpr unsigned x(unsigned evdev) {
  return evdev + 8;
}

constexpr std::string_view markerCode = "KeyM";
constexpr unsigned markerKeycode = x(KEY_M);

// One button or key event as the test window saw it.
struct Ev {
  int Type = 0;         // ButtonPress, ButtonRelease, KeyPress, KeyRelease
  unsigned Detail = 0;  // button number or keycode
  int X = 0, Y = 0;     // root position
  unsigned State = 0;   // modifiers and buttons held before the event

  bool operator==(const Ev& o) const { return Type == o.Type && Detail == o.Detail; }
};

void PrintTo(const Ev& e, std::ostream* os) {
  const char* names[] = {"?", "?", "KeyPress", "KeyRelease", "ButtonPress", "ButtonRelease"};
  *os << (e.Type >= 2 && e.Type <= 5 ? names[e.Type] : "?") << "(" << e.Detail << " at " << e.X
      << "," << e.Y << ")";
}

Ev press(unsigned b) {
  return {ButtonPress, b};
}
Ev release(unsigned b) {
  return {ButtonRelease, b};
}
Ev keyDown(unsigned kc) {
  return {KeyPress, kc};
}
Ev keyUp(unsigned kc) {
  return {KeyRelease, kc};
}

struct Pos {
  int X = 0, Y = 0;
  bool operator==(const Pos&) const = default;
};

void PrintTo(const Pos& p, std::ostream* os) {
  *os << "(" << p.X << ", " << p.Y << ")";
}

// The test's own X client with a window over the whole screen that has the
// keyboard focus.
class Client {
 public:
  explicit Client(const std::string& display) : win(display, waitLimit) {}

  bool Ok() const { return win.Ok(); }

  // The next button or key event, or nothing within the time limit.
  std::optional<Ev> Next() {
    auto e = win.Next();
    if (!e) return std::nullopt;
    return Ev{e->Type, e->Detail, e->X, e->Y, e->State};
  }

  // The events that arrive before the marker key, which is injected now;
  // the marker's own press and release are read too.
  std::vector<Ev> UntilMarker(Injector& inj) {
    inj.Key(markerCode, true);
    inj.Key(markerCode, false);
    std::vector<Ev> got;
    for (;;) {
      std::optional<Ev> e = Next();
      if (!e) {
        ADD_FAILURE() << "the marker key did not arrive";
        return got;
      }
      if (*e == keyDown(markerKeycode)) break;
      got.push_back(*e);
    }
    EXPECT_EQ(Next(), keyUp(markerKeycode));
    return got;
  }

  Pos Pointer() {
    auto [x, y] = win.Pointer();
    return {x, y};
  }

  // Polls until the pointer is at want or the time is up; the last position.
  Pos WaitPointer(Pos want) {
    const auto deadline = std::chrono::steady_clock::now() + waitLimit;
    Pos p = Pointer();
    while (!(p == want) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
      p = Pointer();
    }
    return p;
  }

  void Warp(Pos p) {
    XWarpPointer(win.Dpy(), None, win.Root(), 0, 0, 0, 0, p.X, p.Y);
    XSync(win.Dpy(), False);
  }

  KeySym Sym(unsigned keycode) {
    return XkbKeycodeToKeysym(win.Dpy(), static_cast<KeyCode>(keycode), 0, 0);
  }

  // Changes the screen size through RandR, as plugging in or removing a
  // monitor does.
  bool Resize(int w, int h) { return capture::testing::ResizeScreen(win.Dpy(), w, h).has_value(); }

 private:
  capture::testing::XWatchWindow win;
};

// A private server of the given size, the test's client on it and an
// injector whose shared area is the whole screen.
struct Desk {
  std::unique_ptr<capture::testing::Xvfb> Server;
  std::unique_ptr<Client> Watch;
  std::unique_ptr<Injector> Inj;
};

Desk openDesk(int w, int h) {
  Desk d;
  auto server = capture::testing::Xvfb::Start(w, h, /*shm=*/false);
  if (!server) {
    ADD_FAILURE() << server.error().Message();
    return d;
  }
  d.Server = std::move(*server);
  d.Watch = std::make_unique<Client>(d.Server->Display());
  if (!d.Watch->Ok()) {
    ADD_FAILURE() << "test client on " << d.Server->Display();
    return d;
  }
  auto inj = New(0, 0, w, h, {.Display = d.Server->Display()});
  if (!inj) {
    ADD_FAILURE() << inj.error().Message();
    return d;
  }
  d.Inj = std::move(*inj);
  return d;
}

// Moves land on the pixel the fractions name, held at the desktop's edge,
// on a single monitor and on a screen as wide as two side by side.
TEST(InjectorX11, MovesLandOnThePixelTheFractionNames) {
  struct Area {
    int Left, Top, W, H;
  };
  struct Case {
    Area A;
    double Fx, Fy;
    Pos Want;
  };
  struct Screen {
    int W, H;
    std::vector<Case> Cases;
  };
  const Screen screens[] = {
      {1920,
       1080,
       {
           {{0, 0, 1920, 1080}, 0.0, 0.0, {0, 0}},
           {{0, 0, 1920, 1080}, 0.5, 0.5, {960, 540}},
           {{0, 0, 1920, 1080}, 1.0, 1.0, {1919, 1079}},
           {{0, 0, 1920, 1080}, 0.25, 0.75, {480, 810}},
           {{0, 0, 1920, 1080}, -0.5, 2.0, {0, 1079}},
           {{0, 0, 1920, 1080}, 1e9, -1e9, {1919, 0}},
           {{0, 0, 1920, 1080}, nan, nan, {0, 0}},
           // An area inside the desktop: clamping is to the desktop, not the area.
           {{100, 50, 800, 600}, nan, 0.5, {100, 350}},
           {{100, 50, 800, 600}, 1.0, 1.0, {900, 650}},
           {{100, 50, 800, 600}, 2.0, -1.0, {1700, 0}},
       }},
      {3840,
       1080,
       {
           {{0, 0, 3840, 1080}, 0.75, 0.5, {2880, 540}},  // the right-hand monitor
           {{0, 0, 3840, 1080}, 0.25, 0.0, {960, 0}},
           {{0, 0, 3840, 1080}, 0.5, 0.5, {1920, 540}},
           {{0, 0, 3840, 1080}, 1.0, 1.0, {3839, 1079}},
           {{1920, 0, 1920, 1080}, 0.5, 0.5, {2880, 540}},
           {{1920, 0, 1920, 1080}, 1.5, 0.5, {3839, 540}},
       }},
  };
  for (const Screen& s : screens) {
    SCOPED_TRACE(::testing::Message() << s.W << "x" << s.H);
    Desk d = openDesk(s.W, s.H);
    ASSERT_TRUE(d.Inj);
    for (const Case& c : s.Cases) {
      SCOPED_TRACE(::testing::Message() << "area " << c.A.Left << "," << c.A.Top << " " << c.A.W
                                        << "x" << c.A.H << " at " << c.Fx << "," << c.Fy);
      // Start somewhere else, so that arriving proves the move.
      const Pos elsewhere{c.Want.X == 7 ? 8 : 7, c.Want.Y == 7 ? 8 : 7};
      d.Watch->Warp(elsewhere);
      ASSERT_EQ(d.Watch->WaitPointer(elsewhere), elsewhere);
      d.Inj->Resize(c.A.Left, c.A.Top, c.A.W, c.A.H);
      d.Inj->MoveTo(c.Fx, c.Fy);
      EXPECT_EQ(d.Watch->WaitPointer(c.Want), c.Want);
    }
  }
}

// The desktop's size is read for every event, not kept from the start: an
// injector made on a small screen reaches the whole screen once RandR has
// grown it. While the shared area lags behind a change (Resize not yet
// called), a fraction keeps its screen point, held at the desktop's edge.
TEST(InjectorX11, FollowsTheRootWindowSize) {
  Desk d = openDesk(1920, 1080);
  ASSERT_TRUE(d.Inj);
  ASSERT_TRUE(d.Watch->Resize(800, 600));
  auto inj = New(0, 0, 800, 600, {.Display = d.Server->Display()});
  ASSERT_TRUE(inj) << inj.error().Message();
  struct Step {
    int ScreenW, ScreenH;
    int AreaW, AreaH;
    double F;
    Pos Want;
  };
  const Step steps[] = {
      {800, 600, 800, 600, 1.0, {799, 599}},
      {1920, 1080, 800, 600, 0.5, {400, 300}},  // area not updated yet
      {1920, 1080, 1920, 1080, 1.0, {1919, 1079}},
      {1920, 1080, 1920, 1080, 0.75, {1440, 810}},
      {1280, 720, 1920, 1080, 0.5, {960, 540}},  // area not updated yet
      {1280, 720, 1920, 1080, 1.0, {1279, 719}},
      {1280, 720, 1280, 720, 0.5, {640, 360}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::Message() << "screen " << s.ScreenW << "x" << s.ScreenH << " area "
                                      << s.AreaW << "x" << s.AreaH << " at " << s.F);
    ASSERT_TRUE(d.Watch->Resize(s.ScreenW, s.ScreenH));
    d.Watch->Warp({3, 3});
    ASSERT_EQ(d.Watch->WaitPointer({3, 3}), (Pos{3, 3}));
    (*inj)->Resize(0, 0, s.AreaW, s.AreaH);
    (*inj)->MoveTo(s.F, s.F);
    EXPECT_EQ(d.Watch->WaitPointer(s.Want), s.Want);
  }
}

// Button numbers map to X buttons and the press lands where it points.
TEST(InjectorX11, ButtonsPressAndReleaseWhereTheyPoint) {
  Desk d = openDesk(1920, 1080);
  ASSERT_TRUE(d.Inj);
  struct Case {
    int Button;
    unsigned Want;  // X button
    double Fx, Fy;
    Pos At;
  };
  const Case cases[] = {
      {0, Button1, 0.5, 0.5, {960, 540}},   {1, Button2, 0.25, 0.25, {480, 270}},
      {2, Button3, 0.75, 0.5, {1440, 540}}, {3, Button1, 0.1, 0.9, {192, 972}},
      {4, Button1, 0.0, 0.0, {0, 0}},       {7, Button1, 1.0, 1.0, {1919, 1079}},
      {-1, Button1, 0.5, 0.1, {960, 108}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "btn " << c.Button);
    d.Inj->Button(c.Button, true, c.Fx, c.Fy);
    d.Inj->Button(c.Button, false, c.Fx, c.Fy);
    const std::vector<Ev> got = d.Watch->UntilMarker(*d.Inj);
    ASSERT_THAT(got, ElementsAre(press(c.Want), release(c.Want)));
    for (const Ev& e : got)
      EXPECT_EQ((Pos{e.X, e.Y}), c.At);
  }
}

// A drag: press at one point, move, release at another; the button is held
// across the move.
TEST(InjectorX11, DragHoldsTheButton) {
  Desk d = openDesk(1920, 1080);
  ASSERT_TRUE(d.Inj);
  d.Inj->Button(0, true, 0.1, 0.1);
  d.Inj->MoveTo(0.3, 0.3);
  d.Inj->Button(0, false, 0.5, 0.5);
  const std::vector<Ev> got = d.Watch->UntilMarker(*d.Inj);
  ASSERT_THAT(got, ElementsAre(press(Button1), release(Button1)));
  EXPECT_EQ((Pos{got[0].X, got[0].Y}), (Pos{192, 108}));
  EXPECT_EQ((Pos{got[1].X, got[1].Y}), (Pos{960, 540}));
  EXPECT_TRUE(got[1].State & Button1Mask);
}

// Wheel amounts become clicks of buttons 4/5 (vertical) and 6/7
// (horizontal), one per 120 units, with partial amounts carried over; the
// pointer stays where the moves put it.
TEST(InjectorX11, WheelTurnsAsButtonClicks) {
  Desk d = openDesk(1920, 1080);
  ASSERT_TRUE(d.Inj);
  struct Scroll {
    double Dx, Dy;
  };
  auto clicks = [](unsigned b, int n) {
    std::vector<Ev> v;
    for (int i = 0; i < n; ++i) {
      v.push_back(press(b));
      v.push_back(release(b));
    }
    return v;
  };
  auto join = [](std::vector<Ev> a, const std::vector<Ev>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* Name;
    std::vector<Scroll> Scrolls;
    std::vector<Ev> Want;
  };
  const Case cases[] = {
      {"positive dy scrolls down", {{0, 120}}, clicks(5, 1)},
      {"negative dy scrolls up", {{0, -120}}, clicks(4, 1)},
      {"positive dx scrolls right", {{120, 0}}, clicks(7, 1)},
      {"negative dx scrolls left", {{-120, 0}}, clicks(6, 1)},
      {"three notches", {{0, 360}}, clicks(5, 3)},
      {"half a notch twice is one", {{0, 60}, {0, 60}}, clicks(5, 1)},
      {"carried per axis", {{60, 60}, {0, 60}, {60, 0}}, join(clicks(5, 1), clicks(7, 1))},
      {"vertical before horizontal", {{-240, 120}}, join(clicks(5, 1), clicks(6, 2))},
      {"less than a notch", {{0, 119}}, {}},
      {"a turn back drops the part", {{0, 60}, {0, -60}, {0, 60}}, {}},
      {"nothing", {{0, 0}}, {}},
      {"NaN is nothing", {{nan, nan}}, {}},
      {"bounded per call", {{0, 1e12}}, clicks(5, MaxScrollNotches)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A fresh injector: nothing carried over from the case before.
    auto inj = New(0, 0, 1920, 1080, {.Display = d.Server->Display()});
    ASSERT_TRUE(inj) << inj.error().Message();
    (*inj)->MoveTo(0.25, 0.5);
    ASSERT_EQ(d.Watch->WaitPointer({480, 540}), (Pos{480, 540}));
    for (const Scroll& s : c.Scrolls)
      (*inj)->Scroll(0.9, 0.1, s.Dx, s.Dy);
    const std::vector<Ev> got = d.Watch->UntilMarker(**inj);
    EXPECT_EQ(got, c.Want);
    for (const Ev& e : got)
      EXPECT_EQ((Pos{e.X, e.Y}), (Pos{480, 540}));
    EXPECT_EQ(d.Watch->Pointer(), (Pos{480, 540}));
  }
}

// Every code of the vocabulary reaches the window as its X keycode (evdev +
// 8), the release as the same key as the press.
TEST(InjectorX11, KeysArriveWithTheirKeycodes) {
  Desk d = openDesk(1920, 1080);
  ASSERT_TRUE(d.Inj);

  // Fixed points, written out rather than derived, with the keysym of the
  // server's default keymap where it has one worth checking (0: skipped).
  struct Case {
    std::string_view Code;
    unsigned Keycode;
    KeySym Sym;
  };
  const Case cases[] = {
      {"KeyA", 38, XK_a},
      {"KeyZ", 52, XK_z},
      {"Digit1", 10, XK_1},
      {"Digit0", 19, XK_0},
      {"Escape", 9, XK_Escape},
      {"Enter", 36, XK_Return},
      {"Space", 65, XK_space},
      {"Backquote", 49, XK_grave},
      {"IntlBackslash", 94, 0},
      {"ShiftLeft", 50, XK_Shift_L},
      {"ShiftRight", 62, XK_Shift_R},
      {"ControlLeft", 37, XK_Control_L},
      {"ControlRight", 105, XK_Control_R},
      {"AltLeft", 64, XK_Alt_L},
      {"AltRight", 108, 0},
      {"MetaLeft", 133, XK_Super_L},
      {"MetaRight", 134, XK_Super_R},
      {"ContextMenu", 135, XK_Menu},
      {"Home", 110, XK_Home},
      {"ArrowLeft", 113, XK_Left},
      {"Delete", 119, XK_Delete},
      {"NumLock", 77, XK_Num_Lock},
      {"Numpad0", 90, 0},
      {"Numpad9", 81, 0},
      {"NumpadDecimal", 91, 0},
      {"NumpadEnter", 104, XK_KP_Enter},
      {"NumpadDivide", 106, XK_KP_Divide},
      {"F1", 67, XK_F1},
      {"F12", 96, XK_F12},
      {"F07", 73, XK_F7},
      {"F13", 191, 0},
      {"F24", 202, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Code);
    d.Inj->Key(c.Code, true);
    d.Inj->Key(c.Code, false);
    EXPECT_THAT(d.Watch->UntilMarker(*d.Inj), ElementsAre(keyDown(c.Keycode), keyUp(c.Keycode)));
    if (c.Sym != 0) {
      EXPECT_EQ(d.Watch->Sym(c.Keycode), c.Sym);
    }
  }

  // The whole vocabulary, pressed and released one key after another (but
  // the marker, which ends the list and arrives in every test).
  std::vector<Ev> want;
  for (std::string_view code : protocol::KeyCodes()) {
    if (code == markerCode) continue;
    const unsigned kc = x(*protocol::EvdevFromCode(code));
    d.Inj->Key(code, true);
    d.Inj->Key(code, false);
    want.push_back(keyDown(kc));
    want.push_back(keyUp(kc));
  }
  const std::vector<Ev> got = d.Watch->UntilMarker(*d.Inj);
  EXPECT_EQ(got.size(), want.size());
  for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    if (!(got[i] == want[i])) {
      ADD_FAILURE() << "event " << i << ": " << ::testing::PrintToString(got[i]) << ", want "
                    << ::testing::PrintToString(want[i]);
      break;
    }
  }
}

// Modifiers held by earlier presses show in the state of the keys and
// buttons that follow, and go once released.
TEST(InjectorX11, ModifiersHoldAcrossKeysAndClicks) {
  Desk d = openDesk(1920, 1080);
  ASSERT_TRUE(d.Inj);
  d.Inj->Key("ShiftLeft", true);
  d.Inj->Key("KeyA", true);
  d.Inj->Key("KeyA", false);
  d.Inj->Key("ControlRight", true);
  d.Inj->Button(0, true, 0.5, 0.5);
  d.Inj->Button(0, false, 0.5, 0.5);
  d.Inj->Key("ControlRight", false);
  d.Inj->Key("ShiftLeft", false);
  d.Inj->Key("KeyA", true);
  d.Inj->Key("KeyA", false);
  const std::vector<Ev> got = d.Watch->UntilMarker(*d.Inj);
  ASSERT_THAT(got, ElementsAre(keyDown(50), keyDown(38), keyUp(38), keyDown(105), press(Button1),
                               release(Button1), keyUp(105), keyUp(50), keyDown(38), keyUp(38)));
  EXPECT_TRUE(got[1].State & ShiftMask);
  EXPECT_EQ(got[4].State & (ShiftMask | ControlMask), unsigned{ShiftMask | ControlMask});
  EXPECT_EQ(got[8].State & (ShiftMask | ControlMask), 0u);
}

// Codes outside the vocabulary inject nothing, pressed or released.
TEST(InjectorX11, UnknownCodesSendNothing) {
  Desk d = openDesk(1920, 1080);
  ASSERT_TRUE(d.Inj);
  for (std::string_view code :
       {"F0", "F25", "F100", "F", "Key1", "Keya", "KeyAB", "keyA", "Digit10", "Numpad", "NumpadX",
        "", "Fn", "Unidentified", "ShiftLeft "}) {
    SCOPED_TRACE(code);
    d.Inj->Key(code, true);
    d.Inj->Key(code, false);
    EXPECT_THAT(d.Watch->UntilMarker(*d.Inj), IsEmpty());
  }
}

// An injector that goes away while the technician holds keys or buttons
// lets them go, so nothing stays stuck on this desktop.
TEST(InjectorX11, ReleasesWhatItHoldsWhenDestroyed) {
  Desk d = openDesk(1920, 1080);
  ASSERT_TRUE(d.Inj);
  d.Inj->Key("ControlLeft", true);
  d.Inj->Key("KeyX", true);
  d.Inj->Key("KeyX", false);  // already let go: not released again
  d.Inj->Button(2, true, 0.5, 0.5);
  EXPECT_THAT(d.Watch->UntilMarker(*d.Inj),
              ElementsAre(keyDown(37), keyDown(x(KEY_X)), keyUp(x(KEY_X)), press(Button3)));
  d.Inj.reset();

  // The test's own marker from a second injector comes after the releases.
  auto other = New(0, 0, 1920, 1080, {.Display = d.Server->Display()});
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_THAT(d.Watch->UntilMarker(**other), ElementsAre(keyUp(37), release(Button3)));
}

TEST(InjectorX11, NewFailsWithoutADisplay) {
  auto inj = New(0, 0, 100, 100, {.Display = "not-a-display"});
  ASSERT_FALSE(inj);
  EXPECT_EQ(inj.error().Message(), "input: open display \"not-a-display\": bad display name");
}

// A server that goes away leaves an injector that does nothing, says so
// once, and can still be destroyed.
TEST(InjectorX11, LostServerIsHarmless) {
  Desk d = openDesk(640, 480);
  ASSERT_TRUE(d.Inj);
  std::vector<std::string> lines;
  std::mutex linesMu;
  base::SetLogSink([&](std::string_view line) {
    std::lock_guard lock(linesMu);
    lines.emplace_back(line);
  });
  d.Inj->Key("ShiftLeft", true);
  d.Watch.reset();
  d.Server->Kill();
  for (int i = 0; i < 3; ++i) {
    d.Inj->MoveTo(0.5, 0.5);
    d.Inj->Button(0, true, 0.5, 0.5);
    d.Inj->Scroll(0.5, 0.5, 120, 120);
    d.Inj->Key("KeyA", true);
  }
  d.Inj.reset();
  base::SetLogSink(nullptr);
  int lost = 0;
  for (const std::string& l : lines)
    lost += l.find("input: lost the X connection") != std::string::npos;
  EXPECT_EQ(lost, 1);
}

}  // namespace
}  // namespace input
