// Scrolling text end to end: a real agent capturing a private Xvfb, the real
// signalling service on loopback and a real viewer session, with a terminal
// of the test's own that scrolls one line each time the test asks. With the
// stream extensions announced the viewer's picture of the terminal must be
// the screen's pixels exactly, after every scroll, and the scroll must travel
// as a copy rather than as the whole window again, whether the terminal was
// up before the viewer connected or came once the extensions were agreed;
// without them the same run shows the picture through JPEG.
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "agent/live_agent_fixture.h"
#include "capture/capturer.h"
#include "rtc/peer.h"
#include "viewer/session.h"

// Last: Xlib's macros (None, Bool, Status) would rewrite names in the
// headers above.
// clang-format off
#include <X11/Xlib.h>
#include <cairo-xlib.h>
// clang-format on

namespace agent::testing {
namespace {

constexpr int screenW = 1024, screenH = 768;
constexpr int tileEdge = 64;  // the tiler's grid (encode::DefaultTileSize)
// Off the tile grid on purpose, so the edge columns of the grid hold both
// terminal and desktop.
struct Area {
  int X, Y, W, H;
};
constexpr Area term{100, 90, 600, 400};

// A terminal: black DejaVu Sans Mono on white in 16-pixel lines, each line
// full of text so every grid cell under it changes when it scrolls. Step
// scrolls the way a terminal does: XCopyArea moves the lines up and only the
// new bottom line is drawn. Everything runs on the caller's thread; each
// call returns once the server has drawn it.
class ScrollingText {
 public:
  static constexpr int LineH = 16;

  explicit ScrollingText(const std::string& display) {
    dpy = XOpenDisplay(display.c_str());
    if (dpy == nullptr) return;
    int screen = DefaultScreen(dpy);
    Window root = RootWindow(dpy, screen);
    // A flat desktop around the terminal.
    XSetWindowBackground(dpy, root, 0x2d4a6b);
    XClearWindow(dpy, root);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixel = 0xffffff;
    attrs.event_mask = StructureNotifyMask;
    win = XCreateWindow(dpy, root, term.X, term.Y, term.W, term.H, 0, CopyFromParent, InputOutput,
                        CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &attrs);
    XMapRaised(dpy, win);
    XEvent ev;
    do
      XWindowEvent(dpy, win, StructureNotifyMask, &ev);
    while (ev.type != MapNotify);
    gc = XCreateGC(dpy, win, 0, nullptr);
    XSetGraphicsExposures(dpy, gc, False);
    surface = cairo_xlib_surface_create(dpy, win, DefaultVisual(dpy, screen), term.W, term.H);
    cr = cairo_create(surface);
    cairo_select_font_face(cr, "DejaVu Sans Mono", CAIRO_FONT_SLANT_NORMAL,
                           CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 13);
    // Grey edges, as most desktops draw text; never coloured fringes.
    cairo_font_options_t* fo = cairo_font_options_create();
    cairo_font_options_set_antialias(fo, CAIRO_ANTIALIAS_GRAY);
    cairo_set_font_options(cr, fo);
    cairo_font_options_destroy(fo);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    for (int r = 0; r < rows(); ++r)
      drawLine(r);
    cairo_surface_flush(surface);
    XSync(dpy, False);
  }
  ~ScrollingText() {
    if (dpy == nullptr) return;
    if (cr != nullptr) cairo_destroy(cr);
    if (surface != nullptr) cairo_surface_destroy(surface);
    if (gc != nullptr) XFreeGC(dpy, gc);
    XCloseDisplay(dpy);
  }
  ScrollingText(const ScrollingText&) = delete;
  ScrollingText& operator=(const ScrollingText&) = delete;

  bool Ok() const { return dpy != nullptr; }

  void Step() {
    cairo_surface_flush(surface);
    XCopyArea(dpy, win, win, gc, 0, LineH, term.W, (rows() - 1) * LineH, 0, 0);
    cairo_surface_mark_dirty(surface);
    drawLine(rows() - 1);
    cairo_surface_flush(surface);
    XSync(dpy, False);
  }

 private:
  static int rows() { return term.H / LineH; }

  void drawLine(int row) {
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_rectangle(cr, 0, row * LineH, term.W, LineH);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_move_to(cr, 2, row * LineH + 12);
    std::string text = nextLine();
    cairo_show_text(cr, text.c_str());
  }

  // Words chosen by a fixed sequence, past the right edge.
  std::string nextLine() {
    static const char* words[] = {"stream", "tile",  "encode", "capture", "viewer", "session",
                                  "frame",  "queue", "thread", "channel", "result", "status",
                                  "mutex",  "wait",  "return", "const",   "size_t", "vector"};
    std::string s = std::to_string(++lines) + ":";
    while (s.size() < 90) {
      seed = seed * 1103515245u + 12345u;
      s += ' ';
      s += words[(seed >> 16) % std::size(words)];
    }
    return s;
  }

  Display* dpy = nullptr;
  Window win = 0;
  GC gc = nullptr;
  cairo_surface_t* surface = nullptr;
  cairo_t* cr = nullptr;
  uint32_t seed = 7;
  int lines = 0;
};

// Mean absolute difference per colour byte between the viewer's picture and
// the captured screen over the terminal, and whether every byte is equal;
// nullopt when the sizes differ.
struct Difference {
  double Mean = 0;
  bool Exact = false;
};
std::optional<Difference> compare(const viewer::Frame& frame, const std::vector<uint8_t>& shot) {
  std::optional<Difference> d;
  frame.WithPixels([&](int w, int h, const uint8_t* bgra) {
    if (w != screenW || h != screenH) return;
    uint64_t sum = 0, differing = 0;
    for (int y = term.Y; y < term.Y + term.H; ++y) {
      size_t row = 4 * (static_cast<size_t>(y) * screenW + term.X);
      for (size_t i = row; i < row + 4 * static_cast<size_t>(term.W); i += 4)
        for (size_t c = 0; c < 3; ++c) {
          int e = std::abs(int(bgra[i + c]) - int(shot[i + c]));
          sum += static_cast<uint64_t>(e);
          differing += e != 0;
        }
    }
    d = Difference{double(sum) / (3.0 * term.W * term.H), differing == 0};
  });
  return d;
}

struct Case {
  const char* Name;
  bool Announce;   // the viewer announces the extensions
  bool TextFirst;  // the terminal is up before the viewer connects
};
// Named in test output by its name rather than its bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.Name;
}

class TextScrollSessionTest : public LiveAgentFixture, public ::testing::WithParamInterface<Case> {
 protected:
  static void SetUpTestSuite() { peer::Factory::ConfigureShared({.AllowLoopback = true}); }

  void SetUp() override {
    AgentFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(StartLive("text_scroll_session_test", screenW, screenH));
    auto c = capture::New({.Display = xvfb->Display()});
    ASSERT_TRUE(c) << c.error().Message();
    cap = std::move(*c);
    cap->ShowCursor = false;  // as the agent streams it
  }

  void TearDown() override {
    if (v) v->Close();
    AgentFixture::TearDown();
    v.reset();
    if (cap) cap->Close();
    StopLive();
  }

  // A real agent with the real clock and a viewer dialling it; returns once
  // the user allowed it.
  void Connect(bool announce) {
    Config c = Cfg(server->URL());
    c.BuildPeer = nullptr;
    c.Clock = nullptr;
    StartAgent(std::move(c));
    ASSERT_TRUE(WaitPhase(PhaseReady));
    v = viewer::Session::New({.ServerURL = server->URL(),
                              .SessionID = "123456789",
                              .Name = "Ann",
                              .AnnounceExtensions = announce});
    v->Start();
    ASSERT_TRUE(WaitPhase(PhaseConsent));
    agent->Approve(agent->State().RequestID);
  }

  // The screen as it stands, BGRX.
  std::vector<uint8_t> Screen() {
    auto f = cap->Capture();
    if (!f || f->W != screenW || f->H != screenH) return {};
    return {f->Pix.begin(), f->Pix.end()};
  }

  std::unique_ptr<capture::Capturer> cap;
  std::shared_ptr<viewer::Session> v;
};

// The grid cells the terminal covers, as many tiles as a scroll costs when
// nothing but tiles can carry it.
constexpr int64_t termCells = ((term.X + term.W - 1) / tileEdge - term.X / tileEdge + 1) *
                              ((term.Y + term.H - 1) / tileEdge - term.Y / tileEdge + 1);

// A JPEG of black text at the agent's default quality is some 4.5 off the
// screen on average; the picture before a scroll, with every line 16 pixels
// off, some 35.
constexpr double jpegMean = 12;

TEST_P(TextScrollSessionTest, EveryScrollReachesTheViewer) {
  const Case& tc = GetParam();
  std::optional<ScrollingText> text;
  if (tc.TextFirst) text.emplace(xvfb->Display());
  ASSERT_NO_FATAL_FAILURE(Connect(tc.Announce));
  ASSERT_TRUE(Eventually(
      [&] { return v->CurrentPhase() == viewer::PhaseLive && v->GetStats().Frames >= 1; }));
  if (!text) {
    // Once the agent took the announcement, everything drawn from here on
    // goes out with the extensions.
    if (tc.Announce) {
      ASSERT_FALSE(WaitLog("agent: stream extensions agreed").empty());
    }
    text.emplace(xvfb->Display());
  }
  ASSERT_TRUE(text->Ok());

  // Whether the viewer shows shot: exactly with the extensions; through
  // JPEG without, and then (the quality may drop under load) at least far
  // nearer to it than to the screen before, when there was one.
  auto shows = [&](const std::vector<uint8_t>& shot, const std::vector<uint8_t>& before) {
    auto d = compare(v->FrameBuffer(), shot);
    if (!d) return false;
    if (tc.Announce) return d->Exact;
    if (before.empty()) return d->Mean < jpegMean;
    auto old = compare(v->FrameBuffer(), before);
    return old && d->Mean * 2 < old->Mean;
  };
  auto explain = [&](const std::vector<uint8_t>& shot) {
    auto d = compare(v->FrameBuffer(), shot);
    viewer::Stats st = v->GetStats();
    return (d ? "mean difference " + std::to_string(d->Mean) : std::string("size differs")) +
           "; so far " + std::to_string(st.Tiles) + " tiles, " + std::to_string(st.Palettes) +
           " palettes, " + std::to_string(st.Fills) + " fills, " + std::to_string(st.Copies) +
           " copies";
  };

  std::vector<uint8_t> shot = Screen();
  ASSERT_FALSE(shot.empty());
  ASSERT_TRUE(Eventually([&] { return shows(shot, {}); })) << explain(shot);

  for (int step = 1; step <= 8; ++step) {
    SCOPED_TRACE("scroll " + std::to_string(step));
    const viewer::Stats before = v->GetStats();
    const std::vector<uint8_t> last = std::move(shot);
    text->Step();
    shot = Screen();
    ASSERT_FALSE(shot.empty());
    ASSERT_TRUE(Eventually([&] { return v->GetStats().Frames > before.Frames; }));
    ASSERT_TRUE(Eventually([&] { return shows(shot, last); })) << explain(shot);
    const viewer::Stats after = v->GetStats();
    if (!tc.Announce) {
      // The plain stream: JPEG tiles only.
      EXPECT_EQ(after.Copies, 0);
      EXPECT_EQ(after.Palettes + after.Fills, 0);
      continue;
    }
    // The first scroll may still count the whole screen sent again once the
    // viewer's announcement arrived; everything before the scroll's own
    // messages has been drawn once the scroll shows.
    if (step == 1) continue;
    // The lines that moved came as a copy, and only the new line (one or
    // two rows of cells) travelled as tiles, none of them JPEG.
    EXPECT_GE(after.Copies - before.Copies, 1);
    int64_t tiles = after.Tiles - before.Tiles;
    int64_t lossless = after.Palettes + after.Fills - before.Palettes - before.Fills;
    EXPECT_EQ(tiles, lossless) << "JPEG tiles came";
    EXPECT_LT(tiles, termCells / 2) << "of " << termCells << " cells under the terminal";
  }
  EXPECT_EQ(agent->State().Phase, PhaseLive);
}

INSTANTIATE_TEST_SUITE_P(Viewers, TextScrollSessionTest,
                         ::testing::Values(Case{"TextBeforeTheViewer", true, true},
                                           Case{"TextAfterTheAnnouncement", true, false},
                                           Case{"Plain", false, true}),
                         [](const ::testing::TestParamInfo<Case>& i) { return i.param.Name; });

}  // namespace
}  // namespace agent::testing
