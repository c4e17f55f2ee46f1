// The screen stream end to end: a real agent capturing a private Xvfb, the
// real signalling service on loopback and a real viewer session whose frame
// buffer must show what the test drew on that display.
#include <cstdlib>

#include "agent/live_agent_fixture.h"
#include "agent/screen_painter.h"
#include "protocol/input.h"
#include "rtc/peer.h"
#include "viewer/session.h"

namespace agent::testing {
namespace {

constexpr int screenW = 1920;
constexpr int screenH = 1080;

// A desktop-like picture, BGRX: a gradient wallpaper, windows with title
// bars, and rows of small dark marks standing in for text.
class Desktop {
 public:
  explicit Desktop(int w = screenW, int h = screenH)
      : W(w), H(h), Pix(4 * static_cast<size_t>(w) * h) {
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x)
        set(x, y, 0x204060 + ((y * 96 / H) << 16) + ((x * 64 / W) << 8));
    AddWindow(96, 80, 800, 560, 0xF0F0F0);
    AddWindow(640, 400, 960, 512, 0xFFFFFF);
    fill(0, H - 48, W, 48, 0x303030);
  }

  // A window: title bar, body and lines of marks.
  void AddWindow(int x0, int y0, int w, int h, uint32_t body) {
    fill(x0, y0, w, 32, 0x3060A0);
    fill(x0, y0 + 32, w, h - 32, body);
    for (int line = y0 + 48; line + 12 < y0 + h; line += 24)
      for (int x = x0 + 16; x + 6 < x0 + w - 16; x += 9)
        if ((x / 9 + line / 24) % 7 != 0) fill(x, line, 6, 10, 0x202020);
  }

  const int W, H;
  std::vector<uint8_t> Pix;

 private:
  void set(int x, int y, uint32_t rgb) {
    uint8_t* p = &Pix[4 * (static_cast<size_t>(y) * W + x)];
    p[0] = static_cast<uint8_t>(rgb), p[1] = static_cast<uint8_t>(rgb >> 8),
    p[2] = static_cast<uint8_t>(rgb >> 16);
    p[3] = 0;
  }
  void fill(int x0, int y0, int w, int h, uint32_t rgb) {
    for (int y = y0; y < std::min(H, y0 + h); ++y)
      for (int x = x0; x < std::min(W, x0 + w); ++x)
        set(x, y, rgb);
  }
};

// How far the viewer's picture is from the drawn one.
struct Difference {
  bool Sized = false;   // the frame has the screen's size
  bool Opaque = true;   // alpha 255 everywhere
  double Mean = 0;      // mean absolute error per colour byte
  double Outliers = 0;  // share of colour bytes off by more than 48
};

Difference compare(const viewer::Frame& frame, const Desktop& want) {
  Difference d;
  frame.WithPixels([&](int w, int h, const uint8_t* bgra) {
    if (w != want.W || h != want.H) return;
    d.Sized = true;
    uint64_t sum = 0, outliers = 0;
    const size_t n = 4 * static_cast<size_t>(w) * h;
    for (size_t i = 0; i < n; i += 4) {
      if (bgra[i + 3] != 255) d.Opaque = false;
      for (size_t c = 0; c < 3; ++c) {
        int e = std::abs(int(bgra[i + c]) - int(want.Pix[i + c]));
        sum += e;
        outliers += e > 48;
      }
    }
    d.Mean = double(sum) / double(3 * n / 4);
    d.Outliers = double(outliers) / double(3 * n / 4);
  });
  return d;
}

// Within JPEG error at quality 70: small on average (about 1.3 here), large
// in hardly any byte. One missing or misplaced tile puts some 12000 bytes
// over the outlier bound, 0.2 % of the picture.
bool matches(const Difference& d) {
  return d.Sized && d.Opaque && d.Mean < 2.0 && d.Outliers < 0.0005;
}

class StreamSessionTest : public LiveAgentFixture {
 protected:
  static void SetUpTestSuite() { peer::Factory::ConfigureShared({.AllowLoopback = true}); }

  void SetUp() override {
    AgentFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(StartLive("stream_session_test", screenW, screenH));
  }

  void TearDown() override {
    if (v) v->Close();
    AgentFixture::TearDown();
    v.reset();
    StopLive();
  }

  // A real agent and a viewer dialling it; returns once the user allowed it.
  // The stream ticks on the agent's clock: real time unless frozen, when it
  // is the fixture's manual clock, never moved.
  void Connect(bool frozen = false) {
    Config c = Cfg(server->URL());
    c.BuildPeer = nullptr;
    if (!frozen) c.Clock = nullptr;
    StartAgent(std::move(c));
    ASSERT_TRUE(WaitPhase(PhaseReady));
    v = viewer::Session::New({.ServerURL = server->URL(), .SessionID = "123456789", .Name = "Ann"});
    v->Start();
    ASSERT_TRUE(WaitPhase(PhaseConsent));
    agent->Approve(agent->State().RequestID);
  }

  std::shared_ptr<viewer::Session> v;
};

TEST_F(StreamSessionTest, ViewerSeesTheSharedScreen) {
  Desktop desk;
  ASSERT_TRUE(PaintRoot(xvfb->Display(), desk.Pix, screenW, screenH));

  Connect();
  ASSERT_TRUE(Eventually([&] { return v->CurrentPhase() == viewer::PhaseLive; }));
  // The first frame carries every tile; once its end has arrived the
  // picture is complete.
  ASSERT_TRUE(Eventually([&] { return v->GetStats().Frames >= 1; }));
  Difference d = compare(v->FrameBuffer(), desk);
  EXPECT_TRUE(matches(d)) << "mean " << d.Mean << ", outliers " << d.Outliers << ", sized "
                          << d.Sized << ", opaque " << d.Opaque;
  viewer::Stats st = v->GetStats();
  EXPECT_EQ(st.RemoteW, screenW);
  EXPECT_EQ(st.RemoteH, screenH);
  EXPECT_EQ(st.Tiles, 30 * 17) << "the first frame is the whole grid";

  // A change on the screen reaches the viewer as the tiles that cover it.
  desk.AddWindow(1200, 96, 512, 256, 0xFFE0C0);
  ASSERT_TRUE(PaintRoot(xvfb->Display(), desk.Pix, screenW, screenH));
  ASSERT_TRUE(Eventually([&] { return matches(compare(v->FrameBuffer(), desk)); }))
      << "mean " << compare(v->FrameBuffer(), desk).Mean;
  st = v->GetStats();
  EXPECT_LT(st.Tiles, 2 * 30 * 17) << "unchanged tiles were sent again";

  // A smaller screen (a monitor unplugged): the viewer gets the new size and
  // the whole new picture, and the session stays up.
  ASSERT_TRUE(ResizeRoot(xvfb->Display(), 1280, 720));
  Desktop small(1280, 720);
  ASSERT_TRUE(PaintRoot(xvfb->Display(), small.Pix, small.W, small.H));
  ASSERT_TRUE(Eventually([&] { return matches(compare(v->FrameBuffer(), small)); }))
      << "mean " << compare(v->FrameBuffer(), small).Mean;
  st = v->GetStats();
  EXPECT_EQ(st.RemoteW, 1280);
  EXPECT_EQ(st.RemoteH, 720);
  EXPECT_EQ(agent->State().Phase, PhaseLive);
}

// With the agent's clock standing still no tick ever comes: the first pass
// and the pass after remote input must not wait for one.
TEST_F(StreamSessionTest, FirstPassAndInputDoNotWaitForATick) {
  Desktop desk;
  ASSERT_TRUE(PaintRoot(xvfb->Display(), desk.Pix, screenW, screenH));
  Connect(/*frozen=*/true);
  ASSERT_TRUE(Eventually([&] { return v->GetStats().Frames >= 1; }));
  EXPECT_TRUE(matches(compare(v->FrameBuffer(), desk)));

  desk.AddWindow(1200, 96, 512, 256, 0xFFE0C0);
  ASSERT_TRUE(PaintRoot(xvfb->Display(), desk.Pix, screenW, screenH));
  ASSERT_TRUE(Eventually([&] {
    auto in = v->InputChannel();
    return in && in->State() == peer::ChannelState::Open;
  }));
  ASSERT_TRUE(v->SendInput({.Type = "mouse", .X = 0.5, .Y = 0.5, .Action = "move"}));
  ASSERT_TRUE(Eventually([&] { return matches(compare(v->FrameBuffer(), desk)); }))
      << "mean " << compare(v->FrameBuffer(), desk).Mean;
}

TEST_F(StreamSessionTest, CaptureThatCannotStartEndsTheSession) {
  unsetenv("DISPLAY");
  Connect();
  EXPECT_FALSE(WaitLog("agent: capture init: capture: ").empty());
  ASSERT_TRUE(Eventually([&] {
    for (const auto& r : AuditRecords())
      if (r["kind"] == "session.ended") return r["detail"] == "closed";
    return false;
  }));
  EXPECT_TRUE(Eventually([&] { return agent->State().Phase == PhaseReady; }));
  EXPECT_EQ(v->GetStats().Frames, 0);
}

}  // namespace
}  // namespace agent::testing
