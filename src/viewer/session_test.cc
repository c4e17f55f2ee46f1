// The viewer session against the real signalling service on loopback and a
// real WebRTC peer. The sharing side here is a scripted stand-in built from
// the same peer layer, so each test can play the other end's part exactly
// (send "ice" before the offer, decline, never deliver candidates); the
// agent's own tests cover the real sharing side.
#include "viewer/session.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "base/log.h"
#include "protocol/signal.h"
#include "rtc/peer.h"
#include "server/testing/signal_server_process.h"
#include "server/testing/websocket_client.h"

namespace viewer {
namespace {

using namespace std::chrono_literals;
using brenvo::testing::SignalServerProcess;
using brenvo::testing::WebSocketClient;
using protocol::Signal;

constexpr const char* number = "123456789";

// Records the phases a session reports.
struct Phases {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<Phase, std::string>> seen;

  void Add(Phase p, const std::string& detail) {
    {
      std::lock_guard lock(mu);
      seen.emplace_back(p, detail);
    }
    cv.notify_all();
  }
  bool WaitFor(Phase p, std::chrono::milliseconds timeout = 15s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] {
      for (auto& [q, d] : seen) {
        if (q == p) return true;
      }
      return false;
    });
  }
  std::vector<Phase> List() {
    std::lock_guard lock(mu);
    std::vector<Phase> out;
    for (auto& [p, d] : seen) out.push_back(p);
    return out;
  }
  std::string Detail(Phase p) {
    std::lock_guard lock(mu);
    for (auto& [q, d] : seen) {
      if (q == p) return d;
    }
    return "<none>";
  }
};

// The scripted sharing side: a registered signalling client plus, on
// demand, a peer connection that offers the four channels.
struct StandIn {
  std::unique_ptr<WebSocketClient> ws;
  std::shared_ptr<peer::Factory> factory;
  std::shared_ptr<peer::Connection> pc;
  std::mutex mu;
  std::vector<peer::Candidate> candidates;
  std::vector<peer::ConnectionState> states;

  void Register(const std::string& url) {
    auto c = WebSocketClient::Dial(url);
    ASSERT_TRUE(c) << c.error().Message();
    ws = std::move(*c);
    ASSERT_TRUE(ws->Send({.Type = "register", .Role = "agent", .ID = number}));
    auto ok = ws->Read();
    ASSERT_TRUE(ok && ok->Type == "ok");
  }

  Signal Expect(const std::string& type) {
    auto sig = ws->Read(10s);
    EXPECT_TRUE(sig.has_value()) << "waiting for " << type;
    if (!sig) return {};
    EXPECT_EQ(sig->Type, type);
    return *sig;
  }

  // Creates the connection with the four channels and returns the offer.
  std::string Offer() {
    auto f = peer::Factory::Create({.AllowLoopback = true});
    EXPECT_TRUE(f);
    factory = *f;
    auto conn = factory->CreateConnection(
        {}, {.OnCandidate =
                 [this](const peer::Candidate& c) {
                   std::lock_guard lock(mu);
                   candidates.push_back(c);
                 },
             .OnState =
                 [this](peer::ConnectionState s) {
                   std::lock_guard lock(mu);
                   states.push_back(s);
                 }});
    EXPECT_TRUE(conn);
    pc = *conn;
    for (const char* label : {"video", "input", "files", "clip"}) EXPECT_TRUE(pc->CreateChannel(label, {}));
    auto offer = pc->CreateOffer();
    EXPECT_TRUE(offer);
    EXPECT_TRUE(pc->SetLocalDescription("offer", *offer));
    return *offer;
  }

  // Sends the candidates gathered so far to the viewer.
  void SendCandidates(const std::string& to, size_t& sent) {
    std::vector<peer::Candidate> batch;
    {
      std::lock_guard lock(mu);
      batch.assign(candidates.begin() + static_cast<long>(sent), candidates.end());
      sent = candidates.size();
    }
    for (auto& c : batch) {
      ASSERT_TRUE(ws->Send({.Type = "ice", .To = to,
                            .Candidate = protocol::EncodeCandidate({c.Line, c.SDPMid, c.SDPMLineIndex, c.UsernameFragment})}));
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

TEST_F(SessionTest, PhaseNames) {
  EXPECT_EQ(String(PhaseDialling), "dialling");
  EXPECT_EQ(String(PhaseAwaitingConsent), "awaiting consent");
  EXPECT_EQ(String(PhaseClosed), "closed");
  EXPECT_EQ(String(static_cast<Phase>(42)), "unknown");
}

TEST_F(SessionTest, ConnectIntroducesTheTechnicianAndFollowsADecline) {
  StandIn agent;
  agent.Register(server->URL());
  auto session = NewSession();
  session->Start();
  Signal peerSig = agent.Expect("peer");
  EXPECT_EQ(peerSig.Name, "Tess");
  EXPECT_FALSE(peerSig.From.empty());

  ASSERT_TRUE(agent.ws->Send({.Type = "awaiting", .To = peerSig.From}));
  ASSERT_TRUE(agent.ws->Send({.Type = "awaiting", .To = peerSig.From}));
  ASSERT_TRUE(phases.WaitFor(PhaseAwaitingConsent));
  ASSERT_TRUE(agent.ws->Send({.Type = "declined", .To = peerSig.From}));
  ASSERT_TRUE(phases.WaitFor(PhaseDeclined));
  session->Close();
  EXPECT_TRUE(session->Done().Fired());
  // Start reports nothing; a second "awaiting" reports nothing; declined is final.
  EXPECT_EQ(phases.List(), (std::vector<Phase>{PhaseAwaitingConsent, PhaseDeclined}));
}

TEST_F(SessionTest, ServiceErrorFailsWithItsText) {
  auto session = NewSession();  // nobody registered that number
  session->Start();
  ASSERT_TRUE(phases.WaitFor(PhaseFailed));
  EXPECT_FALSE(phases.Detail(PhaseFailed).empty());
  session->Close();
  EXPECT_EQ(phases.List(), (std::vector<Phase>{PhaseFailed, PhaseClosed}));
}

TEST_F(SessionTest, UnreachableServiceFails) {
  auto session = NewSession("ws://127.0.0.1:1/ws");
  session->Start();
  ASSERT_TRUE(phases.WaitFor(PhaseFailed));
  EXPECT_EQ(phases.Detail(PhaseFailed), TextNoService);
  session->Close();
}

TEST_F(SessionTest, DroppedServiceFailsButCloseEndsQuietly) {
  StandIn agent;
  agent.Register(server->URL());
  auto session = NewSession();
  session->Start();
  agent.Expect("peer");
  server.reset();  // the service goes away
  ASSERT_TRUE(phases.WaitFor(PhaseFailed));
  EXPECT_EQ(phases.Detail(PhaseFailed), TextServiceDropped);
  session->Close();

  // Closing a healthy session ends its read without the dropped text.
  Phases quiet;
  auto s = SignalServerProcess::Start();
  ASSERT_TRUE(s);
  StandIn agent2;
  agent2.Register((*s)->URL());
  auto second = Session::New({.ServerURL = (*s)->URL(), .SessionID = number, .Name = "Tess",
                              .OnState = [&](Phase p, const std::string& d) { quiet.Add(p, d); }});
  second->Start();
  agent2.Expect("peer");
  second->Close();
  second->Close();
  ASSERT_TRUE(quiet.WaitFor(PhaseClosed));
  std::this_thread::sleep_for(200ms);  // give a wrong "dropped" report the chance to show
  EXPECT_EQ(quiet.List(), std::vector<Phase>{PhaseClosed});
}

TEST_F(SessionTest, AnswersTheOfferAndTakesOverTheChannels) {
  StandIn agent;
  agent.Register(server->URL());
  auto session = NewSession();
  session->Start();
  Signal peerSig = agent.Expect("peer");

  std::string offer = agent.Offer();
  // Wait for some candidates and send them before the offer: the viewer drops them.
  for (int i = 0; i < 200; ++i) {
    std::lock_guard lock(agent.mu);
    if (!agent.candidates.empty()) break;
    std::this_thread::sleep_for(5ms);
  }
  size_t sent = 0;
  agent.SendCandidates(peerSig.From, sent);
  ASSERT_GT(sent, 0u);
  ASSERT_TRUE(agent.ws->Send({.Type = "offer", .To = peerSig.From, .SDP = offer}));

  Signal answer = agent.Expect("answer");
  EXPECT_FALSE(answer.From.empty());
  ASSERT_TRUE(agent.pc->SetRemoteDescription("answer", answer.SDP));
  ASSERT_TRUE(phases.WaitFor(PhaseNegotiating));

  // The viewer trickles its candidates; apply them on the stand-in.
  std::thread applier([&] {
    while (true) {
      auto sig = agent.ws->Read(3s);
      if (!sig) return;
      if (sig->Type != "ice") continue;
      auto cand = protocol::DecodeCandidate(sig->Candidate);
      ASSERT_TRUE(cand);
      EXPECT_TRUE(agent.pc->AddCandidate({cand->Candidate, cand->SDPMid, cand->SDPMLineIndex, cand->UsernameFragment}));
    }
  });
  // The candidates sent before the offer were lost, so the viewer connects
  // only through the stand-in's own checks (peer-reflexive) or candidates
  // sent now; send them again after the offer, as the sharing side does.
  sent = 0;
  agent.SendCandidates(peerSig.From, sent);

  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline &&
         !(session->InputChannel() && session->ClipChannel() && session->FilesChannel() && session->GetStats().PathKnown)) {
    std::this_thread::sleep_for(10ms);
  }
  applier.join();
  EXPECT_TRUE(session->InputChannel());
  EXPECT_TRUE(session->ClipChannel());
  EXPECT_TRUE(session->FilesChannel());
  Stats st = session->GetStats();
  EXPECT_TRUE(st.PathKnown);
  EXPECT_FALSE(st.Relayed);
  EXPECT_EQ(session->CurrentPhase(), PhaseNegotiating);  // live comes with the first screen message

  session->Close();
  ASSERT_TRUE(phases.WaitFor(PhaseClosed));
  EXPECT_EQ(phases.List(), (std::vector<Phase>{PhaseNegotiating, PhaseClosed}));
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
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(ConnectTimeout - 1s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(session->CurrentPhase(), PhaseNegotiating);
  clock.Advance(1s);
  ASSERT_TRUE(phases.WaitFor(PhaseFailed, 5s));
  EXPECT_EQ(phases.Detail(PhaseFailed), TextPeerFailed);
  session->Close();
}

}  // namespace
}  // namespace viewer
