// The screen stream end to end: a real agent capturing a private Xvfb, the
// real signalling service on loopback and a real viewer session whose frame
// buffer must show what the test drew on that display.
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "agent/live_agent_fixture.h"
#include "agent/screen_painter.h"
#include "protocol/input.h"
#include "protocol/screen.h"
#include "rtc/peer.h"
#include "server/testing/websocket_client.h"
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

  // A terminal: black-on-white text in 16-pixel lines, scrolled up by
  // `scroll` pixels.
  void Terminal(int x0, int y0, int w, int h, int scroll) {
    fill(x0, y0, w, h, 0xFFFFFF);
    for (int y = y0; y < y0 + h; ++y) {
      const int line = (y - y0 + scroll) / 16, row = (y - y0 + scroll) % 16;
      if (row < 3 || row >= 13) continue;
      for (int x = x0 + 8; x + 8 < x0 + w; ++x) {
        const int col = (x - x0) / 8, cx = (x - x0) % 8;
        const uint32_t glyph = static_cast<uint32_t>(line * 131 + col * 31) * 2654435761u;
        if (cx < 6 && (glyph >> 28) % 5 != 0 && (glyph >> (row - 3 + cx)) & 1) set(x, y, 0x101010);
      }
    }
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
    // The plain stream, whose tile counts these tests follow; the extensions
    // have tests of their own.
    v = viewer::Session::New({.ServerURL = server->URL(),
                              .SessionID = "123456789",
                              .Name = "Ann",
                              .AnnounceExtensions = false});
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

// A technician built from the WebRTC layer alone, so the test sees every
// message of "video" as sent and chooses what to announce on "input".
class rawTechnician {
 public:
  // Dials the agent through the signalling service; returns once the
  // connection is up. approve runs once the agent asks its user.
  base::Status Connect(const std::string& url, const std::function<void()>& approve) {
    auto dialled = brenvo::testing::WebSocketClient::Dial(url);
    if (!dialled) return base::Fail(dialled.error());
    ws = std::move(*dialled);
    if (auto st = ws->Send({.Type = "connect", .ID = "123456789", .Name = "Raw"}); !st) return st;
    approve();
    protocol::Signal offer;
    do {
      auto sig = ws->Read(10s);
      if (!sig) return base::Fail(sig.error());
      offer = *sig;
    } while (offer.Type != "offer");
    auto f = peer::Factory::Create({.AllowLoopback = true});
    if (!f) return base::Fail(f.error());
    factory = *f;
    auto conn = factory->CreateConnection(
        {}, {.OnCandidate =
                 [this](const protocol::CandidateInit& c) {
                   std::lock_guard lock(mu);
                   candidates.push_back(c);
                 },
             .OnState =
                 [this](peer::ConnectionState st) {
                   std::lock_guard lock(mu);
                   connected = connected || st == peer::ConnectionState::Connected;
                 },
             .OnChannel = [this](std::shared_ptr<peer::DataChannel> ch) { attach(ch); }});
    if (!conn) return base::Fail(conn.error());
    pc = *conn;
    if (auto st = pc->SetRemoteDescription("offer", offer.SDP); !st) return st;
    auto answer = pc->CreateAnswer();
    if (!answer) return base::Fail(answer.error());
    if (auto st = pc->SetLocalDescription("answer", *answer); !st) return st;
    if (!Eventually([&] {
          std::lock_guard lock(mu);
          return !candidates.empty();
        }))
      return base::Fail("no local candidate");
    std::vector<protocol::CandidateInit> ours;
    {
      std::lock_guard lock(mu);
      ours = candidates;
    }
    for (const auto& c : ours) {
      auto st =
          ws->Send({.Type = "ice", .To = offer.From, .Candidate = protocol::EncodeCandidate(c)});
      if (!st) return st;
    }
    if (auto st = ws->Send({.Type = "answer", .To = offer.From, .SDP = *answer}); !st) return st;
    // The agent's candidates, until the connection is up.
    while (!Connected()) {
      auto sig = ws->Read(500ms);
      if (!sig) {
        if (base::Is(sig.error(), brenvo::testing::ErrReadTimeout)) continue;
        return base::Fail(sig.error());
      }
      if (sig->Type != "ice") continue;
      auto c = protocol::DecodeCandidate(sig->Candidate);
      if (!c) return base::Fail(c.error());
      (void)pc->AddCandidate(*c);
    }
    return {};
  }

  bool Connected() {
    std::lock_guard lock(mu);
    return connected;
  }
  std::shared_ptr<peer::DataChannel> Input() {
    std::lock_guard lock(mu);
    return input;
  }
  std::vector<std::vector<uint8_t>> Video() {
    std::lock_guard lock(mu);
    return video;
  }
  // Frames completed so far (stat messages seen).
  int Frames() {
    std::lock_guard lock(mu);
    return stats;
  }

  void Close() {
    if (pc) pc->Close();
    pc.reset();
    ws.reset();
  }
  ~rawTechnician() { Close(); }

 private:
  // On the library's thread.
  void attach(const std::shared_ptr<peer::DataChannel>& ch) {
    if (ch->Label() == "video") {
      pc->Attach(ch, {.OnMessage = [this](std::span<const uint8_t> data, bool) {
                   std::lock_guard lock(mu);
                   video.emplace_back(data.begin(), data.end());
                   stats += protocol::MessageKind(data) == protocol::MsgStat;
                 }});
    } else if (ch->Label() == "input") {
      std::lock_guard lock(mu);
      input = ch;
    }
  }

  std::unique_ptr<brenvo::testing::WebSocketClient> ws;
  std::shared_ptr<peer::Factory> factory;
  std::shared_ptr<peer::Connection> pc;
  std::mutex mu;  // guards everything below
  std::vector<protocol::CandidateInit> candidates;
  bool connected = false;
  std::shared_ptr<peer::DataChannel> input;
  std::vector<std::vector<uint8_t>> video;
  int stats = 0;
};

// Splits a session's video messages into frames and checks each: only the
// kinds allowed, init first, copies before tiles, and a stat whose count and
// byte total cover every message between init and itself. Returns the kinds
// seen.
std::set<uint8_t> checkFrames(const std::vector<std::vector<uint8_t>>& msgs, bool extended) {
  std::set<uint8_t> kinds;
  size_t count = 0, bytes = 0;
  bool tiles = false, first = true;
  for (const auto& m : msgs) {
    const uint8_t kind = protocol::MessageKind(m);
    kinds.insert(kind);
    const bool allowed =
        kind >= protocol::MsgInit && kind <= (extended ? protocol::MsgCopy : protocol::MsgStat);
    EXPECT_TRUE(allowed) << "kind " << int(kind);
    switch (kind) {
      case protocol::MsgInit:
        EXPECT_TRUE(first) << "init within a frame";
        break;
      case protocol::MsgCopy:
        EXPECT_FALSE(tiles) << "copy after a tile";
        EXPECT_TRUE(protocol::DecodeCopy(m).has_value());
        ++count, bytes += m.size();
        break;
      case protocol::MsgTile:
      case protocol::MsgPalette:
      case protocol::MsgFill:
        EXPECT_GE(m.size(), protocol::TileHeaderLen);
        tiles = true;
        ++count, bytes += m.size();
        break;
      case protocol::MsgStat: {
        auto st = protocol::DecodeStat(m);
        EXPECT_TRUE(st);
        if (st) {
          EXPECT_EQ(st->Tiles, count);
          EXPECT_EQ(st->Bytes, bytes);
        }
        EXPECT_GT(count, 0u) << "a stat for nothing";
        count = bytes = 0, tiles = false, first = true;
        continue;
      }
      default:
        break;
    }
    first = false;
  }
  return kinds;
}

// One agent, several sessions on the same screen in turn. What a technician
// announces on "input" holds for its own session only: the plain stream
// (kinds 1 to 3) for one that announced nothing, nothing usable or only
// names the agent does not know, also after its input arrives.
TEST_F(StreamSessionTest, StreamFollowsEachSessionsAnnouncement) {
  struct Case {
    std::string name;
    std::vector<std::string> announce;  // sent on "input" as soon as it opens
    bool extended;                      // kinds 4 to 6 allowed
    std::string agreed;                 // the agent's log line, "" for none
  };
  const Case cases[] = {
      {"lossless and copy", {R"({"t":"caps","caps":["lossless","copy"]})"}, true, "lossless, copy"},
      {"nothing", {}, false, ""},
      {"caps of the wrong type", {R"({"t":"caps","caps":"lossless"})"}, false, ""},
      {"unknown names only", {R"({"t":"caps","caps":["zstd","LOSSLESS"]})"}, false, "none"},
      // The first is logged; the second replaces it.
      {"twice",
       {R"({"t":"caps","caps":["copy"]})", R"({"t":"caps","caps":["lossless","copy"]})"},
       true,
       "copy"},
      {"unknown names among known ones",
       {R"({"t":"caps","caps":["zstd","copy","lossless","x"]})"},
       true,
       "lossless, copy"},
  };
  Config c = Cfg(server->URL());
  c.BuildPeer = nullptr;
  c.Clock = nullptr;
  StartAgent(std::move(c));
  ASSERT_TRUE(WaitPhase(PhaseReady));
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Desktop desk;
    desk.Terminal(96, 80, 960, 640, 0);
    ASSERT_TRUE(PaintRoot(xvfb->Display(), desk.Pix, screenW, screenH));
    const size_t logsBefore = Logs().size();

    rawTechnician tech;
    ASSERT_TRUE(tech.Connect(server->URL(), [&] {
      ASSERT_TRUE(WaitPhase(PhaseConsent));
      agent->Approve(agent->State().RequestID);
    }));
    ASSERT_TRUE(Eventually([&] {
      auto in = tech.Input();
      return in && in->State() == peer::ChannelState::Open;
    }));
    for (const auto& msg : tc.announce)
      ASSERT_TRUE(tech.Input()->SendText(msg));
    ASSERT_TRUE(Eventually([&] { return tech.Frames() >= 1; }));

    // The terminal scrolls a line at a time, the pointer moving over it.
    for (int step = 1; step <= 4; ++step) {
      const int before = tech.Frames();
      desk.Terminal(96, 80, 960, 640, 16 * step);
      ASSERT_TRUE(PaintRoot(xvfb->Display(), desk.Pix, screenW, screenH));
      const std::string move = protocol::EncodeInputEvent(
          {.Type = "mouse", .X = 0.1 * step, .Y = 0.5, .Action = "move"});
      ASSERT_TRUE(tech.Input()->SendText(move));
      ASSERT_TRUE(Eventually([&] { return tech.Frames() > before; })) << "step " << step;
    }
    const auto kinds = checkFrames(tech.Video(), tc.extended);
    EXPECT_TRUE(kinds.contains(protocol::MsgInit));
    if (tc.extended) {
      // Text goes lossless, and the scroll as copies.
      EXPECT_TRUE(kinds.contains(protocol::MsgPalette) || kinds.contains(protocol::MsgFill));
      EXPECT_TRUE(kinds.contains(protocol::MsgCopy));
    }

    // What the agent agreed to, logged once for the session.
    std::vector<std::string> agreed;
    const auto logs = Logs();
    for (size_t i = logsBefore; i < logs.size(); ++i)
      if (logs[i].find("agent: stream extensions agreed: ") != std::string::npos)
        agreed.push_back(logs[i]);
    if (tc.agreed.empty()) {
      EXPECT_THAT(agreed, ::testing::IsEmpty());
    } else {
      ASSERT_EQ(agreed.size(), 1u);
      EXPECT_THAT(agreed[0], ::testing::EndsWith("agreed: " + tc.agreed));
    }

    // Stopped here: the technician's side going away would take the stack's
    // few seconds to notice.
    agent->Disconnect();
    ASSERT_TRUE(WaitPhase(PhaseReady));
    tech.Close();
  }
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
