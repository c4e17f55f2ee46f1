// Remote input, tuning and clipboard text end to end: the agent with its real
// peer sessions and streaming loop sharing a private Xvfb display, the real
// signalling service on loopback and a real viewer session on the other end.
// An Xlib client of the test's own watches the shared display: where the
// pointer is, and the button and key events that reach a window covering it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <linux/input-event-codes.h>

#include "agent/agent_test_fixture.h"
#include "agent/stream.h"
#include "capture/testing/x_window.h"
#include "capture/testing/xvfb.h"
#include "protocol/input.h"
#include "rtc/peer.h"
#include "server/testing/signal_server_process.h"
#include "viewer/session.h"

// Last: Xlib's macros (None, Bool, Status) would rewrite names in the headers
// above.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on

namespace agent::testing {
namespace {

using brenvo::testing::SignalServerProcess;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr int screenW = 640, screenH = 480;
constexpr auto waitLimit = 10s;

// One button or key event as the watching window saw it.
struct Ev {
  int Type = 0;         // ButtonPress, ButtonRelease, KeyPress, KeyRelease
  unsigned Detail = 0;  // button number or X keycode
  int X = 0, Y = 0;     // root position
  bool operator==(const Ev& o) const {
    return Type == o.Type && Detail == o.Detail && X == o.X && Y == o.Y;
  }
};

void PrintTo(const Ev& e, std::ostream* os) {
  const char* names[] = {"?", "?", "KeyPress", "KeyRelease", "ButtonPress", "ButtonRelease"};
  *os << (e.Type >= 2 && e.Type <= 5 ? names[e.Type] : "?") << "(" << e.Detail << " at " << e.X
      << "," << e.Y << ")";
}

// X keycode of an evdev code.
constexpr unsigned xKey(unsigned evdev) {
  return evdev + 8;
}

// The test's X client: a window over the whole screen with the keyboard focus.
class Watcher {
 public:
  explicit Watcher(const std::string& display) : win(display, waitLimit) {}

  bool Ok() const { return win.Ok(); }

  // The next button or key event, or nothing within the time limit.
  std::optional<Ev> Next() {
    auto e = win.Next();
    if (!e) return std::nullopt;
    return Ev{e->Type, e->Detail, e->X, e->Y};
  }

  // n events, fewer when they stop coming.
  std::vector<Ev> Take(size_t n) {
    std::vector<Ev> got;
    while (got.size() < n) {
      auto e = Next();
      if (!e) break;
      got.push_back(*e);
    }
    return got;
  }

  std::pair<int, int> Pointer() { return win.Pointer(); }

  std::pair<int, int> WaitPointer(std::pair<int, int> want) {
    std::pair<int, int> p;
    Eventually([&] { return (p = Pointer()) == want; });
    return p;
  }

 private:
  capture::testing::XWatchWindow win;
};

// Paints a 128 x 128 corner of the shared screen with fresh noise on
// demand, so the pass of the streaming loop after it has tiles to send, and
// noise makes the size of a JPEG follow its quality.
class Painter {
 public:
  explicit Painter(const std::string& display) : dpy(XOpenDisplay(display.c_str())) {
    if (dpy == nullptr) return;
    const int scr = DefaultScreen(dpy);
    XSetWindowAttributes wa{};
    wa.override_redirect = True;
    win = XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, side, side, 0, CopyFromParent,
                        InputOutput, CopyFromParent, CWOverrideRedirect, &wa);
    XMapRaised(dpy, win);
    gc = XCreateGC(dpy, win, 0, nullptr);
    pixels = static_cast<char*>(std::malloc(side * side * 4));
    img = XCreateImage(dpy, DefaultVisual(dpy, scr), 24, ZPixmap, 0, pixels, side, side, 32, 0);
    XSync(dpy, False);
  }
  ~Painter() {
    if (img != nullptr) XDestroyImage(img);  // frees pixels too
    if (dpy != nullptr) {
      XFreeGC(dpy, gc);
      XCloseDisplay(dpy);
    }
  }
  Painter(const Painter&) = delete;
  Painter& operator=(const Painter&) = delete;

  bool Ok() const { return img != nullptr; }

  // New noise, on the screen when this returns.
  void Paint() {
    auto* words = reinterpret_cast<uint32_t*>(pixels);
    for (int i = 0; i < side * side; i++)
      words[i] = rng() & 0xffffff;
    XPutImage(dpy, win, gc, img, 0, 0, 0, 0, side, side);
    XSync(dpy, False);
  }

 private:
  static constexpr int side = 128;

  Display* dpy;
  Window win = 0;
  GC gc{};
  char* pixels = nullptr;
  XImage* img = nullptr;
  std::mt19937 rng{7};
};

// Messages handed to a callback, with their waiters.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> got;  // text, from

  void Add(std::string text, std::string from = "") {
    {
      std::lock_guard lock(mu);
      got.emplace_back(std::move(text), std::move(from));
    }
    cv.notify_all();
  }
  bool WaitCount(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, waitLimit, [&] { return got.size() >= n; });
  }
  std::vector<std::pair<std::string, std::string>> All() {
    std::lock_guard lock(mu);
    return got;
  }
};

class RemoteInputSessionTest : public AgentFixture {
 protected:
  static void SetUpTestSuite() {
    peer::Factory::ConfigureShared({.AllowLoopback = true});
    auto x = capture::testing::Xvfb::Start(screenW, screenH);
    if (!x) {
      xvfbError = x.error().Message();
      return;
    }
    xvfb = std::move(*x);
    // The agent's capturer and injector take the display from here.
    setenv("DISPLAY", xvfb->Display().c_str(), 1);
  }
  static void TearDownTestSuite() { xvfb.reset(); }

  void SetUp() override {
    AgentFixture::SetUp();
    ASSERT_TRUE(xvfb) << xvfbError;
    // Received files would go under $HOME; keep them in a folder of the test's own.
    home = std::filesystem::temp_directory_path() /
           ("remote_input_session_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    auto s = SignalServerProcess::Start();
    ASSERT_TRUE(s) << s.error().Message();
    server = std::move(*s);

    Config c = Cfg(server->URL());
    c.BuildPeer = nullptr;
    // The streaming loop ticks on the agent's clock, the fixture's: each
    // pass of it is driven by the test.
    c.OnClipboardOffered = [this](const std::string& text, const std::string& from) {
      offered.Add(text, from);
    };
    StartAgent(std::move(c));
    ASSERT_TRUE(WaitPhase(PhaseReady));

    v = viewer::Session::New(
        {.ServerURL = server->URL(),
         .SessionID = "123456789",
         .Name = "Ann",
         .OnClipboard = [this](const std::string& text) { received.Add(text); },
         .Clock = &viewerClock});
    v->Start();
    ASSERT_TRUE(WaitPhase(PhaseConsent));
    agent->Approve(agent->State().RequestID);
    ASSERT_TRUE(WaitPhase(PhaseLive));
    // The first pass of the streaming loop runs at once; then a tick's.
    ASSERT_TRUE(clock.WaitForSleeperAt(FramePeriod(agent->Config().FPS)));
    clock.Advance(FramePeriod(agent->Config().FPS));
    // Live on the viewing side with the first screen size, sent by the
    // streaming loop once it has made the injector.
    ASSERT_TRUE(Eventually([&] { return v->CurrentPhase() == viewer::PhaseLive; }));
    auto st = v->GetStats();
    ASSERT_EQ(st.RemoteW, screenW);
    ASSERT_EQ(st.RemoteH, screenH);
  }

  void TearDown() override {
    if (v) v->Close();
    AgentFixture::TearDown();
    v.reset();
    server.reset();
    std::filesystem::remove_all(home);
  }

  void Input(protocol::InputEvent ev) {
    auto st = v->SendInput(ev);
    ASSERT_TRUE(st) << st.error().Message();
  }

  // One pass of the streaming loop: the agent's clock moved on by the period
  // the loop waits for, and the loop waiting again, now for next (its period
  // from here on). With a painter, fresh noise first, and returns once the
  // viewer has the frame that sent it (when the capturer reports changes,
  // the noise may wake a pass of its own before the clock moves).
  void Pass(Painter* paint, base::Duration period, base::Duration next) {
    if (paint != nullptr) paint->Paint();
    clock.Advance(period);
    ASSERT_TRUE(clock.WaitForSleeperAt(next));
    if (paint == nullptr) return;
    ++frames;
    ASSERT_TRUE(Eventually([&] { return v->GetStats().Frames >= frames; }));
  }

  // Injected input wakes the loop for a pass at once, after which it ticks
  // at inputFPS for inputWindow (at next when the capturer reports
  // changes). The test painted before the input: waits for the pass that
  // sent it, moves the clock past the window (one late pass), and the loop
  // waits for next from there.
  void AfterInput(Painter* paint, base::Duration next) {
    ++frames;
    ASSERT_TRUE(Eventually([&] { return v->GetStats().Frames >= frames; }));
    ASSERT_TRUE(Eventually([&] {
      for (base::Duration d : clock.Sleepers())
        if (d == inputPeriod || d == next) return true;
      return false;
    }));
    Pass(paint, inputWindow, next);
  }

  // Input is handled in order: once a move sent after other input has
  // moved the pointer, that input has been handled too.
  void Barrier(Watcher& watch) {
    const int x = 80 * (1 + barriers++ % 7);
    viewerClock.Advance(viewer::MoveInterval);  // past the moves' thinning
    Input({.Type = "mouse", .X = x / 640.0, .Y = 0.75, .Action = "move"});
    ASSERT_EQ(watch.WaitPointer({x, 360}), std::make_pair(x, 360));
  }

  static inline std::unique_ptr<capture::testing::Xvfb> xvfb;
  static inline std::string xvfbError;
  // The viewer's clock; it thins pointer moves by it.
  base::ManualClock viewerClock;
  int64_t frames = 0;  // frames the viewer has had so far
  int barriers = 0;
  std::filesystem::path home;
  std::unique_ptr<SignalServerProcess> server;
  std::shared_ptr<viewer::Session> v;
  Inbox offered, received;
};

TEST_F(RemoteInputSessionTest, MovesClicksWheelAndKeysReachTheSharedDisplay) {
  Watcher watch(xvfb->Display());
  ASSERT_TRUE(watch.Ok());

  Input({.Type = "mouse", .X = 0.25, .Y = 0.5, .Action = "move"});
  EXPECT_EQ(watch.WaitPointer({160, 240}), std::make_pair(160, 240));
  // Past the moves' thinning interval.
  viewerClock.Advance(viewer::MoveInterval);
  Input({.Type = "mouse", .X = 1.0, .Y = 1.0, .Action = "move"});
  EXPECT_EQ(watch.WaitPointer({639, 479}), std::make_pair(639, 479));

  // A click moves the pointer and presses there; btn 1 is the middle, 2 the
  // right and anything else the left button.
  Input({.Type = "mouse", .X = 0.75, .Y = 0.25, .Button = 2, .Action = "down"});
  Input({.Type = "mouse", .X = 0.75, .Y = 0.25, .Button = 2, .Action = "up"});
  Input({.Type = "mouse", .X = 0.5, .Y = 0.5, .Action = "down"});
  Input({.Type = "mouse", .X = 0.5, .Y = 0.5, .Action = "up"});
  Input({.Type = "mouse", .X = 0.1, .Y = 0.1, .Button = 1, .Action = "down"});
  Input({.Type = "mouse", .X = 0.1, .Y = 0.1, .Button = 1, .Action = "up"});
  Input({.Type = "mouse", .X = 0.1, .Y = 0.1, .Button = 7, .Action = "down"});
  Input({.Type = "mouse", .X = 0.1, .Y = 0.1, .Button = 7, .Action = "up"});
  EXPECT_THAT(watch.Take(8),
              ElementsAre(Ev{ButtonPress, Button3, 480, 120}, Ev{ButtonRelease, Button3, 480, 120},
                          Ev{ButtonPress, Button1, 320, 240}, Ev{ButtonRelease, Button1, 320, 240},
                          Ev{ButtonPress, Button2, 64, 48}, Ev{ButtonRelease, Button2, 64, 48},
                          Ev{ButtonPress, Button1, 64, 48}, Ev{ButtonRelease, Button1, 64, 48}));

  // The wheel turns where the pointer is: dy -120 is one notch away from the
  // user (up, X button 4), dx 120 one notch right (button 7); 60 and 60 make
  // one notch down (button 5); no amount turns nothing.
  Input({.Type = "scroll", .X = 0.9, .Y = 0.9, .DeltaY = -120});
  Input({.Type = "scroll", .X = 0.9, .Y = 0.9, .DeltaX = 120});
  Input({.Type = "scroll", .X = 0.9, .Y = 0.9, .DeltaY = 60});
  Input({.Type = "scroll", .X = 0.9, .Y = 0.9});
  Input({.Type = "scroll", .X = 0.9, .Y = 0.9, .DeltaY = 60});
  EXPECT_THAT(watch.Take(6), ElementsAre(Ev{ButtonPress, 4, 64, 48}, Ev{ButtonRelease, 4, 64, 48},
                                         Ev{ButtonPress, 7, 64, 48}, Ev{ButtonRelease, 7, 64, 48},
                                         Ev{ButtonPress, 5, 64, 48}, Ev{ButtonRelease, 5, 64, 48}));
  EXPECT_EQ(watch.Pointer(), std::make_pair(64, 48));

  // Keys by their physical position; an unknown code injects nothing, so the
  // next key is the next event; a release without "act" releases.
  Input({.Type = "key", .Action = "down", .Code = "ShiftLeft"});
  Input({.Type = "key", .Action = "down", .Code = "KeyA"});
  Input({.Type = "key", .Action = "down", .Code = "F25"});
  Input({.Type = "key", .Action = "up", .Code = "KeyA"});
  Input({.Type = "key", .Code = "ShiftLeft"});
  Input({.Type = "key", .Action = "down", .Code = "NumpadEnter"});
  Input({.Type = "key", .Action = "up", .Code = "NumpadEnter"});
  EXPECT_THAT(
      watch.Take(6),
      ElementsAre(Ev{KeyPress, xKey(KEY_LEFTSHIFT), 64, 48}, Ev{KeyPress, xKey(KEY_A), 64, 48},
                  Ev{KeyRelease, xKey(KEY_A), 64, 48}, Ev{KeyRelease, xKey(KEY_LEFTSHIFT), 64, 48},
                  Ev{KeyPress, xKey(KEY_KPENTER), 64, 48},
                  Ev{KeyRelease, xKey(KEY_KPENTER), 64, 48}));
}

// The stream follows the viewer's tuning, on the agent's clock: at 1 frame
// per second the loop waits a whole second between passes, at 30 a
// thirtieth, and noise costs several times more bytes per tile at quality 95
// than at 20.
TEST_F(RemoteInputSessionTest, TuningChangesTheStreamsRateAndQuality) {
  Watcher watch(xvfb->Display());  // under the painter, which is raised later
  ASSERT_TRUE(watch.Ok());
  Painter paint(xvfb->Display());
  ASSERT_TRUE(paint.Ok());
  const base::Duration at15 = FramePeriod(15), at1 = FramePeriod(1), at30 = FramePeriod(30);
  frames = 1;  // the first pass, made by SetUp
  ASSERT_TRUE(Eventually([&] { return v->GetStats().Frames >= frames; }));
  ASSERT_NO_FATAL_FAILURE(Pass(nullptr, at15, at15));

  // The pass after the tune has arrived (the barrier's move wakes one)
  // takes the new rate: once input is over the next waits a second.
  ASSERT_TRUE(v->Tune(1, 0));
  paint.Paint();
  ASSERT_NO_FATAL_FAILURE(Barrier(watch));
  ASSERT_NO_FATAL_FAILURE(AfterInput(&paint, at1));
  // Half a second brings no pass (the loop still waits for the rest of its
  // second), the other half one.
  clock.Advance(at1 / 2);
  ASSERT_TRUE(clock.WaitForSleeperAt(at1 / 2));
  ASSERT_NO_FATAL_FAILURE(Pass(nullptr, at1 / 2, at1));
  ASSERT_NO_FATAL_FAILURE(Pass(nullptr, at1, at1));
  RecordProperty("frames_per_clock_second_at_fps_1", 1);

  // At 30 a second, twenty passes take two thirds of a second, in which the
  // rate of 1 would have made none.
  ASSERT_TRUE(v->Tune(30, 0));
  paint.Paint();
  ASSERT_NO_FATAL_FAILURE(Barrier(watch));
  ASSERT_NO_FATAL_FAILURE(AfterInput(&paint, at30));
  for (int i = 0; i < 20; i++)
    ASSERT_NO_FATAL_FAILURE(Pass(nullptr, at30, at30));

  // Bytes per tile at a quality, over 40 tiles once it is in force (the
  // pass after the tune's arrival has it).
  auto bytesPerTile = [&](int quality) -> double {
    // A second without passes first, so the cap of passes a second has room
    // for those the noise and the input wake.
    Pass(nullptr, std::chrono::seconds(1), at30);
    EXPECT_TRUE(v->Tune(0, quality));
    paint.Paint();
    Barrier(watch);
    AfterInput(&paint, at30);
    const viewer::Stats s0 = v->GetStats();
    // A second apart, so noise that wakes a pass of its own (reported
    // changes) and the tick's pass stay under the cap of passes a second.
    while (v->GetStats().Tiles < s0.Tiles + 40 && !HasFatalFailure())
      Pass(&paint, std::chrono::seconds(1), at30);
    const viewer::Stats s1 = v->GetStats();
    return double(s1.Bytes - s0.Bytes) / double(std::max<int64_t>(1, s1.Tiles - s0.Tiles));
  };
  const double low = bytesPerTile(20);
  const double high = bytesPerTile(95);
  ASSERT_FALSE(HasFatalFailure());
  RecordProperty("bytes_per_tile_q20", static_cast<int>(low));
  RecordProperty("bytes_per_tile_q95", static_cast<int>(high));
  EXPECT_GT(high, 2 * low) << "quality 20: " << low << " bytes per tile, quality 95: " << high;
  // "fps" 0 keeps the rate: the quality changes did not bring back 15 or 1.
  for (int i = 0; i < 5; i++)
    ASSERT_NO_FATAL_FAILURE(Pass(nullptr, at30, at30));
}

TEST_F(RemoteInputSessionTest, ClipboardTextGoesBothWays) {
  ASSERT_TRUE(Eventually([&] {
    auto ch = v->ClipChannel();
    return ch && ch->State() == peer::ChannelState::Open;
  }));
  auto st = v->SendClipboard("from the technician: h\u00e9llo <b> & \"quotes\"\n");
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_TRUE(offered.WaitCount(1));
  EXPECT_THAT(offered.All(), ElementsAre(std::make_pair(
                                 "from the technician: h\u00e9llo <b> & \"quotes\"\n", "Ann")));

  st = agent->SendClipboard("from the desk: \u00fcber & <i>");
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_TRUE(received.WaitCount(1));
  EXPECT_EQ(received.All()[0].first, "from the desk: \u00fcber & <i>");

  // Empty text sends nothing either way.
  EXPECT_TRUE(agent->SendClipboard(""));
  EXPECT_TRUE(v->SendClipboard(""));

  // The largest text whose message fits arrives whole, both ways.
  const size_t fits = protocol::MaxClipboardBytes - protocol::EncodeClipMsg({""}).size();
  ASSERT_TRUE(v->SendClipboard(std::string(fits, 'v')));
  ASSERT_TRUE(offered.WaitCount(2));
  EXPECT_EQ(offered.All()[1].first, std::string(fits, 'v'));
  ASSERT_TRUE(agent->SendClipboard(std::string(fits, 'd')));
  ASSERT_TRUE(received.WaitCount(2));
  EXPECT_EQ(received.All()[1].first, std::string(fits, 'd'));
}

TEST_F(RemoteInputSessionTest, ClipboardLimitsHoldOnBothSides) {
  ASSERT_TRUE(Eventually([&] {
    auto ch = v->ClipChannel();
    return ch && ch->State() == peer::ChannelState::Open;
  }));
  // Over the limit: an error on either side, nothing sent.
  auto st = agent->SendClipboard(std::string(262145, 'a'));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "that is too large to share (262145 bytes, limit 262144)");
  st = v->SendClipboard(std::string(262145, 'a'));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "clipboard is too large to share (262145 bytes, limit 262144)");

  // Text within the limit whose message is not: the channel cannot carry
  // such a message (the stack would close it, ending clipboard sharing), and
  // the other side would refuse it. It is not sent, and the error gives the
  // message's size.
  st = agent->SendClipboard(std::string(262144, 'c'));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "that is too large to share (262155 bytes, limit 262144)");
  st = agent->SendClipboard(std::string(50000, '<'));  // each '<' travels as \u003c
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "that is too large to share (300011 bytes, limit 262144)");

  // Nothing got through, and the channel still carries what fits.
  ASSERT_TRUE(agent->SendClipboard("after"));
  ASSERT_TRUE(v->SendClipboard("after"));
  ASSERT_TRUE(received.WaitCount(1));
  ASSERT_TRUE(offered.WaitCount(1));
  EXPECT_EQ(received.All().size(), 1u);
  EXPECT_EQ(received.All()[0].first, "after");
  EXPECT_THAT(offered.All(), ElementsAre(std::make_pair("after", "Ann")));
  EXPECT_THAT(Logs(), ::testing::Not(::testing::Contains(::testing::HasSubstr("refusing"))));

  // Once the technician has gone there is no one to share with.
  agent->Disconnect();
  ASSERT_TRUE(WaitPhase(PhaseReady));
  st = agent->SendClipboard("late");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no technician is connected");
  EXPECT_TRUE(base::Is(st.error(), ErrNoTechnician));
}

}  // namespace
}  // namespace agent::testing
