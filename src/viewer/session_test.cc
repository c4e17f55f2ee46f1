// The viewer session against the real signalling service on loopback and a
// real WebRTC peer (session_signalling_test.cc has the cases that end before
// any peer connection). The sharing side here is a scripted stand-in built from
// the same peer layer, so each test can play the other end's part exactly
// (send "ice" before the offer, decline, never deliver candidates); the
// agent's own tests cover the real sharing side.
#include "viewer/session.h"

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

namespace viewer {
namespace {

using namespace std::chrono_literals;
using brenvo::testing::SignalServerProcess;
using brenvo::testing::WebSocketClient;
using protocol::Signal;
using testing::Eventually;
using testing::Phases;

constexpr const char* number = "123456789";

// The scripted sharing side: a registered signalling client plus, on
// demand, a peer connection that offers the four channels.
struct StandIn {
  std::unique_ptr<WebSocketClient> ws;
  std::shared_ptr<peer::Factory> factory;
  std::shared_ptr<peer::Connection> pc;
  std::mutex mu;
  std::vector<protocol::CandidateInit> candidates;
  std::condition_variable candidateCv;
  std::vector<peer::ConnectionState> states;
  std::map<std::string, std::shared_ptr<peer::DataChannel>> channels;
  std::map<std::string, std::vector<std::string>> received;
  std::condition_variable cv;

  bool WaitCandidates(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu);
    return candidateCv.wait_for(lock, timeout, [&] { return !candidates.empty(); });
  }

  bool WaitReceived(const std::string& label, size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return received[label].size() >= n; });
  }

  void Register(const std::string& url) {
    auto c = WebSocketClient::Dial(url);
    ASSERT_TRUE(c) << c.error().Message();
    ws = std::move(*c);
    ASSERT_TRUE(ws->Send({.Type = "register", .Role = "agent", .ID = number}));
    auto ok = ws->Read();
    ASSERT_TRUE(ok && ok->Type == "ok");
  }

  // The next signal, which must be of this type. The viewer's candidates may
  // come before its answer (it sends them as it gathers); they are kept in
  // early for ApplyEarly.
  Signal Expect(const std::string& type) {
    for (;;) {
      auto sig = ws->Read(10s);
      EXPECT_TRUE(sig.has_value()) << "waiting for " << type;
      if (!sig) return {};
      if (sig->Type == "ice" && type != "ice") {
        early.push_back(*sig);
        continue;
      }
      EXPECT_EQ(sig->Type, type);
      return *sig;
    }
  }

  void ApplyEarly() {
    for (auto& sig : early) {
      auto cand = protocol::DecodeCandidate(sig.Candidate);
      ASSERT_TRUE(cand);
      EXPECT_TRUE(pc->AddCandidate(*cand));
    }
    early.clear();
  }
  std::vector<Signal> early;

  // Creates the connection with the four channels and returns the offer.
  std::string Offer() {
    auto f = peer::Factory::Create({.AllowLoopback = true});
    EXPECT_TRUE(f);
    factory = *f;
    auto conn = factory->CreateConnection({}, {.OnCandidate =
                                                   [this](const protocol::CandidateInit& c) {
                                                     {
                                                       std::lock_guard lock(mu);
                                                       candidates.push_back(c);
                                                     }
                                                     candidateCv.notify_all();
                                                   },
                                               .OnState =
                                                   [this](peer::ConnectionState s) {
                                                     std::lock_guard lock(mu);
                                                     states.push_back(s);
                                                   }});
    EXPECT_TRUE(conn);
    pc = *conn;
    for (const char* label : {"video", "input", "files", "clip"}) {
      auto ch = pc->CreateChannel(
          label, {.OnMessage = [this, l = std::string(label)](std::span<const uint8_t> d, bool) {
            {
              std::lock_guard lock(mu);
              received[l].emplace_back(d.begin(), d.end());
            }
            cv.notify_all();
          }});
      EXPECT_TRUE(ch);
      if (ch) channels[label] = *ch;
    }
    auto offer = pc->CreateOffer();
    EXPECT_TRUE(offer);
    EXPECT_TRUE(pc->SetLocalDescription("offer", *offer));
    return *offer;
  }

  // Sends the candidates gathered so far to the viewer.
  void SendCandidates(const std::string& to, size_t& sent) {
    std::vector<protocol::CandidateInit> batch;
    {
      std::lock_guard lock(mu);
      batch.assign(candidates.begin() + static_cast<long>(sent), candidates.end());
      sent = candidates.size();
    }
    for (auto& c : batch) {
      ASSERT_TRUE(ws->Send({.Type = "ice", .To = to, .Candidate = protocol::EncodeCandidate(c)}));
    }
  }

  ~StandIn() {
    if (pc) pc->Close();
  }
};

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

// Brings a session up to an open peer connection with the stand-in: offer,
// answer and candidates both ways, until the viewer holds all channels.
void connectPeer(StandIn& agent, Session& session, const std::string& viewerAddr) {
  ASSERT_TRUE(agent.ws->Send({.Type = "offer", .To = viewerAddr, .SDP = agent.Offer()}));
  Signal answer = agent.Expect("answer");
  ASSERT_TRUE(agent.pc->SetRemoteDescription("answer", answer.SDP));
  agent.ApplyEarly();
  size_t sent = 0;
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    agent.SendCandidates(viewerAddr, sent);
    if (auto sig = agent.ws->Read(20ms); sig && sig->Type == "ice") {
      auto cand = protocol::DecodeCandidate(sig->Candidate);
      ASSERT_TRUE(cand);
      (void)agent.pc->AddCandidate(*cand);
    }
    bool open = true;
    for (auto& [label, ch] : agent.channels)
      open &= ch->State() == peer::ChannelState::Open;
    if (open && session.InputChannel() && session.ClipChannel() && session.FilesChannel()) return;
  }
  FAIL() << "peer connection did not come up";
}

std::vector<uint8_t> grayJpeg(int w, int h) {
  std::vector<uint8_t> rgb(static_cast<size_t>(w * h * 3), 128);
  tjhandle c = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(c, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_420, 70, 0), 0);
  std::vector<uint8_t> jpeg(out, out + size);
  tjFree(out);
  tjDestroy(c);
  return jpeg;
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
  connectPeer(agent, *session, peerSig.From);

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
  ASSERT_TRUE(agent.WaitReceived("input", 4));
  {
    std::lock_guard lock(agent.mu);
    EXPECT_EQ(agent.received["input"],
              (std::vector<std::string>{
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
  connectPeer(agent, *session, peerSig.From);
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

}  // namespace
}  // namespace viewer
