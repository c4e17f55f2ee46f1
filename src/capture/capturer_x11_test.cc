// The capturer against a real X server (Xvfb) that each test starts itself.
// The test draws with an X client of its own and compares the captured bytes.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/eventually.h"
#include "capture/capturer.h"
#include "capture/testing/x_window.h"
#include "capture/testing/xvfb.h"
#include "capture/xlib.h"

namespace capture {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr int screenW = 1920;
constexpr int screenH = 1080;

// A pattern in which neighbouring pixels and rows all differ.
uint32_t pattern(int x, int y) {
  return (static_cast<uint32_t>(x * 7 + y * 3) & 0xFF) << 16 |
         (static_cast<uint32_t>(x ^ y) & 0xFF) << 8 | (static_cast<uint32_t>(x + y * 11) & 0xFF);
}

// The test's own X client.
class Client {
 public:
  explicit Client(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    if (dpy_ != nullptr) {
      root_ = DefaultRootWindow(dpy_);
      gc_ = XCreateGC(dpy_, root_, 0, nullptr);
    }
  }
  ~Client() {
    if (dpy_ == nullptr) return;
    XFreeGC(dpy_, gc_);
    XCloseDisplay(dpy_);
  }
  bool Ok() const { return dpy_ != nullptr; }

  // rgb as 0xRRGGBB, which is the pixel value on a 24-bit TrueColor root.
  void Fill(int x, int y, int w, int h, uint32_t rgb) {
    XSetForeground(dpy_, gc_, rgb);
    XFillRectangle(dpy_, root_, gc_, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XSync(dpy_, False);
  }

  void PutPattern(int w, int h) {
    XImage* img = XCreateImage(dpy_, DefaultVisual(dpy_, 0), 24, ZPixmap, 0, nullptr,
                               static_cast<unsigned>(w), static_cast<unsigned>(h), 32, 0);
    img->data = static_cast<char*>(std::malloc(static_cast<size_t>(img->bytes_per_line) * h));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        XPutPixel(img, x, y, pattern(x, y));
    XPutImage(dpy_, root_, gc_, img, 0, 0, 0, 0, static_cast<unsigned>(w),
              static_cast<unsigned>(h));
    XSync(dpy_, False);
    XDestroyImage(img);
  }

  // A solid 16x16 pointer of one colour with its hot spot at (hx, hy).
  void SolidCursor(uint32_t rgb, int hx, int hy) {
    Pixmap bits = XCreatePixmap(dpy_, root_, 16, 16, 1);
    GC gc = XCreateGC(dpy_, bits, 0, nullptr);
    XSetForeground(dpy_, gc, 1);
    XFillRectangle(dpy_, bits, gc, 0, 0, 16, 16);
    XColor fg{}, bg{};
    fg.red = static_cast<unsigned short>(((rgb >> 16) & 0xFF) * 257);
    fg.green = static_cast<unsigned short>(((rgb >> 8) & 0xFF) * 257);
    fg.blue = static_cast<unsigned short>((rgb & 0xFF) * 257);
    Cursor c = XCreatePixmapCursor(dpy_, bits, bits, &fg, &bg, static_cast<unsigned>(hx),
                                   static_cast<unsigned>(hy));
    XDefineCursor(dpy_, root_, c);
    XFreeCursor(dpy_, c);
    XFreeGC(dpy_, gc);
    XFreePixmap(dpy_, bits);
    XSync(dpy_, False);
  }

  // A mapped child of the root without a background, so mapping it paints
  // nothing.
  Window MapWindow(int x, int y, int w, int h) {
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixmap = None;
    Window win = XCreateWindow(dpy_, root_, x, y, static_cast<unsigned>(w),
                               static_cast<unsigned>(h), 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWOverrideRedirect | CWBackPixmap, &attrs);
    XMapRaised(dpy_, win);
    XSync(dpy_, False);
    return win;
  }

  // Fills the rects of win in one request, so the server reports them as one
  // change.
  void FillRects(Window win, std::vector<XRectangle> rects, uint32_t rgb) {
    XSetForeground(dpy_, gc_, rgb);
    XFillRectangles(dpy_, win, gc_, rects.data(), static_cast<int>(rects.size()));
    XSync(dpy_, False);
  }

  void MovePointer(int x, int y) {
    XWarpPointer(dpy_, None, root_, 0, 0, 0, 0, x, y);
    XSync(dpy_, False);
  }

  // Changes the screen size at run time through RandR, as a monitor being
  // added, removed or resized does.
  bool Resize(int w, int h) { return testing::ResizeScreen(dpy_, w, h).has_value(); }

 private:
  Display* dpy_;
  Window root_ = 0;
  GC gc_ = nullptr;
};

uint32_t rgbAt(const Frame& f, int x, int y) {
  const uint8_t* p = &f.Pix[4 * (static_cast<size_t>(y) * f.W + x)];
  return uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}

// Compares every pixel's colour bytes with want(x, y); reports the first
// mismatch only.
template <typename Want>
::testing::AssertionResult framePixels(const Frame& f, Want want) {
  if (f.Pix.size() != 4 * static_cast<size_t>(f.W) * f.H)
    return ::testing::AssertionFailure() << "frame size " << f.Pix.size();
  for (int y = 0; y < f.H; ++y)
    for (int x = 0; x < f.W; ++x)
      if (rgbAt(f, x, y) != want(x, y))
        return ::testing::AssertionFailure() << "pixel " << x << "," << y << " is " << std::hex
                                             << rgbAt(f, x, y) << ", want " << want(x, y);
  return ::testing::AssertionSuccess();
}

// Counts the change notices of a capturer; one that comes once Close has
// returned is a fault.
struct Notices {
  std::atomic<int> Count{0};
  std::atomic<bool> Closed{false};
  std::atomic<int> AfterClose{0};

  std::function<void()> Fn() {
    return [this] {
      if (Closed.load()) AfterClose.fetch_add(1);
      Count.fetch_add(1);
    };
  }
};

class CaptureX11 : public ::testing::Test {
 protected:
  void SetUp() override { start(true); }

  void start(bool shm) {
    auto srv = testing::Xvfb::Start(screenW, screenH, shm);
    ASSERT_TRUE(srv) << srv.error().Message();
    server_ = std::move(*srv);
    client_ = std::make_unique<Client>(server_->Display());
    ASSERT_TRUE(client_->Ok());
  }

  std::unique_ptr<Capturer> open(bool useShm = true) {
    auto cap = New({.Display = server_->Display(), .UseShm = useShm});
    EXPECT_TRUE(cap) << cap.error().Message();
    return cap ? std::move(*cap) : nullptr;
  }

  std::unique_ptr<testing::Xvfb> server_;
  std::unique_ptr<Client> client_;
};

// Both ways of copying give the screen byte for byte, and the buffer follows
// later drawing.
TEST_F(CaptureX11, MatchesTheScreen) {
  struct Case {
    bool UseShm;
    const char* Method;
  };
  client_->PutPattern(screenW, screenH);
  for (Case c : {Case{true, "MIT-SHM"}, Case{false, "XGetImage"}}) {
    SCOPED_TRACE(c.Method);
    std::unique_ptr<Capturer> cap = open(c.UseShm);
    ASSERT_TRUE(cap);
    EXPECT_EQ(cap->Method(), c.Method);
    cap->ShowCursor = false;
    Rect b = cap->Bounds();
    EXPECT_EQ(b.Left, 0);
    EXPECT_EQ(b.Top, 0);
    EXPECT_EQ(b.W, screenW);
    EXPECT_EQ(b.H, screenH);

    auto f = cap->Capture();
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_EQ(f->W, screenW);
    EXPECT_EQ(f->H, screenH);
    EXPECT_EQ(f->Cursor.X, 0);
    EXPECT_EQ(f->Cursor.Y, 0);
    EXPECT_TRUE(framePixels(*f, pattern));

    client_->Fill(100, 200, 30, 40, 0x123456);
    f = cap->Capture();
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_TRUE(framePixels(*f, [](int x, int y) {
      return x >= 100 && x < 130 && y >= 200 && y < 240 ? 0x123456u : pattern(x, y);
    }));
    client_->PutPattern(screenW, screenH);  // back for the next case
  }
}

// A server without MIT-SHM is served through XGetImage.
TEST_F(CaptureX11, FallsBackWithoutShm) {
  client_.reset();
  server_.reset();
  start(false);
  client_->Fill(0, 0, screenW, screenH, 0x00FF00);
  client_->Fill(10, 10, 5, 5, 0xABCDEF);
  std::unique_ptr<Capturer> cap = open(true);
  ASSERT_TRUE(cap);
  EXPECT_EQ(cap->Method(), "XGetImage");
  cap->ShowCursor = false;
  auto f = cap->Capture();
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_TRUE(framePixels(*f, [](int x, int y) {
    return x >= 10 && x < 15 && y >= 10 && y < 15 ? 0xABCDEFu : 0x00FF00u;
  }));
}

// Shrinking and growing the screen between captures changes the frame size
// at the next capture, with the content of the new screen; when watching,
// at the capture that follows the notice.
TEST_F(CaptureX11, FollowsScreenResize) {
  struct Mode {
    const char* Name;
    bool Shm;
    bool Watch;
  };
  for (Mode m : {Mode{"MIT-SHM", true, false}, Mode{"XGetImage", false, false},
                 Mode{"MIT-SHM watching", true, true}, Mode{"XGetImage watching", false, true}}) {
    SCOPED_TRACE(m.Name);
    Notices notices;
    std::unique_ptr<Capturer> cap = open(m.Shm);
    ASSERT_TRUE(cap);
    cap->ShowCursor = false;
    if (m.Watch) {
      ASSERT_TRUE(cap->WatchChanges(notices.Fn()));
    }
    const Scope scope = m.Watch ? Scope::Changes : Scope::Everything;
    ASSERT_TRUE(cap->Capture(scope));

    struct Step {
      int W, H;
      uint32_t Colour;
    };
    for (Step s :
         {Step{1024, 768, 0x0000FF}, Step{800, 1000, 0xFF0000}, Step{screenW, screenH, 0x00FFFF}}) {
      SCOPED_TRACE(::testing::Message() << s.W << "x" << s.H);
      ASSERT_TRUE(client_->Resize(s.W, s.H));
      client_->Fill(0, 0, s.W, s.H, s.Colour);
      auto f = cap->Capture(scope);
      // A capture between the resize and its notice may still copy the old
      // size (or fail on it); the one after the notice has the new size.
      if (m.Watch) {
        ASSERT_TRUE(base::testing::Eventually([&] {
          f = cap->Capture(scope);
          return f && f->W == s.W && f->H == s.H;
        }));
      }
      ASSERT_TRUE(f) << f.error().Message();
      EXPECT_EQ(f->W, s.W);
      EXPECT_EQ(f->H, s.H);
      EXPECT_EQ(cap->Bounds().W, s.W);
      EXPECT_EQ(cap->Bounds().H, s.H);
      EXPECT_TRUE(framePixels(*f, [&](int, int) { return s.Colour; }));
    }
  }
}

// The pointer is drawn with its hot spot on the pointer position when
// ShowCursor is set, and cut at the screen's edge.
TEST_F(CaptureX11, DrawsThePointer) {
  const uint32_t background = 0x2040C0, red = 0xFF0000;
  client_->Fill(0, 0, screenW, screenH, background);
  client_->SolidCursor(red, 3, 5);

  std::unique_ptr<Capturer> cap = open();
  ASSERT_TRUE(cap);
  EXPECT_TRUE(cap->ShowCursor);

  struct Case {
    int X, Y;
  };
  for (Case c : {Case{200, 150}, Case{screenW - 4, screenH - 2}, Case{0, 0}}) {
    SCOPED_TRACE(::testing::Message() << "pointer at " << c.X << "," << c.Y);
    client_->MovePointer(c.X, c.Y);
    auto inCursor = [&](int x, int y) {
      return x >= c.X - 3 && x < c.X + 13 && y >= c.Y - 5 && y < c.Y + 11;
    };

    cap->ShowCursor = true;
    auto f = cap->Capture();
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_EQ(f->Cursor.X, c.X);
    EXPECT_EQ(f->Cursor.Y, c.Y);
    EXPECT_TRUE(framePixels(*f, [&](int x, int y) { return inCursor(x, y) ? red : background; }));

    cap->ShowCursor = false;
    f = cap->Capture();
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_EQ(f->Cursor.X, 0);
    EXPECT_EQ(f->Cursor.Y, 0);
    EXPECT_TRUE(framePixels(*f, [&](int, int) { return background; }));
  }
}

TEST_F(CaptureX11, CloseAndLostServer) {
  std::unique_ptr<Capturer> cap = open();
  ASSERT_TRUE(cap);
  ASSERT_TRUE(cap->Capture());

  // The server goes away: captures fail, the process lives on.
  client_.reset();
  server_->Kill();
  auto f = cap->Capture();
  ASSERT_FALSE(f);
  EXPECT_THAT(f.error().Message(), StartsWith("capture: "));
  // Once the connection is known dead, the failure says it is for good.
  f = cap->Capture();
  ASSERT_FALSE(f);
  EXPECT_TRUE(base::Is(f.error(), ErrLost)) << f.error().Message();
  EXPECT_EQ(f.error().Message(), "capture: X connection lost");

  cap->Close();
  cap->Close();
  f = cap->Capture();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(), "capture: capturer is closed");
  EXPECT_FALSE(base::Is(f.error(), ErrLost));

  // A display with no server. Not the one just killed: a test running beside
  // this one may have started its own server on that number meanwhile.
  const std::string nowhere = ":64999";
  auto none = New({.Display = nowhere});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "capture: XOpenDisplay: cannot open display \"" + nowhere + "\"");
}

bool covers(std::span<const Rect> damage, const Rect& r) {
  for (int y = r.Top; y < r.Top + r.H; ++y)
    for (int x = r.Left; x < r.Left + r.W; ++x)
      if (std::none_of(damage.begin(), damage.end(), [&](const Rect& d) {
            return x >= d.Left && x < d.Left + d.W && y >= d.Top && y < d.Top + d.H;
          }))
        return false;
  return true;
}

::testing::AssertionResult insideFrame(const Frame& f) {
  for (const Rect& d : f.Damage)
    if (d.W <= 0 || d.H <= 0 || d.Left < 0 || d.Top < 0 || d.Left + d.W > f.W || d.Top + d.H > f.H)
      return ::testing::AssertionFailure()
             << "damage " << d.Left << "," << d.Top << " " << d.W << "x" << d.H;
  return ::testing::AssertionSuccess();
}

// The frame's bytes against a whole copy of the screen made now by another
// capturer.
::testing::AssertionResult sameAsWhole(const Frame& f, Capturer& whole) {
  std::vector<uint8_t> got(f.Pix.begin(), f.Pix.end());
  auto want = whole.Capture(Scope::Everything);
  if (!want) return ::testing::AssertionFailure() << want.error().Message();
  if (!want->All) return ::testing::AssertionFailure() << "a whole copy not reported as All";
  if (f.W != want->W || f.H != want->H)
    return ::testing::AssertionFailure() << "size " << f.W << "x" << f.H;
  for (size_t i = 0; i < got.size(); i += 4)
    if (std::memcmp(&got[i], &want->Pix[i], 3) != 0) {
      const size_t px = i / 4;
      return ::testing::AssertionFailure()
             << "pixel " << px % static_cast<size_t>(f.W) << "," << px / static_cast<size_t>(f.W)
             << " differs from a whole copy";
    }
  return ::testing::AssertionSuccess();
}

// After a drawing the watcher tells, and the next partial capture names the
// drawn areas and gives the same bytes as a whole copy; with nothing drawn
// it names nothing.
TEST_F(CaptureX11, ChangesReportWhatWasDrawn) {
  struct Step {
    const char* Name;
    std::vector<XRectangle> Rects;  // in the window
    uint32_t Colour;
    // Each rect in a request of its own, reported on its own: otherwise the
    // server reports a request's bounding box.
    bool OneByOne = false;
  };
  // More areas than are kept apart: merged, still covering all.
  std::vector<XRectangle> many;
  for (short i = 0; i < 10; ++i)
    for (short j = 0; j < 10; ++j)
      many.push_back({static_cast<short>(i * 48), static_cast<short>(j * 19), 5, 3});
  const std::vector<Step> steps = {
      {"one area", {{10, 20, 200, 30}}, 0x123456},
      {"many areas", many, 0x654321, true},
      {"two areas far apart", {{0, 0, 40, 10}, {450, 180, 50, 20}}, 0xABCDEF},
      {"nothing", {}, 0},
      {"the whole window", {{0, 0, 500, 200}}, 0x00FF80},
      {"nothing again", {}, 0},
  };
  client_->PutPattern(screenW, screenH);
  const int winX = 300, winY = 400;
  Window win = client_->MapWindow(winX, winY, 500, 200);

  for (bool shm : {true, false}) {
    SCOPED_TRACE(shm ? "MIT-SHM" : "XGetImage");
    Notices notices;
    std::unique_ptr<Capturer> cap = open(shm);
    std::unique_ptr<Capturer> whole = open(shm);
    ASSERT_TRUE(cap && whole);
    cap->ShowCursor = whole->ShowCursor = false;
    ASSERT_TRUE(cap->WatchChanges(notices.Fn()));
    auto f = cap->Capture(Scope::Changes);
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_TRUE(f->All) << "the first frame";
    EXPECT_TRUE(f->Damage.empty());

    for (const Step& s : steps) {
      SCOPED_TRACE(s.Name);
      for (size_t done = 0; done < s.Rects.size();) {
        const size_t n = s.OneByOne ? 1 : s.Rects.size();
        const int before = notices.Count.load();
        client_->FillRects(win, {s.Rects.begin() + done, s.Rects.begin() + done + n}, s.Colour);
        ASSERT_TRUE(base::testing::Eventually([&] { return notices.Count.load() > before; }));
        done += n;
      }
      f = cap->Capture(Scope::Changes);
      ASSERT_TRUE(f) << f.error().Message();
      EXPECT_FALSE(f->All);
      EXPECT_TRUE(insideFrame(*f));
      EXPECT_LE(f->Damage.size(), 64u);
      if (s.Rects.empty()) {
        EXPECT_TRUE(f->Damage.empty()) << f->Damage.size() << " areas";
      }
      for (const XRectangle& r : s.Rects)
        EXPECT_TRUE(covers(
            f->Damage, Rect{.Left = winX + r.x, .Top = winY + r.y, .W = r.width, .H = r.height}))
            << "area at " << r.x << "," << r.y;
      EXPECT_TRUE(sameAsWhole(*f, *whole));
    }

    // Everything is reported as such, and the next partial copy starts from it.
    f = cap->Capture(Scope::Everything);
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_TRUE(f->All);
    f = cap->Capture(Scope::Changes);
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_FALSE(f->All);
    EXPECT_TRUE(f->Damage.empty());
  }
}

// Frames are whole until watching starts, and for good on a server without
// DAMAGE; with it, the second frame after watching starts is partial.
TEST_F(CaptureX11, ChangesNeedWatchingAndDamage) {
  for (bool damage : {true, false}) {
    SCOPED_TRACE(damage ? "with DAMAGE" : "without DAMAGE");
    auto srv = testing::Xvfb::Start(640, 480, true, damage);
    ASSERT_TRUE(srv) << srv.error().Message();
    Notices notices;
    auto cap = New({.Display = (*srv)->Display()});
    ASSERT_TRUE(cap) << cap.error().Message();
    for (int i = 0; i < 2; ++i) {
      auto f = (*cap)->Capture(Scope::Changes);
      ASSERT_TRUE(f) << f.error().Message();
      EXPECT_TRUE(f->All) << "not watching";
    }
    EXPECT_EQ((*cap)->WatchChanges(notices.Fn()), damage);
    for (bool first : {true, false}) {
      auto f = (*cap)->Capture(Scope::Changes);
      ASSERT_TRUE(f) << f.error().Message();
      EXPECT_EQ(f->All, first || !damage);
    }
  }
}

// The pointer's old place is copied again (erasing it) and its new one
// drawn, both named in the damage; a pointer that stays costs nothing unless
// something is drawn under it.
TEST_F(CaptureX11, ChangesFollowThePointer) {
  const uint32_t background = 0x2040C0;
  client_->Fill(0, 0, screenW, screenH, background);
  Window win = client_->MapWindow(0, 0, screenW, screenH);
  client_->SolidCursor(0xFF0000, 3, 5);
  client_->MovePointer(200, 150);

  Notices notices;
  std::unique_ptr<Capturer> cap = open();
  std::unique_ptr<Capturer> whole = open();
  ASSERT_TRUE(cap && whole);
  ASSERT_TRUE(cap->WatchChanges(notices.Fn()));
  ASSERT_TRUE(cap->Capture(Scope::Changes));

  auto area = [](int x, int y) { return Rect{.Left = x - 3, .Top = y - 5, .W = 16, .H = 16}; };
  auto clip = [](Rect r) {
    const int x1 = std::min(r.Left + r.W, screenW), y1 = std::min(r.Top + r.H, screenH);
    r.Left = std::max(r.Left, 0);
    r.Top = std::max(r.Top, 0);
    return Rect{.Left = r.Left, .Top = r.Top, .W = x1 - r.Left, .H = y1 - r.Top};
  };
  struct Step {
    const char* Name;
    int X, Y;                      // pointer position
    std::vector<XRectangle> Fill;  // drawn before the capture
    bool Nothing;                  // empty damage expected
  };
  const std::vector<Step> steps = {
      {"moved", 900, 500, {}, false},
      {"still", 900, 500, {}, true},
      {"drawn on under it", 900, 500, {{890, 490, 12, 8}}, false},
      {"drawn on elsewhere", 900, 500, {{100, 100, 10, 10}}, false},
      {"moved a little", 904, 503, {}, false},
      {"to the corner", 0, 0, {}, false},
  };
  int x = 200, y = 150;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.Name);
    const Rect old = area(x, y);
    if (s.X != x || s.Y != y) client_->MovePointer(s.X, s.Y);
    if (!s.Fill.empty()) {
      const int before = notices.Count.load();
      client_->FillRects(win, s.Fill, 0x10E010);
      ASSERT_TRUE(base::testing::Eventually([&] { return notices.Count.load() > before; }));
    }
    auto f = cap->Capture(Scope::Changes);
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_FALSE(f->All);
    EXPECT_TRUE(insideFrame(*f));
    EXPECT_EQ(f->Cursor.X, s.X);
    EXPECT_EQ(f->Cursor.Y, s.Y);
    if (s.Nothing) {
      EXPECT_TRUE(f->Damage.empty()) << f->Damage.size() << " areas";
    }
    if (s.X != x || s.Y != y) {
      EXPECT_TRUE(covers(f->Damage, old)) << "the old place";
      EXPECT_TRUE(covers(f->Damage, clip(area(s.X, s.Y)))) << "the new place";
    }
    for (const XRectangle& r : s.Fill)
      EXPECT_TRUE(covers(f->Damage, Rect{.Left = r.x, .Top = r.y, .W = r.width, .H = r.height}));
    EXPECT_TRUE(sameAsWhole(*f, *whole));
    x = s.X;
    y = s.Y;
  }

  // Turning the pointer off erases it.
  cap->ShowCursor = whole->ShowCursor = false;
  auto f = cap->Capture(Scope::Changes);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_FALSE(f->All);
  EXPECT_TRUE(covers(f->Damage, clip(area(x, y))));
  EXPECT_TRUE(sameAsWhole(*f, *whole));
}

// Close stops the watcher, also while the screen changes without pause and
// when the capturer is just destroyed; no notice comes after it.
TEST_F(CaptureX11, CloseStopsWatching) {
  struct Case {
    const char* Name;
    bool Flood;
    bool Destroy;  // instead of Close
  };
  for (Case c : {Case{"idle", false, false}, Case{"flooded", true, false},
                 Case{"destroyed idle", false, true}, Case{"destroyed flooded", true, true}}) {
    SCOPED_TRACE(c.Name);
    Notices notices;
    std::unique_ptr<Capturer> cap = open();
    ASSERT_TRUE(cap);
    ASSERT_TRUE(cap->WatchChanges(notices.Fn()));
    EXPECT_FALSE(cap->WatchChanges(notices.Fn())) << "a second watch";

    std::atomic<bool> stop{false};
    std::thread painter;
    if (c.Flood) {
      painter = std::thread([&, display = server_->Display()] {
        Client painterClient(display);
        for (uint32_t i = 0; !stop.load(); ++i)
          painterClient.Fill(static_cast<int>(i % 1800), static_cast<int>(i % 1000), 100, 60,
                             i * 0x010203);
      });
      // The watcher is busy before it is told to stop.
      ASSERT_TRUE(base::testing::Eventually([&] { return notices.Count.load() >= 20; }));
      auto f = cap->Capture(Scope::Changes);
      ASSERT_TRUE(f) << f.error().Message();
    }

    if (c.Destroy) {
      cap.reset();
    } else {
      cap->Close();
    }
    notices.Closed.store(true);
    if (c.Flood) {
      // The screen keeps changing for a while after.
      const int seen = notices.Count.load();
      client_->Fill(0, 0, 10, 10, 0x777777);
      EXPECT_EQ(notices.Count.load(), seen);
      stop.store(true);
      painter.join();
    }
    if (cap) {
      cap->Close();
      auto f = cap->Capture(Scope::Changes);
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().Message(), "capture: capturer is closed");
      EXPECT_FALSE(cap->WatchChanges(notices.Fn()));
    }
    EXPECT_EQ(notices.AfterClose.load(), 0);
  }
}

// The server going away while watching: the watcher tells and stops, the
// capturer fails as it does without watching, and closes cleanly.
TEST_F(CaptureX11, WatchingSurvivesLostServer) {
  Notices notices;
  std::unique_ptr<Capturer> cap = open();
  ASSERT_TRUE(cap);
  ASSERT_TRUE(cap->WatchChanges(notices.Fn()));
  ASSERT_TRUE(cap->Capture(Scope::Changes));

  client_.reset();
  server_->Kill();
  ASSERT_TRUE(base::testing::Eventually([&] { return notices.Count.load() >= 1; }));
  ASSERT_TRUE(base::testing::Eventually([&] {
    auto f = cap->Capture(Scope::Changes);
    return !f && base::Is(f.error(), ErrLost);
  }));
  cap->Close();
  notices.Closed.store(true);
  cap.reset();
  EXPECT_EQ(notices.AfterClose.load(), 0);
}

}  // namespace
}  // namespace capture
