// The remote-screen window painted on an off-screen canvas: the bar and its
// buttons, the status screens, the remote picture as a real frame buffer
// holds it, and the file panel; plus the texts chosen for them.

#include "app/viewer_painter.h"

#include <algorithm>
#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "app/testing/fake_viewer_host.h"
#include "app/testing/shots.h"
#include "ui/test_display.h"

namespace app {
namespace {

using testing::AnyPixel;
using testing::FakeDesk;
using testing::FakeSession;
using testing::KeepPicture;
using ui::testing::Pixels;

// An RGB picture, made by the test and sent through a real JPEG tile.
struct Picture {
  int W, H;
  // Three bytes a pixel, red first, in rows from the top with no padding. Pixel (x, y) starts at
  // (y * W + x) * 3, so in a picture 64 wide (1, 2) starts at byte 387.
  std::vector<uint8_t> RGB;
  // x and y must lie inside the picture, as nothing is checked. A ui::Color has red in its low
  // byte, so Hex(0x1E3A8A) is stored as 1E, 3A, 8A.
  void Set(int x, int y, ui::Color c) {
    uint8_t* p = &RGB[(static_cast<size_t>(y) * W + x) * 3];
    p[0] = c & 0xFF, p[1] = (c >> 8) & 0xFF, p[2] = (c >> 16) & 0xFF;
  }
  // The right and bottom edges are exclusive. r has to lie wholly inside the picture, because
  // neither this nor Set clips.
  void Fill(ui::Rect r, ui::Color c) {
    for (int y = r.Y; y < r.Y + r.H; ++y)
      for (int x = r.X; x < r.X + r.W; ++x)
        Set(x, y, c);
  }
  // The reverse of Set, so the result compares directly with a ui::Color.
  ui::Color At(int x, int y) const {
    const uint8_t* p = &RGB[(static_cast<size_t>(y) * W + x) * 3];
    return p[0] | (p[1] << 8) | (p[2] << 16);
  }
};

Picture blank(int w, int h) {
  // The vector starts zeroed, which makes the picture black.
  return {w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 3)};
}

// Quality 100 and no chroma subsampling: solid 8x8 blocks come back as they went.
std::vector<uint8_t> jpeg(const Picture& p) {
  tjhandle c = tjInitCompress();
  // Given a null buffer and a size of 0, TurboJPEG allocates the output itself. That is why it is
  // copied into a vector and then released with tjFree.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // The pitch of 0 tells the library that rows follow each other without padding, as Picture keeps
  // them.
  EXPECT_EQ(tjCompress2(c, p.RGB.data(), p.W, 0, p.H, TJPF_RGB, &out, &size, TJSAMP_444, 100, 0),
            0);
  std::vector<uint8_t> data(out, out + size);
  tjFree(out);
  tjDestroy(c);
  return data;
}

// Equal but for the JPEG's rounding.
bool near(ui::Color a, ui::Color b, int by = 4) {
  // Each channel is judged on its own, and one that is too far off is enough to fail. With the
  // default of 4, a channel of 0x20 matches 0x24 but not 0x25.
  for (int shift : {0, 8, 16}) {
    // Made signed before subtracting, so that a darker a gives a negative difference and not a
    // huge one.
    const int d = static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
    if (d < -by || d > by) return false;
  }
  return true;
}

// Whether r holds a pixel of nearly colour c: small thin text seldom covers
// a whole pixel.
bool inked(const Pixels& px, ui::Rect r, ui::Color c) {
  // Clipped to the picture, so r may stick out of it; one wholly outside simply gives false. The
  // tolerance of 20 a channel lets in the blended pixels of smoothed text.
  for (int y = std::max(r.Y, 0); y < r.Y + r.H && y < px.H; ++y)
    for (int x = std::max(r.X, 0); x < r.X + r.W && x < px.W; ++x)
      if (near(px.At(x, y), c, 20)) return true;
  return false;
}

// A desktop of 1920x1080: a blue ground, two windows and a task bar.
Picture desktop() {
  Picture p = blank(1920, 1080);
  // One row at a time, each mixed a little further from the first colour to the second.
  for (int y = 0; y < p.H; ++y)
    p.Fill({0, y, p.W, 1}, ui::Mix(ui::Hex(0x1E3A8A), ui::Hex(0x0EA5E9), y / 1080.0));
  p.Fill({160, 120, 900, 600}, ui::Hex(0xF8FAFC));
  p.Fill({160, 120, 900, 36}, ui::Hex(0xCBD5E1));
  for (int i = 0; i < 12; ++i)
    p.Fill({200, 190 + i * 36, 300 + (i * 97) % 500, 14}, ui::Hex(0x94A3B8));
  // Drawn after the first window, so it covers that window's lower right part, from x = 1000 to
  // 1060.
  p.Fill({1000, 400, 700, 460}, ui::Hex(0xFFFFFF));
  p.Fill({1000, 400, 700, 36}, ui::Hex(0x334155));
  p.Fill({1040, 470, 620, 340}, ui::Hex(0xE2E8F0));
  // Reaches the last row, 1032 + 48 = 1080. The panel test looks for this colour in the scaled
  // picture.
  p.Fill({0, 1032, 1920, 48}, ui::Hex(0x0F172A));
  for (int i = 0; i < 6; ++i)
    p.Fill({16 + i * 56, 1040, 40, 32}, ui::Hex(0x64748B));
  return p;
}

// Joins a real ViewerModel to a fake session, a fake desk and a clock that moves only when told. A
// test sets fields of the fakes, drives the model, paints off-screen and then checks pixels
// against the rectangles of the layout.
class ViewerPainterTest : public ::testing::Test {
 protected:
  // Sets the fake session's own flag along with the model's phase, so the two agree on whether the
  // session is live.
  void setPhase(viewer::Phase p, const std::string& detail = "") {
    sess.live = p == viewer::PhaseLive;
    m.OnState(p, detail);
  }
  // Sends the picture through the real frame buffer as one tile covering it all. The stats are set
  // too, since the bar takes the remote size from them and not from the frame. A failed ASSERT
  // here ends only this helper, not the test that called it.
  void show(const Picture& p) {
    sess.frame.Resize(p.W, p.H);
    ASSERT_TRUE(sess.frame.DrawTile(0, 0, jpeg(p)));
    sess.stats.RemoteW = p.W;
    sess.stats.RemoteH = p.H;
  }
  // w and h are sizes at 96 DPI: at 192 the default 1100 by 720 becomes 2200 by 1440. The desk
  // gets the same DPI and client area as the canvas, because tests ask the model for its layout
  // afterwards and expect it to match the picture.
  Pixels paint(int dpi = 96, int w = ViewerWidth, int h = ViewerHeight) {
    desk.dpi = dpi;
    desk.client = {0, 0, w * dpi / 96, h * dpi / 96};
    const ui::Rect b = desk.client;
    return ui::testing::PaintOffscreen(b.W, b.H, dpi, [&](ui::Canvas& c) { PaintViewer(c, b, m); });
  }
  // Aims at the centre of r, in device pixels.
  void hover(ui::Rect r) { m.OnMouseMove(r.X + r.W / 2, r.Y + r.H / 2); }
  // The face of a button, left of its label.
  static ui::Color face(const Pixels& px, ui::Rect r) { return px.At(r.X + 4, r.Y + r.H / 2); }

  FakeSession sess;
  FakeDesk desk;
  base::ManualClock clock;
  // Declared last because it is built from the members above, and so is also destroyed before
  // them.
  ViewerModel m{sess, desk, "482913706", clock};
};

TEST_F(ViewerPainterTest, BarAndButtonFaces) {
  setPhase(viewer::PhaseDialling);
  Pixels px = paint();
  // Read once, before a case opens the file panel; the checks rely on the bar's buttons staying
  // where they are when it opens.
  const ViewerLayout l = m.Layout();
  EXPECT_EQ(px.At(4, 4), VColBar);
  EXPECT_EQ(px.At(500, 43), VColLine);  // the bar's last row
  EXPECT_EQ(px.At(4, 60), VColGround);
  EXPECT_TRUE(AnyPixel(px, l.Status, VColInk));  // "Session 482 913 706"
  struct Case {
    const char* what;
    // Runs just before the paint. An empty one keeps the state that the previous case left behind.
    std::function<void()> act;
    std::function<ui::Rect()> where;
    ui::Color face;
  };
  // The order matters: all cases share one model, so a press, a hover or a switched-on button
  // lasts until a later act changes it. "files on and hovered", for one, needs the panel opened by
  // the case before it.
  const Case cases[] = {
      {"zoom", [] {}, [&] { return l.Zoom; }, VColBtn},
      {"quality", [] {}, [&] { return l.Quality; }, VColBtn},
      {"files", [] {}, [&] { return l.Files; }, VColBtn},
      {"kbd", [] {}, [&] { return l.Kbd; }, VColBtn},
      {"stop", [] {}, [&] { return l.Stop; }, VColStop},
      {"zoom hovered", [&] { hover(l.Zoom); }, [&] { return l.Zoom; }, VColBtnH},
      {"files hovered", [&] { hover(l.Files); }, [&] { return l.Files; }, VColBtnH},
      {"stop hovered", [&] { hover(l.Stop); }, [&] { return l.Stop; }, VColStopH},
      {"zoom pressed", [&] { m.OnMouseButton(l.Zoom.X + 5, l.Zoom.Y + 5, ui::MouseLeft, true); },
       [&] { return l.Zoom; }, ui::Mix(VColBtn, 0, 0.2)},
      {"files on",
       [&] {
         m.OnMouseButton(300, 300, ui::MouseLeft, false);  // released elsewhere
         m.Activate("files");
         // Clears the hover, so that the plain "on" face is seen and not the hovered one.
         m.OnMouseLeave();
       },
       [&] { return l.Files; }, VColOn},
      {"files on and hovered", [&] { hover(l.Files); }, [&] { return l.Files; }, VColOnH},
      {"files on and pressed",
       [&] { m.OnMouseButton(l.Files.X + 5, l.Files.Y + 5, ui::MouseLeft, true); },
       [&] { return l.Files; }, ui::Mix(VColOn, 0, 0.2)},
      {"keyboard on",
       [&] {
         // Ends the press on Files from the case before, away from the button.
         m.OnMouseButton(300, 300, ui::MouseLeft, false);
         m.Activate("kbd");
       },
       [&] { return l.Kbd; }, VColOn},
      {"keyboard on and hovered", [&] { hover(l.Kbd); }, [&] { return l.Kbd; }, VColOnH},
      {"stop pressed", [&] { m.OnMouseButton(l.Stop.X + 5, l.Stop.Y + 5, ui::MouseLeft, true); },
       [&] { return l.Stop; }, ui::Mix(VColStop, 0, 0.2)},
  };
  for (const auto& c : cases) {
    c.act();
    px = paint();
    EXPECT_EQ(face(px, c.where()), c.face) << c.what;
    // Every label is drawn in ink on its face.
    EXPECT_TRUE(AnyPixel(px, c.where(), VColInk)) << c.what;
  }
}

// The check code is in the bar while live: beside the label where there is
// room, in its place in the narrowest window, never under a button.
TEST_F(ViewerPainterTest, BarShowsTheCheckCode) {
  show(desktop());
  setPhase(viewer::PhaseLive);
  sess.stats.Bytes = 1;
  struct Case {
    const char* name;
    int w, h;
    std::string code;
    bool label;  // "Connected to ..." is drawn too
  };
  // The two cases with a code differ only in the window's size, so what changes between them comes
  // from the room in the bar alone.
  const Case cases[] = {
      {"default size", ViewerWidth, ViewerHeight, "052859", true},
      {"smallest size", ViewerMinWidth, ViewerMinHeight, "052859", false},
      {"no code", ViewerWidth, ViewerHeight, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sess.checkCode = c.code;
    const Pixels px = paint(96, c.w, c.h);
    if (!c.code.empty())
      KeepPicture(px, c.w == ViewerWidth ? "viewer-check-code" : "viewer-check-code-min");
    const ViewerLayout l = m.Layout();
    // Everything left of the first button. The digits must show here exactly when there is a code,
    // and nowhere from that button rightwards.
    const ui::Rect bar{0, 0, l.Zoom.X, l.Bar.H};
    EXPECT_EQ(inked(px, bar, VColCode), !c.code.empty());
    EXPECT_FALSE(inked(px, {l.Zoom.X, 0, c.w - l.Zoom.X, l.Bar.H}, VColCode));
    // The label is the leftmost ink when it is drawn.
    EXPECT_EQ(inked(px, {l.Status.X, 0, 40, l.Bar.H}, VColInk), c.label);
  }
}

TEST_F(ViewerPainterTest, StatusScreenHeadlines) {
  // Worked out by hand for the default window, independently of the layout code: the bar takes 44
  // of the 720 rows and leaves 676.
  const ui::Rect area{0, 44, 1100, 676};
  // The area's middle is at 44 + 338 and the headline starts 48 above it. The box is 460 wide, so
  // its left edge is (1100 - 460) / 2 = 320.
  const ui::Rect headline{320, 44 + 338 - 48, 460, 32};
  const ui::Rect body{320, headline.Y + 40, 460, 72};
  struct Case {
    viewer::Phase phase;
    ui::Color color;
  };
  const Case cases[] = {
      {viewer::PhaseDialling, VColInk},    {viewer::PhaseAwaitingConsent, VColWarn},
      {viewer::PhaseNegotiating, VColInk}, {viewer::PhaseDeclined, VColBad},
      {viewer::PhaseFailed, VColBad},      {viewer::PhaseClosed, VColInk},
  };
  for (const auto& c : cases) {
    setPhase(c.phase, "The screen connection could not be established.");
    const Pixels px = paint();
    if (c.phase == viewer::PhaseAwaitingConsent) KeepPicture(px, "viewer-status");
    EXPECT_TRUE(AnyPixel(px, headline, c.color)) << viewer::String(c.phase);
    // The other status colours must be absent as well, so a headline in the wrong colour cannot
    // pass.
    for (ui::Color other : {VColInk, VColWarn, VColBad})
      if (other != c.color) {
        EXPECT_FALSE(AnyPixel(px, headline, other)) << viewer::String(c.phase);
      }
    EXPECT_TRUE(inked(px, body, VColMuted)) << viewer::String(c.phase);
    EXPECT_EQ(px.At(area.X + 5, area.Y + 5), VColGround);
  }
  // Live without a picture yet: the ground only.
  setPhase(viewer::PhaseLive);
  const Pixels px = paint();
  // Starts below the bar, whose own label and figures are in these two colours.
  EXPECT_FALSE(AnyPixel(px, {0, 45, 1100, 675}, VColInk));
  EXPECT_FALSE(inked(px, {0, 45, 1100, 675}, VColMuted));
  EXPECT_EQ(px.At(550, 400), VColGround);
}

TEST_F(ViewerPainterTest, PictureFittedIntoTheArea) {
  // Four quarters of one colour each.
  Picture p = blank(1920, 1080);
  const ui::Color q[4] = {ui::Hex(0xE11D48), ui::Hex(0x16A34A), ui::Hex(0x2563EB),
                          ui::Hex(0xFACC15)};
  p.Fill({0, 0, 960, 540}, q[0]);
  p.Fill({960, 0, 960, 540}, q[1]);
  p.Fill({0, 540, 960, 540}, q[2]);
  p.Fill({960, 540, 960, 540}, q[3]);
  show(p);
  setPhase(viewer::PhaseLive);
  // The width is the tighter limit: 1080 * 1100 / 1920 gives a height of 618, and 44 + (676 - 618)
  // / 2 puts the top at 73.
  const Pixels px = paint();
  // Shown at {0, 73, 1100, 618}; the ground above and below it.
  EXPECT_EQ(px.At(550, 60), VColGround);
  EXPECT_EQ(px.At(550, 700), VColGround);
  // One point near the middle of each quarter, well away from the seams, where scaling may blend
  // two colours.
  EXPECT_TRUE(near(px.At(275, 227), q[0]));
  EXPECT_TRUE(near(px.At(825, 227), q[1]));
  EXPECT_TRUE(near(px.At(275, 536), q[2]));
  EXPECT_TRUE(near(px.At(825, 536), q[3]));
  // The picture's first and last pixels: 73 + 618 - 1 = 690 is its bottom row, so it fills the
  // whole width and keeps its computed height.
  EXPECT_TRUE(near(px.At(0, 73), q[0]));
  EXPECT_TRUE(near(px.At(1099, 690), q[3]));
  // The figures are drawn while live.
  const ViewerLayout l = m.Layout();
  EXPECT_TRUE(AnyPixel(px, {l.Status.X + l.Status.W - 200, 0, 200, 44}, VColMuted));
}

// At 192 DPI, 100% mode shows one remote pixel on one device pixel: a
// pattern of 8x8 blocks comes out exactly where and as it was.
TEST_F(ViewerPainterTest, ActualSizeIsSharpAtHighDensity) {
  // Both sides are multiples of 8, so each of the 8 by 6 squares is exactly one JPEG block and
  // comes back solid.
  Picture p = blank(64, 48);
  for (int by = 0; by < 6; ++by)
    for (int bx = 0; bx < 8; ++bx)
      p.Fill({bx * 8, by * 8, 8, 8}, (bx + by) % 2 ? ui::Hex(0xFFFFFF) : ui::Hex(0x202020));
  show(p);
  setPhase(viewer::PhaseLive);
  // Leaves fit mode. This has to come before the paint and before the layout below, which both
  // read the model's mode.
  m.Activate("zoom");
  const Pixels px = paint(192);
  const ViewerLayout l = LayoutViewer({0, 0, 2200, 1440}, 192, false, 64, 48, m.Mode());
  // The doubled bar takes 88 of the 1440 rows and leaves 1352. Centred in that, the picture starts
  // at x = 1068 and y = 88 + 652 = 740, at its own size.
  ASSERT_EQ(l.Screen, (ui::Rect{(2200 - 64) / 2, 88 + (1352 - 48) / 2, 64, 48}));
  // ASSERT stops at the first wrong pixel, where EXPECT could report up to 3072 of them.
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x)
      ASSERT_TRUE(near(px.At(l.Screen.X + x, l.Screen.Y + y), p.At(x, y))) << x << "," << y;
  // The pixels just outside the left and right edges are still ground, so the picture was not
  // drawn any wider.
  EXPECT_EQ(px.At(l.Screen.X - 1, l.Screen.Y), VColGround);
  EXPECT_EQ(px.At(l.Screen.X + 64, l.Screen.Y + 47), VColGround);
  // The bar is twice as high.
  EXPECT_EQ(px.At(4, 87), VColLine);
  EXPECT_EQ(px.At(4, 88), VColGround);
}

TEST_F(ViewerPainterTest, FilePanelRowsAndTransfers) {
  show(desktop());
  setPhase(viewer::PhaseLive);
  sess.files = true;
  sess.path = "/home/al/Projects";
  viewer::Listing list{.Path = "/home/al/Projects"};
  list.Entries.push_back({.Name = "brenvo", .Dir = true});
  list.Entries.push_back({.Name = "notes", .Dir = true});
  // With the two folders this makes the 40 rows that the scroll figures below count on. File 3 has
  // 1536000 + 3 * 70000 = 1746000 bytes, the size of the finished transfer of the same name.
  for (int i = 0; i < 38; ++i)
    list.Entries.push_back(
        {.Name = "report-" + std::to_string(2000 + i) + ".pdf", .Size = 1536000 + i * 70000});
  m.OnListing(list);
  const base::Time now = clock.Now();
  // One transfer in each state, drawn in this order into rows 0, 1 and 2. The failed one has a
  // size of 0, which does no harm since only a running transfer draws a progress bar.
  sess.transfers = {
      {.ID = 3,
       .Dir = viewer::DirectionOutgoing,
       .Name = "fix.sh",
       .Size = 4096,
       .Moved = 1024,
       .State = viewer::TransferStateRunning,
       .At = now},
      {.ID = 2,
       .Dir = viewer::DirectionIncoming,
       .Name = "report-2003.pdf",
       .Size = 1746000,
       .Moved = 1746000,
       .State = viewer::TransferStateComplete,
       .Detail = "saved to Downloads/BrenvoConnect",
       .At = now},
      {.ID = 1,
       .Dir = viewer::DirectionOutgoing,
       .Name = "big.iso",
       .Size = 0,
       .State = viewer::TransferStateFailed,
       .Detail = "the remote disk is full",
       .At = now},
  };
  m.Activate("files");
  // The counters start from zero, so the rates come purely from what is added between the two
  // paints.
  sess.stats.Bytes = 0;
  sess.stats.Frames = 0;
  sess.stats.PathKnown = true;
  sess.stats.Relayed = true;
  paint();  // the first sample
  clock.Advance(std::chrono::seconds(1));
  // One second after the first sample, 250880 bytes are 250880 / 1024 = 245 KB/s, and 12 frames
  // are 12 fps.
  sess.stats.Bytes = 250880;
  sess.stats.Frames = 12;
  const ViewerLayout l = m.Layout();
  // The list is not scrolled yet, so slot 3 is also row 3. The second paint is the one that shows
  // the hover.
  hover(l.PanelRows[3]);
  Pixels px = paint();
  KeepPicture(px, "viewer-panel");

  EXPECT_EQ(px.At(l.Panel.X, l.Panel.Y + 300), VColLine);  // its left edge
  EXPECT_EQ(px.At(l.Panel.X + 5, l.Panel.Y + 300), VColBar);
  EXPECT_EQ(face(px, l.PanelUp), VColBtn);
  EXPECT_TRUE(inked(px, l.PanelPath, VColMuted));
  // Folders in ink, files muted; the row under the pointer on a button face.
  EXPECT_TRUE(AnyPixel(px, l.PanelRows[0], VColInk));
  // Rows 0 and 1 are the folders, so row 2 is the first file.
  EXPECT_FALSE(AnyPixel(px, l.PanelRows[2], VColInk));
  EXPECT_TRUE(inked(px, l.PanelRows[2], VColMuted));
  // Two pixels in is left of the row's marker, which starts at 6, so only the background is
  // sampled.
  EXPECT_EQ(px.At(l.PanelRows[3].X + 2, l.PanelRows[3].Y + 13), VColBtn);
  EXPECT_EQ(px.At(l.PanelRows[2].X + 2, l.PanelRows[2].Y + 13), VColBar);
  // The scroll thumb: 40 rows in 17 slots, at the top.
  const ui::Rect& pl = l.PanelList;
  // The thumb is 3 wide against the list's right edge, so 2 in from that edge falls inside it.
  EXPECT_EQ(px.At(pl.X + pl.W - 2, pl.Y + 2), VColLine);
  // 17 * 444 / 40 = 188 is the thumb's height, and two pixels further down the panel's own colour
  // must show.
  EXPECT_EQ(px.At(pl.X + pl.W - 2, pl.Y + 17 * 444 / 40 + 2), VColBar);
  // Transfers: the running one's bar a quarter across, the failed one in red.
  const ui::Rect& x0 = l.XferRows[0];
  // The progress bar covers rows 20 to 22 of the transfer, so 21 is its middle. The next two
  // checks sit one pixel to either side of the quarter mark, as 1024 of 4096 has been moved.
  EXPECT_EQ(px.At(x0.X + 1, x0.Y + 21), VColOn);
  EXPECT_EQ(px.At(x0.X + x0.W / 4 - 1, x0.Y + 21), VColOn);
  EXPECT_EQ(px.At(x0.X + x0.W / 4 + 1, x0.Y + 21), VColLine);
  EXPECT_FALSE(AnyPixel(px, l.XferRows[1], VColBad));
  EXPECT_TRUE(AnyPixel(px, {x0.X, l.XferRows[2].Y, x0.W, 16}, VColBad));
  EXPECT_TRUE(AnyPixel(px, l.PanelSend, VColInk));
  // The picture beside the panel.
  EXPECT_EQ(l.Screen, (ui::Rect{0, 165, 770, 433}));
  // Row 1056 is the middle of the task bar and lands 1056 * 433 / 1080 = 423 rows down the scaled
  // picture. Column 400 of 770 is about remote column 997, clear of the small squares on the bar.
  EXPECT_TRUE(near(px.At(400, 165 + 1056 * 433 / 1080), ui::Hex(0x0F172A)));  // its task bar
  EXPECT_DOUBLE_EQ(m.RateKB(), 245);
  EXPECT_DOUBLE_EQ(m.RateFPS(), 12);

  // Scrolled to the end, the thumb is at the bottom of the list.
  m.OnMouseWheel(pl.X + 5, pl.Y + 5, 0, -20);
  px = paint();
  // The last scroll position is 40 - 17 = 23, where the thumb has moved the full 444 - 188 = 256
  // pixels and its foot meets the list's.
  EXPECT_EQ(px.At(pl.X + pl.W - 2, pl.Y + pl.H - 2), VColLine);
  EXPECT_EQ(px.At(pl.X + pl.W - 2, pl.Y + 2), VColBar);
}

TEST_F(ViewerPainterTest, PanelWithoutFiles) {
  struct Case {
    viewer::Phase phase;
    bool files;
  };
  const Case cases[] = {
      {viewer::PhaseNegotiating, false},  // "Waiting for the connection…"
      {viewer::PhaseLive, false},         // "… has not offered file access."
      {viewer::PhaseLive, true},          // "This folder is empty"
  };
  // Opened once; the panel stays open through all three cases.
  m.Activate("files");
  for (const auto& c : cases) {
    setPhase(c.phase);
    sess.files = c.files;
    const Pixels px = paint();
    const ViewerLayout l = m.Layout();
    // Whichever message is chosen, its first line falls within the top 26 pixels, the height of
    // one row.
    EXPECT_TRUE(inked(px, {l.PanelList.X, l.PanelList.Y, l.PanelList.W, 26}, VColMuted));
    // Nothing in the second slot shows that no file rows were drawn and that the message kept to
    // one line.
    EXPECT_FALSE(inked(px, l.PanelRows[1], VColMuted));
    // "Nothing sent or received yet".
    EXPECT_TRUE(inked(px, l.XferRows[0], VColMuted));
    EXPECT_FALSE(inked(px, l.XferRows[1], VColMuted));
  }
}

TEST(ViewerTextsTest, StatusFor) {
  struct Case {
    viewer::Phase phase;
    std::string id, headline;
    ui::Color color;
    std::string body;
  };
  // The nine-digit ID is grouped in threes while the seven-digit one stays as it is. The live
  // phase must give a default StatusText, with a colour of 0.
  const Case cases[] = {
      {viewer::PhaseDialling, "482913706", "Connecting\u2026", VColInk,
       "Reaching the machine with ID 482 913 706."},
      {viewer::PhaseDialling, "4829137", "Connecting\u2026", VColInk,
       "Reaching the machine with ID 4829137."},
      {viewer::PhaseAwaitingConsent, "1", "Waiting for permission", VColWarn,
       "The person at that machine has been asked to approve this session. Nothing is captured "
       "until they do."},
      {viewer::PhaseNegotiating, "1", "Permission granted", VColInk,
       "Setting up the screen connection\u2026"},
      {viewer::PhaseDeclined, "1", "Session declined", VColBad,
       "The person at that machine did not approve the session, or the request timed out."},
      {viewer::PhaseFailed, "1", "Could not connect", VColBad, "the detail"},
      {viewer::PhaseClosed, "1", "Session ended", VColInk,
       "The connection to that machine has closed."},
      {viewer::PhaseLive, "1", "", 0, ""},
  };
  for (const auto& c : cases) {
    // Every phase is given the same detail, so the expected bodies also prove that only the failed
    // one shows it.
    const StatusText t = StatusFor(c.phase, "the detail", c.id);
    EXPECT_EQ(t.Headline, c.headline) << viewer::String(c.phase);
    EXPECT_EQ(t.Color, c.color) << viewer::String(c.phase);
    EXPECT_EQ(t.Body, c.body) << viewer::String(c.phase);
  }
  // A live session that lost its connection is not one that never connected.
  const std::string lost(viewer::TextPeerLost);
  const StatusText t = StatusFor(viewer::PhaseFailed, lost, "1");
  EXPECT_EQ(t.Headline, "Connection lost");
  EXPECT_EQ(t.Color, VColBad);
  EXPECT_EQ(t.Body, lost);
}

TEST(ViewerTextsTest, BarFigures) {
  struct Case {
    viewer::Stats stats;
    double kb, fps;
    int screenW;
    bool fit;
    std::string want;
  };
  // The cases below feed in 245.4 and 19.6, which the whole-number format rounds to 245 and 20.
  const std::string base = "1920 \u00d7 1080  \u00b7  245 KB/s  \u00b7  20 fps";
  // The enlarged picture comes to 901 * 100 / 800 = 112%, so no figure is added, and a remote
  // width of 0 must skip the division. The last three cases set both path flags and then each one
  // alone; only both together may add "relayed".
  const Case cases[] = {
      {{.RemoteW = 1920, .RemoteH = 1080},
       245.4,
       19.6,
       1100,
       true,
       base + "  \u00b7  shown at 57%"},
      {{.RemoteW = 1920, .RemoteH = 1080}, 245.4, 19.6, 1100, false, base},  // 100% mode
      {{.RemoteW = 1920, .RemoteH = 1080}, 245.4, 19.6, 1920, true, base},   // 100 %: no figure
      {{.RemoteW = 1920, .RemoteH = 1080}, 245.4, 19.6, 10, true, base},     // below 1 %
      {{.RemoteW = 1920, .RemoteH = 1080}, 245.4, 19.6, 20, true, base + "  \u00b7  shown at 1%"},
      {{.RemoteW = 800, .RemoteH = 600},
       0,
       0,
       901,
       true,
       "800 \u00d7 600  \u00b7  0 KB/s  \u00b7  0 fps"},  // enlarged
      {{.RemoteW = 0, .RemoteH = 0}, 0, 0, 0, true, "0 \u00d7 0  \u00b7  0 KB/s  \u00b7  0 fps"},
      {{.RemoteW = 1920, .RemoteH = 1080, .Relayed = true, .PathKnown = true},
       245.4,
       19.6,
       1920,
       false,
       base + "  \u00b7  relayed"},
      {{.RemoteW = 1920, .RemoteH = 1080, .Relayed = true}, 245.4, 19.6, 1920, false, base},
      {{.RemoteW = 1920, .RemoteH = 1080, .PathKnown = true}, 245.4, 19.6, 1920, false, base},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BarFigures(c.stats, c.kb, c.fps, c.screenW, c.fit), c.want);
}

}  // namespace
}  // namespace app
