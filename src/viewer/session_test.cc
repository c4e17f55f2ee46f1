// The viewer session against the real signalling service on loopback and a
// real WebRTC peer (session_signalling_test.cc has the cases that end before
// any peer connection). The sharing side here is a scripted stand-in built from
// the same peer layer (testing/stand_in.h), so each test can play the other
// end's role exactly (send "ice" before the offer, decline, never deliver
// candidates); the agent's own tests cover the real sharing side.
#include "viewer/session.h"

#include <array>
#include <condition_variable>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "base/log.h"
#include "protocol/input.h"
#include "protocol/screen.h"
#include "protocol/signal.h"
#include "rtc/peer.h"
#include "server/testing/signal_server_process.h"
#include "server/testing/websocket_client.h"
#include "viewer/testing/helpers.h"
#include "viewer/testing/jpeg.h"
#include "viewer/testing/picture.h"
#include "viewer/testing/stand_in.h"

namespace viewer {
namespace {

using namespace std::chrono_literals;
using brenvo::testing::SignalServerProcess;
using protocol::Signal;
using testing::ConnectPeer;
using testing::Eventually;
using testing::Phases;
using testing::StandIn;

constexpr const char* number = testing::StandInNumber;

class SessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer::Factory::ConfigureShared({.AllowLoopback = true}); }

  void SetUp() override {
    auto s = SignalServerProcess::Start();
    ASSERT_TRUE(s) << s.error().Message();
    server = std::move(*s);
  }

  std::shared_ptr<Session> NewSession(std::string url = "", base::Clock* clock = nullptr) {
    auto s = Session::New({.ServerURL = url.empty() ? server->URL() : url,
                           .SessionID = number,
                           .Name = "Tess",
                           .OnState = [this](Phase p, const std::string& d) { phases.Add(p, d); },
                           .Clock = clock});
    return s;
  }

  std::unique_ptr<SignalServerProcess> server;
  Phases phases;
};

TEST_F(SessionTest, AnswersTheOfferAndTakesOverTheChannels) {
  StandIn agent;
  agent.Register(server->URL());
  auto session = NewSession();
  session->Start();
  Signal peerSig = agent.Expect("peer");

  std::string offer = agent.Offer();
  // Wait for some candidates and send them before the offer: the viewer drops them.
  ASSERT_TRUE(agent.WaitCandidates());
  size_t sent = 0;
  agent.SendCandidates(peerSig.From, sent);
  ASSERT_GT(sent, 0u);
  ASSERT_TRUE(agent.ws->Send({.Type = "offer", .To = peerSig.From, .SDP = offer}));

  Signal answer = agent.Expect("answer");
  EXPECT_FALSE(answer.From.empty());
  ASSERT_TRUE(agent.pc->SetRemoteDescription("answer", answer.SDP));
  agent.ApplyEarly();
  ASSERT_TRUE(phases.WaitFor(PhaseNegotiating));

  // The candidates sent before the offer were lost, so the viewer connects
  // only through the stand-in's own checks (peer-reflexive) or candidates
  // sent now; send them again after the offer, as the sharing side does.
  sent = 0;
  agent.SendCandidates(peerSig.From, sent);
  // The viewer trickles its candidates; apply them on the stand-in until the
  // test has seen what it waits for (the stand-in's client is not written to
  // meanwhile: it takes one thread at a time).
  std::atomic<bool> stop{false};
  std::thread applier([&] {
    while (!stop) {
      auto sig = agent.ws->Read(20ms);
      if (!sig || sig->Type != "ice") continue;
      auto cand = protocol::DecodeCandidate(sig->Candidate);
      ASSERT_TRUE(cand);
      EXPECT_TRUE(agent.pc->AddCandidate(*cand));
    }
  });

  EXPECT_TRUE(Eventually([&] {
    return session->InputChannel() && session->ClipChannel() && session->FilesChannel() &&
           session->GetStats().PathKnown;
  }));
  stop = true;
  applier.join();
  EXPECT_TRUE(session->InputChannel());
  EXPECT_TRUE(session->ClipChannel());
  EXPECT_TRUE(session->FilesChannel());
  Stats st = session->GetStats();
  EXPECT_TRUE(st.PathKnown);
  EXPECT_FALSE(st.Relayed);
  EXPECT_EQ(session->CurrentPhase(), PhaseNegotiating);  // live comes with the first screen message

  session->Close();
  EXPECT_EQ(session->CurrentPhase(), PhaseClosed);
  EXPECT_EQ(phases.List(), (std::vector<Phase>{PhaseNegotiating}));
}

TEST_F(SessionTest, ConnectionThatNeverComesUpTimesOut) {
  base::ManualClock clock;
  StandIn agent;
  agent.Register(server->URL());
  auto session = NewSession("", &clock);
  session->Start();
  Signal peerSig = agent.Expect("peer");
  // An offer whose candidates never reach the viewer, and whose answer is
  // never applied: the library waits in "new"/"checking" for ever.
  ASSERT_TRUE(agent.ws->Send({.Type = "offer", .To = peerSig.From, .SDP = agent.Offer()}));
  agent.Expect("answer");
  // The time-out is due ConnectTimeout from the answer; a second before,
  // it is still waiting, due in exactly one second, and nothing failed.
  ASSERT_TRUE(clock.WaitForSleeperAt(ConnectTimeout));
  clock.Advance(ConnectTimeout - 1s);
  ASSERT_TRUE(clock.WaitForSleeperAt(1s));
  EXPECT_EQ(session->CurrentPhase(), PhaseNegotiating);
  clock.Advance(1s);
  ASSERT_TRUE(phases.WaitFor(PhaseFailed, 5s));
  EXPECT_EQ(phases.Detail(PhaseFailed), TextPeerFailed);
  session->Close();
}

std::vector<uint8_t> grayJpeg(int w, int h) {
  std::vector<uint8_t> rgb(static_cast<size_t>(w * h * 3), 128);
  return testing::CompressJpeg(rgb.data(), w, h, TJPF_RGB, TJSAMP_420, 70);
}

TEST_F(SessionTest, LiveSessionStreamsInputTuningAndClipboard) {
  base::ManualClock clock;
  StandIn agent;
  agent.Register(server->URL());
  std::mutex clipMu;
  std::vector<std::string> clips;
  std::atomic<int> repaints{0};
  auto session =
      Session::New({.ServerURL = server->URL(),
                    .SessionID = number,
                    .Name = "Tess",
                    .OnState = [this](Phase p, const std::string& d) { phases.Add(p, d); },
                    .OnFrame = [&] { ++repaints; },
                    .OnClipboard =
                        [&](const std::string& text) {
                          std::lock_guard lock(clipMu);
                          clips.push_back(text);
                        },
                    .Clock = &clock});
  session->Start();
  Signal peerSig = agent.Expect("peer");
  ConnectPeer(agent, *session, peerSig.From);

  // Not live until the first screen-size message.
  using protocol::InputEvent;
  EXPECT_TRUE(base::Is(
      session->SendInput({.Type = "key", .Action = "down", .Code = "KeyA"}).error(), ErrNotLive));
  EXPECT_TRUE(base::Is(session->Tune(10, 50).error(), ErrNotLive));
  EXPECT_TRUE(base::Is(session->SendClipboard("x").error(), ErrNotLive));
  EXPECT_TRUE(session->SendClipboard("").has_value());
  auto tooBig = session->SendClipboard(std::string(protocol::MaxClipboardBytes + 1, 'x'));
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().Message(),
            "clipboard is too large to share (262145 bytes, limit 262144)");

  // Screen: size, one tile, end of frame; a short init only counts bytes.
  auto& video = agent.channels["video"];
  const uint8_t shortInit[] = {1, 0, 1, 0};
  ASSERT_TRUE(video->SendBinary(shortInit));
  // A size no screen has would cost gigabytes: refused.
  ASSERT_TRUE(video->SendBinary(protocol::EncodeInit(65535, 65535)));
  ASSERT_TRUE(video->SendBinary(protocol::EncodeInit(320, 200)));
  auto tile = protocol::EncodeTile(64, 0, 64, 64, grayJpeg(64, 64));
  ASSERT_TRUE(video->SendBinary(tile));
  ASSERT_TRUE(video->SendBinary(protocol::EncodeStat(1, 1, tile.size())));
  ASSERT_TRUE(phases.WaitFor(PhaseLive));
  ASSERT_TRUE(Eventually([&] { return repaints.load() >= 2; }));
  Stats st = session->GetStats();
  EXPECT_EQ(st.Frames, 1);
  EXPECT_EQ(st.Tiles, 1);
  EXPECT_EQ(st.Bytes, static_cast<int64_t>(4 + 5 + 5 + tile.size() + 11));
  EXPECT_EQ(st.RemoteW, 320);
  EXPECT_EQ(st.RemoteH, 200);
  EXPECT_EQ(repaints.load(), 2);  // once for the size, once for the frame
  EXPECT_EQ(session->FrameBuffer().Size(), std::make_pair(320, 200));

  // Moves closer than 8 ms are thinned; presses always go.
  auto ms = [&](int n) { clock.Advance(std::chrono::milliseconds(n)); };
  ASSERT_TRUE(session->SendInput({.Type = "mouse", .X = 0.5, .Action = "move"}));
  ms(5);
  ASSERT_TRUE(session->SendInput({.Type = "mouse", .X = 0.6, .Action = "move"}));  // 5 ms: dropped
  ms(8);
  ASSERT_TRUE(session->SendInput({.Type = "mouse", .X = 0.7, .Action = "move"}));
  ms(1);
  ASSERT_TRUE(session->SendInput({.Type = "mouse", .X = 0.7, .Action = "down"}));
  ms(2);
  ASSERT_TRUE(session->SendInput({.Type = "mouse", .X = 0.8, .Action = "move"}));  // 3 ms: dropped
  ASSERT_TRUE(session->Tune(0, 0));
  // The announcement of the extensions went first, when "input" opened.
  ASSERT_TRUE(agent.WaitReceived("input", 5));
  {
    std::lock_guard lock(agent.mu);
    EXPECT_EQ(agent.received["input"],
              (std::vector<std::string>{
                  R"({"t":"caps","caps":["lossless","copy"]})",
                  R"({"t":"mouse","x":0.5,"act":"move"})", R"({"t":"mouse","x":0.7,"act":"move"})",
                  R"({"t":"mouse","x":0.7,"act":"down"})", R"({"t":"tune"})"}));
  }

  // Clipboard both ways; an oversized or empty update is dropped.
  // Text that fits the limit but whose message would not (escapes included)
  // is refused before it can close the channel.
  auto escaped = session->SendClipboard(std::string(protocol::MaxClipboardBytes / 2, '<'));
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error().Message(),
            "clipboard is too large to share (786443 bytes, limit 262144)");
  ASSERT_TRUE(session->SendClipboard("hello <there>"));
  ASSERT_TRUE(agent.WaitReceived("clip", 1));
  {
    std::lock_guard lock(agent.mu);
    EXPECT_EQ(agent.received["clip"][0], R"({"text":"hello \u003cthere\u003e"})");
  }
  // A message of exactly the limit passes (a longer one cannot cross this
  // transport: its largest message is the same 256 KiB); empty and
  // undecodable ones are dropped.
  auto& clipCh = agent.channels["clip"];
  std::string fits(protocol::MaxClipboardBytes - 11, 'y');
  ASSERT_EQ(protocol::EncodeClipMsg({fits}).size(), protocol::MaxClipboardBytes);
  ASSERT_TRUE(clipCh->SendText(protocol::EncodeClipMsg({fits})));
  ASSERT_TRUE(clipCh->SendText(R"({"text":""})"));
  ASSERT_TRUE(clipCh->SendText("not json"));
  ASSERT_TRUE(clipCh->SendText(R"({"text":"from the desk"})"));
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(clipMu);
    return clips.size() >= 2;
  }));
  {
    std::lock_guard lock(clipMu);
    EXPECT_EQ(clips, (std::vector<std::string>{fits, "from the desk"}));
  }
  session->Close();
  EXPECT_TRUE(base::Is(session->SendInput({.Type = "key", .Action = "up", .Code = "KeyA"}).error(),
                       ErrNotLive));
}

// A sharing side that flips the screen size with every five-byte message:
// each change would set aside and clear a new picture of up to a gigabyte.
// Sizes as people change them apply at once; a flood of changes draws on the
// budget and then waits, and the last size sent is the one that applies.
TEST_F(SessionTest, FlappingScreenSizesStayWithinTheBudget) {
  base::ManualClock clock;
  StandIn agent;
  agent.Register(server->URL());
  auto session = NewSession("", &clock);
  session->Start();
  Signal peerSig = agent.Expect("peer");
  ConnectPeer(agent, *session, peerSig.From);
  auto& video = agent.channels["video"];
  Frame& frame = session->FrameBuffer();
  auto init = [](int w, int h) {
    auto a = protocol::EncodeInit(w, h);
    return std::vector<uint8_t>(a.begin(), a.end());
  };
  int64_t frames = 0;
  // Sends msgs and an end of frame, and waits until the session handled them.
  auto sendAll = [&](const std::vector<std::vector<uint8_t>>& msgs) {
    for (auto& m : msgs)
      ASSERT_TRUE(video->SendBinary(m));
    ASSERT_TRUE(video->SendBinary(protocol::EncodeStat(1, 0, 0)));
    ++frames;
    ASSERT_TRUE(Eventually([&] { return session->GetStats().Frames == frames; }));
  };
  const std::pair<int, int> everyday[] = {{1920, 1080}, {2560, 1440}, {1280, 1024}};
  for (auto [w, h] : everyday) {
    ASSERT_NO_FATAL_FAILURE(sendAll({init(w, h)}));
    EXPECT_EQ(frame.Size(), std::make_pair(w, h));
  }
  ASSERT_TRUE(phases.WaitFor(PhaseLive));
  const uint64_t before = frame.Gen();  // no tiles yet: one a change

  // 16 and 8 megapixels in turn, then the size that stays, and a tile of it.
  std::vector<std::vector<uint8_t>> flood;
  for (int i = 0; i < 300; ++i)
    flood.push_back(init(4096, i % 2 == 0 ? 4096 : 2048));
  flood.push_back(init(3000, 2000));
  flood.push_back(protocol::EncodeTile(0, 0, 64, 64, grayJpeg(64, 64)));
  ASSERT_NO_FATAL_FAILURE(sendAll(flood));
  const uint64_t changes = frame.Gen() - before;
  EXPECT_GE(changes, 1u);
  EXPECT_LE(changes, static_cast<uint64_t>(ResizeBurstPixels / (4096 * 2048)));
  EXPECT_NE(frame.Size(), std::make_pair(3000, 2000));
  EXPECT_EQ(session->GetStats().Tiles, 0);  // its picture is not there yet

  // The budget refills with time: the last size applies, and only it.
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(Eventually([&] {
    return frame.Size() == std::make_pair(3000, 2000) && session->GetStats().RemoteW == 3000;
  }));
  EXPECT_EQ(frame.Gen(), before + changes + 1);
  ASSERT_NO_FATAL_FAILURE(sendAll({protocol::EncodeTile(0, 0, 64, 64, grayJpeg(64, 64))}));
  EXPECT_EQ(session->GetStats().Tiles, 1);
  session->Close();
}

// A w×h JPEG of one colour (quality 95, 4:4:4, so the colour survives).
std::vector<uint8_t> solidJpeg(int w, int h, std::array<uint8_t, 3> rgb, int quality = 95) {
  std::vector<uint8_t> pix(static_cast<size_t>(w) * h * 3);
  for (size_t i = 0; i < pix.size(); i += 3)
    std::copy(rgb.begin(), rgb.end(), pix.begin() + static_cast<long>(i));
  return testing::CompressJpeg(pix.data(), w, h, TJPF_RGB, TJSAMP_444, quality);
}

// What the window would paint at one repaint, and the counts beside it.
struct Shown {
  int w = 0, h = 0;
  std::vector<uint8_t> bgra;
  Stats stats;
};

// Takes a Shown at every repaint.
struct Repaints {
  std::mutex mu;
  std::vector<Shown> seen;  // under mu
  // Set before Start. Last, so that a session still open goes first.
  std::shared_ptr<Session> session;

  void Take() {
    Shown s;
    // The counts first: a frame counted is drawn in the picture read after.
    s.stats = session->GetStats();
    session->FrameBuffer().WithPixels([&](int w, int h, const uint8_t* p) {
      s.w = w;
      s.h = h;
      s.bgra.assign(p, p + static_cast<size_t>(w) * h * 4);
    });
    std::lock_guard lock(mu);
    seen.push_back(std::move(s));
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return seen.size();
  }
  // Every repaint taken once the session had counted frames frames.
  std::vector<Shown> After(int64_t frames) {
    std::lock_guard lock(mu);
    std::vector<Shown> out;
    for (auto& s : seen)
      if (s.stats.Frames == frames) out.push_back(s);
    return out;
  }
};

// A session dialling agent's number that takes a Shown at every repaint,
// returned once the two are connected.
std::shared_ptr<Session> StartShowing(const std::string& url, const std::string& number,
                                      StandIn& agent, Repaints& repaints) {
  agent.Register(url);
  auto session = Session::New(
      {.ServerURL = url, .SessionID = number, .Name = "Tess", .OnFrame = [&] { repaints.Take(); }});
  repaints.session = session;
  session->Start();
  Signal peerSig = agent.Expect("peer");
  ConnectPeer(agent, *session, peerSig.From);
  return session;
}

// Where the grid cell of a tile is and what colour it was sent in.
struct Cell {
  int x, y;
  std::array<uint8_t, 3> rgb;
};

// Whether the 64-px cell at c is the colour c.rgb throughout (corners and
// middle), opaque; or, with blank, untouched black.
::testing::AssertionResult cellIs(const Shown& s, const Cell& c, bool blank) {
  for (auto [dx, dy] : {std::pair{1, 1}, {32, 32}, {62, 62}, {62, 1}, {1, 62}}) {
    const int x = c.x + dx, y = c.y + dy;
    if (x >= s.w || y >= s.h) return ::testing::AssertionFailure() << "outside the picture";
    const uint8_t* q = &s.bgra[(static_cast<size_t>(y) * s.w + x) * 4];
    const bool ok = blank ? q[0] == 0 && q[1] == 0 && q[2] == 0 && q[3] == 0
                          : std::abs(q[2] - c.rgb[0]) <= 3 && std::abs(q[1] - c.rgb[1]) <= 3 &&
                                std::abs(q[0] - c.rgb[2]) <= 3 && q[3] == 255;
    if (!ok) {
      return ::testing::AssertionFailure()
             << "cell " << c.x << "," << c.y << " at " << x << "," << y << " is bgra " << int{q[0]}
             << "," << int{q[1]} << "," << int{q[2]} << "," << int{q[3]};
    }
  }
  return ::testing::AssertionSuccess();
}

// The tiles of a stream decode side by side, and still: a tile sent before a
// size change lands in the old picture and one sent after it in the new one;
// a frame's repaint comes when all its tiles are drawn; a broken tile among
// good ones costs only itself. Each step goes out in one burst ending with the
// frame's end and is checked at the repaints that follow it.
TEST_F(SessionTest, TilesLandInTheirPictureAndFramesAreShownWhole) {
  StandIn agent;
  Repaints repaints;
  auto session = StartShowing(server->URL(), number, agent, repaints);
  ASSERT_FALSE(HasFatalFailure());
  auto& video = agent.channels["video"];

  int colours = 0;
  auto nextColour = [&] {
    const int i = ++colours;
    return std::array<uint8_t, 3>{static_cast<uint8_t>(30 + i * 37 % 200),
                                  static_cast<uint8_t>(30 + i * 91 % 200),
                                  static_cast<uint8_t>(30 + i * 53 % 200)};
  };
  using Msg = std::vector<uint8_t>;
  auto init = [](int w, int h) {
    auto a = protocol::EncodeInit(w, h);
    return Msg(a.begin(), a.end());
  };
  // Tiles for every cell of the rows [row0, row1) and columns [0, cols).
  auto tiles = [&](int row0, int row1, int cols, std::vector<Msg>& msgs) {
    std::vector<Cell> cells;
    for (int r = row0; r < row1; ++r) {
      for (int c = 0; c < cols; ++c) {
        Cell cell{c * 64, r * 64, nextColour()};
        msgs.push_back(protocol::EncodeTile(cell.x, cell.y, 64, 64, solidJpeg(64, 64, cell.rgb)));
        cells.push_back(cell);
      }
    }
    return cells;
  };
  const Msg good = solidJpeg(64, 64, {1, 2, 3});
  const std::vector<Msg> broken = {
      Msg(good.begin(), good.begin() + static_cast<long>(good.size() / 2)),  // cut short
      {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x02, 0x55, 0x55},                      // junk header
      {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'},
  };

  struct Step {
    std::string name;
    std::vector<Msg> msgs;
    int w, h;
    std::vector<Cell> shown, blank;
    int64_t drawn;  // tiles drawn in this step
    size_t repaints;
  };
  std::vector<Step> steps;
  {
    // The lower half in one large tile, slower to decode than the others
    // and cut at the picture's edge.
    Step s{.name = "a size, its tiles, the frame's end", .w = 1024, .h = 512, .repaints = 2};
    s.msgs.push_back(init(1024, 512));
    s.shown = tiles(0, 4, 16, s.msgs);
    const auto rgb = nextColour();
    s.msgs.push_back(protocol::EncodeTile(0, 256, 1024, 1024, solidJpeg(1024, 1024, rgb, 50)));
    for (int r = 4; r < 8; ++r)
      for (int c = 0; c < 16; ++c)
        s.shown.push_back({c * 64, r * 64, rgb});
    s.drawn = 65;
    steps.push_back(std::move(s));
  }
  std::vector<Cell> bottom;
  {
    // The tiles before the new size, slow ones last, are drawn in the old
    // picture, which the new size blanks; those after it all show.
    Step s{.name = "tiles, a new size, tiles", .w = 768, .h = 640, .repaints = 2};
    tiles(0, 8, 16, s.msgs);
    for (int i = 0; i < 3; ++i)
      s.msgs.push_back(
          protocol::EncodeTile(0, 0, 1024, 1024, solidJpeg(1024, 1024, nextColour(), 50)));
    s.msgs.push_back(init(768, 640));
    bottom = tiles(8, 10, 12, s.msgs);
    s.shown = bottom;
    for (int r = 0; r < 8; ++r)
      for (int c = 0; c < 12; ++c)
        s.blank.push_back({c * 64, r * 64, {}});
    s.drawn = 128 + 3 + 24;
    steps.push_back(std::move(s));
  }
  {
    Step s{.name = "broken tiles among good ones", .w = 768, .h = 640, .repaints = 1};
    std::vector<Msg> goodTiles;
    s.shown = tiles(0, 8, 12, goodTiles);
    for (size_t i = 0; i < goodTiles.size(); ++i) {
      if (i % 10 == 0)
        s.msgs.push_back(protocol::EncodeTile(64, 64, 64, 64, broken[i / 10 % broken.size()]));
      s.msgs.push_back(std::move(goodTiles[i]));
    }
    s.shown.insert(s.shown.end(), bottom.begin(), bottom.end());
    s.drawn = 96;
    steps.push_back(std::move(s));
  }
  {
    Step s{.name = "the same size again keeps the picture", .w = 768, .h = 640, .repaints = 2};
    s.msgs.push_back(init(768, 640));
    std::vector<Cell> corner = tiles(0, 1, 1, s.msgs);
    s.shown = steps.back().shown;
    s.shown[0] = corner[0];
    s.drawn = 1;
    steps.push_back(std::move(s));
  }

  int64_t frames = 0, drawn = 0, bytes = 0;
  size_t repaintCount = 0;
  for (Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.msgs.push_back([&] {
      auto a = protocol::EncodeStat(static_cast<uint64_t>(frames + 1), 0, 0);
      return Msg(a.begin(), a.end());
    }());
    for (const Msg& m : step.msgs) {
      ASSERT_TRUE(video->SendBinary(m));
      bytes += static_cast<int64_t>(m.size());
    }
    ++frames;
    drawn += step.drawn;
    repaintCount += step.repaints;
    ASSERT_TRUE(Eventually([&] { return repaints.Count() == repaintCount; }));
    // The frame's end repaints last; any repaint taken once the frame is
    // counted shows all of it.
    std::vector<Shown> shown = repaints.After(frames);
    ASSERT_FALSE(shown.empty());
    for (const Shown& s : shown) {
      EXPECT_EQ(std::make_pair(s.w, s.h), std::make_pair(step.w, step.h));
      EXPECT_EQ(s.stats.RemoteW, step.w);
      EXPECT_EQ(s.stats.RemoteH, step.h);
      EXPECT_EQ(s.stats.Tiles, drawn);
      EXPECT_EQ(s.stats.Bytes, bytes);
      for (const Cell& c : step.shown)
        EXPECT_TRUE(cellIs(s, c, false));
      for (const Cell& c : step.blank)
        EXPECT_TRUE(cellIs(s, c, true));
    }
  }
  session->Close();
}

// Close with a long queue of slow tiles: it returns without drawing them, and
// nothing changes or arrives afterwards.
TEST_F(SessionTest, CloseDropsQueuedTilesAndNothingArrivesAfter) {
  StandIn agent;
  agent.Register(server->URL());
  std::atomic<int> repaints{0};
  auto session =
      Session::New({.ServerURL = server->URL(),
                    .SessionID = number,
                    .Name = "Tess",
                    .OnState = [this](Phase p, const std::string& d) { phases.Add(p, d); },
                    .OnFrame = [&] { ++repaints; }});
  session->Start();
  Signal peerSig = agent.Expect("peer");
  ConnectPeer(agent, *session, peerSig.From);
  auto& video = agent.channels["video"];

  // Slow tiles, as large as a tile may be, over the lower half of the
  // picture. A good one is a large message; one cut short after its scan
  // header is tiny and still decodes in full (the missing data reads as
  // zeros) before it fails, so a long queue of them builds up quickly.
  const int side = 2048;
  ASSERT_LE(int64_t{side} * side, Frame::MaxTilePixels);
  const std::vector<uint8_t> slowGood = grayJpeg(side, side);
  size_t scan = 0;
  while (scan + 1 < slowGood.size() && !(slowGood[scan] == 0xFF && slowGood[scan + 1] == 0xDA))
    ++scan;
  ASSERT_LT(scan + 100, slowGood.size());
  const std::vector<uint8_t> slowBroken(slowGood.begin(),
                                        slowGood.begin() + static_cast<long>(scan + 80));
  const Cell first{0, 0, {200, 40, 40}}, last{64, 0, {40, 200, 40}};

  std::vector<std::vector<uint8_t>> msgs;
  const auto a = protocol::EncodeInit(256, 256);
  msgs.emplace_back(a.begin(), a.end());
  msgs.push_back(protocol::EncodeTile(first.x, first.y, 64, 64, solidJpeg(64, 64, first.rgb)));
  // Seconds of decoding on four threads, in far less on the wire.
  constexpr int slow = 600, everyGood = 20;
  for (int i = 0; i < slow; ++i)
    msgs.push_back(
        protocol::EncodeTile(0, 128, side, side, i % everyGood == 0 ? slowGood : slowBroken));
  msgs.push_back(protocol::EncodeTile(last.x, last.y, 64, 64, solidJpeg(64, 64, last.rgb)));
  const auto stat = protocol::EncodeStat(1, slow + 2, 0);
  msgs.emplace_back(stat.begin(), stat.end());
  int64_t bytes = 0;
  for (const auto& m : msgs) {
    ASSERT_TRUE(video->SendBinary(m));
    bytes += static_cast<int64_t>(m.size());
  }
  // Every message reached the session and the first tile is drawn; most of
  // the slow ones are still queued.
  ASSERT_TRUE(Eventually([&] {
    Stats st = session->GetStats();
    return st.Bytes == bytes && st.Tiles > 0;
  }));
  ASSERT_TRUE(phases.WaitFor(PhaseLive));

  session->Close();
  Repaints picture{.session = session};
  auto snapshot = [&] {
    picture.Take();
    std::lock_guard lock(picture.mu);
    return picture.seen.back();
  };
  const Shown atClose = snapshot();
  const uint64_t gen = session->FrameBuffer().Gen();
  const int repaintsAtClose = repaints.load();
  const size_t phasesAtClose = phases.List().size();
  EXPECT_TRUE(cellIs(atClose, first, false));
  EXPECT_TRUE(cellIs(atClose, last, true));  // queued behind the slow ones: dropped
  EXPECT_LT(atClose.stats.Tiles, slow / everyGood + 2);
  EXPECT_EQ(atClose.stats.Frames, 0);
  EXPECT_EQ(repaintsAtClose, 1);  // the size's

  // Later, once the stand-in has seen the connection end: nothing moved.
  EXPECT_TRUE(Eventually([&] { return video->State() == peer::ChannelState::Closed; }));
  const Shown later = snapshot();
  EXPECT_EQ(later.stats.Tiles, atClose.stats.Tiles);
  EXPECT_EQ(later.stats.Frames, 0);
  EXPECT_EQ(later.bgra, atClose.bgra);
  EXPECT_EQ(session->FrameBuffer().Gen(), gen);
  EXPECT_EQ(repaints.load(), repaintsAtClose);
  EXPECT_EQ(phases.List().size(), phasesAtClose);
}

// The viewer announces the extensions it draws once, when "input" opens and
// ahead of anything else on it; turned off, it announces nothing. Once the
// stand-in has seen "input" close, everything the session sent on it is in.
TEST_F(SessionTest, AnnouncesTheExtensionsOnceWhenInputOpens) {
  const std::string key = R"({"t":"key","act":"down","code":"KeyA"})";
  const struct {
    const char* name;
    const char* id;
    bool announce;
    std::vector<std::string> want;
  } cases[] = {
      {"on", "100000001", true, {R"({"t":"caps","caps":["lossless","copy"]})", key}},
      {"off", "100000002", false, {key}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn agent;
    agent.Register(server->URL(), c.id);
    Phases seen;
    auto session =
        Session::New({.ServerURL = server->URL(),
                      .SessionID = c.id,
                      .Name = "Tess",
                      .OnState = [&seen](Phase p, const std::string& d) { seen.Add(p, d); },
                      .AnnounceExtensions = c.announce});
    session->Start();
    Signal peerSig = agent.Expect("peer");
    ConnectPeer(agent, *session, peerSig.From);
    ASSERT_TRUE(agent.channels["video"]->SendBinary(protocol::EncodeInit(64, 64)));
    ASSERT_TRUE(seen.WaitFor(PhaseLive));
    ASSERT_TRUE(session->SendInput({.Type = "key", .Action = "down", .Code = "KeyA"}));
    ASSERT_TRUE(agent.WaitReceived("input", c.want.size()));
    session->Close();
    auto& input = agent.channels["input"];
    ASSERT_TRUE(Eventually([&] { return input->State() == peer::ChannelState::Closed; }));
    std::lock_guard lock(agent.mu);
    EXPECT_EQ(agent.received["input"], c.want);
  }
}

// A w×h JPEG of a pattern that changes from pixel to pixel, and the pixels
// it decodes to (BGRA, as the frame decodes it).
std::vector<uint8_t> patternJpeg(int w, int h, std::vector<uint8_t>* bgra) {
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
  for (size_t i = 0; i < rgb.size(); ++i)
    rgb[i] = static_cast<uint8_t>((i / 3 % static_cast<size_t>(w)) * (i % 3 + 1) + i / 3 / w);
  std::vector<uint8_t> jpeg = testing::CompressJpeg(rgb.data(), w, h, TJPF_RGB, TJSAMP_444, 80);
  tjhandle d = tjInitDecompress();
  bgra->resize(static_cast<size_t>(w) * h * 4);
  EXPECT_EQ(tjDecompress2(d, jpeg.data(), jpeg.size(), bgra->data(), w, w * 4, h, TJPF_BGRA, 0), 0);
  tjDestroy(d);
  return jpeg;
}

// A stream of every kind lands exactly in the picture, step by step: each
// step goes out in one burst ending with the frame's end, and every repaint
// once the frame is counted shows the model's picture to the pixel, with
// the counts beside it. A copy moves what the tiles before it drew, however
// slow they are to decode; a copy before any size, and malformed messages,
// are dropped.
TEST_F(SessionTest, EveryKindLandsExactlyInThePicture) {
  using testing::Picture;
  using testing::Rgb;
  StandIn agent;
  Repaints repaints;
  auto session = StartShowing(server->URL(), number, agent, repaints);
  ASSERT_FALSE(HasFatalFailure());
  auto& video = agent.channels["video"];

  constexpr int W = 256, H = 128;
  using Msg = std::vector<uint8_t>;
  auto msg = [](auto a) { return Msg(a.begin(), a.end()); };
  Picture model;
  auto fill = [&](int x, int y, int w, int h, Rgb c) {
    model.Fill(x, y, w, h, c);
    return msg(protocol::EncodeFill(x, y, w, h, c[0], c[1], c[2]));
  };
  int seed = 0;
  auto palette = [&](int x, int y, int w, int h, int colours) {
    const std::vector<Rgb> px = testing::Pattern(w, h, colours, ++seed);
    model.Put(x, y, w, h, px);
    return testing::PaletteMessage(x, y, w, h, testing::PaletteBody(w, h, px));
  };
  auto copy = [&](int sx, int sy, int w, int h, int dx, int dy) {
    model.Copy(sx, sy, w, h, dx, dy);
    return msg(protocol::EncodeCopy(sx, sy, w, h, dx, dy));
  };

  struct Step {
    std::string name;
    std::vector<Msg> msgs;
    Picture want;
    Stats counts;  // Tiles, Palettes, Fills and Copies after the step
    size_t repaints = 1;
  };
  std::vector<Step> steps;
  Stats counts;
  auto add = [&](std::string name, std::vector<Msg> msgs, int tiles, int palettes, int fills,
                 int copies, size_t paints = 1) {
    counts.Tiles += tiles;
    counts.Palettes += palettes;
    counts.Fills += fills;
    counts.Copies += copies;
    steps.push_back({std::move(name), std::move(msgs), model, counts, paints});
  };

  {
    // Nothing to copy within yet: the copy leaves the model alone too.
    Msg early = msg(protocol::EncodeCopy(0, 0, 64, 64, 10, 10));
    model.Resize(W, H);
    add("a copy before any size, a size, a background",
        {early, msg(protocol::EncodeInit(W, H)), fill(0, 0, W, H, {240, 240, 230})}, 1, 0, 1, 0, 2);
  }
  // Tiles of one burst may draw in any order: none of these overlaps another.
  add("palette tiles of every depth and fills, cut at the edges",
      {palette(8, 8, 120, 16, 2), palette(136, 8, 100, 10, 4), palette(8, 40, 64, 32, 16),
       palette(80, 40, 60, 40, 200), palette(230, 110, 40, 30, 3), fill(240, 0, 100, 7, {9, 8, 7}),
       fill(150, 30, 70, 20, {30, 60, 90})},
      7, 5, 2, 0);
  {
    // A tile of a million pixels, over the lower right quarter: the copy
    // after it must wait for it.
    std::vector<uint8_t> decoded;
    const std::vector<uint8_t> jpeg = patternJpeg(1024, 1024, &decoded);
    for (int y = 64; y < H; ++y)
      std::copy_n(&decoded[static_cast<size_t>(y - 64) * 1024 * 4], (W - 128) * 4,
                  model.At(128, y));
    Msg tile = protocol::EncodeTile(128, 64, 1024, 1024, jpeg);
    add("a slow JPEG tile, then copies of what it drew",
        {tile, copy(128, 64, 64, 32, 0, 0), copy(200, 100, 50, 20, 100, 50)}, 1, 0, 0, 2);
  }
  add("a scroll up and a new line", {copy(0, 16, W, H - 16, 0, 0), palette(0, H - 16, W, 16, 5)}, 1,
      1, 0, 1);
  add("copies only, every way, overlapping and partly outside",
      {copy(0, 0, W, 100, 0, 20), copy(10, 0, W, H, 0, 0), copy(0, 0, 200, H, 30, 0),
       copy(200, 100, 100, 100, 0, 0), copy(0, 0, 100, 100, 200, 100)},
      0, 0, 0, 5);
  {
    const Msg goodFill = fill(5, 5, 10, 10, {1, 2, 3});
    const std::vector<Rgb> three = {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}};
    // Two bits an index: one row of four indices 3, past the palette; and
    // one byte where two rows of two bytes belong.
    const uint8_t pastPalette[] = {0xFF};
    const uint8_t short4[] = {0x00};
    const Msg shortCopy = msg(protocol::EncodeCopy(0, 0, 10, 10, 50, 50));
    add("malformed messages are dropped",
        {Msg(goodFill.begin(), goodFill.end() - 1),
         Msg(shortCopy.begin(), shortCopy.end() - 1),
         testing::PaletteMessage(20, 20, 8, 8, {}),
         testing::PaletteMessage(20, 20, 4, 1, testing::RawPaletteBody(three, pastPalette)),
         testing::PaletteMessage(20, 20, 8, 2, testing::RawPaletteBody(three, short4)),
         {7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         goodFill},
        1, 0, 1, 0);
  }

  int64_t frames = 0, bytes = 0;
  size_t repaintCount = 0;
  for (Step& step : steps) {
    SCOPED_TRACE(step.name);
    ++frames;
    step.msgs.push_back(msg(protocol::EncodeStat(static_cast<uint64_t>(frames), 0, 0)));
    for (const Msg& m : step.msgs) {
      ASSERT_TRUE(video->SendBinary(m));
      bytes += static_cast<int64_t>(m.size());
    }
    repaintCount += step.repaints;
    ASSERT_TRUE(Eventually([&] { return repaints.Count() == repaintCount; }));
    std::vector<Shown> shown = repaints.After(frames);
    ASSERT_FALSE(shown.empty());
    for (const Shown& s : shown) {
      EXPECT_EQ(s.stats.Tiles, step.counts.Tiles);
      EXPECT_EQ(s.stats.Palettes, step.counts.Palettes);
      EXPECT_EQ(s.stats.Fills, step.counts.Fills);
      EXPECT_EQ(s.stats.Copies, step.counts.Copies);
      EXPECT_EQ(s.stats.Bytes, bytes);
      ASSERT_EQ(std::make_pair(s.w, s.h), std::make_pair(W, H));
      size_t wrong = 0;
      int firstX = -1, firstY = -1;
      for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
          const size_t i = (static_cast<size_t>(y) * W + x) * 4;
          if (std::equal(&s.bgra[i], &s.bgra[i] + 4, step.want.At(x, y))) continue;
          if (wrong++ == 0) firstX = x, firstY = y;
        }
      }
      EXPECT_EQ(wrong, 0u) << "first at " << firstX << "," << firstY;
    }
  }
  session->Close();
}

}  // namespace
}  // namespace viewer
