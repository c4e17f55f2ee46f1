// The agent against the real signalling service (brenvo-signal on loopback),
// with a technician's side played by a bare WebSocket client.

#include "agent/agent_test_fixture.h"
#include "server/testing/signal_server_process.h"
#include "signalling/websocket.h"

namespace agent::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Each test gets its own service process and at most one technician connection at a time; the
// clock, the session builder and the audit log come from the base fixture.
class AgentServerTest : public AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    // The made-up STUN address is a marker: a test can look for it in the ICE settings handed to
    // the session builder.
    auto s = brenvo::testing::SignalServerProcess::Start({"--stun", "stun:stun.example:3478"});
    ASSERT_TRUE(s) << s.error().Message();
    server = std::move(*s);
  }

  // The technician leaves first and the service last, so the service is still there while the base
  // fixture tears down.
  void TearDown() override {
    viewer.reset();
    AgentFixture::TearDown();
    server.reset();
  }

  // The technician dials the agent's number.
  void Dial(const std::string& name, const std::string& pass = "") {
    signalling::DialOptions opts;
    opts.Proxy = signalling::ProxySettings{};
    auto ws = signalling::WebSocket::Dial(server->URL(), opts);
    ASSERT_TRUE(ws) << ws.error().Message();
    // Replaces the connection of an earlier Dial, so a test can call again as a fresh technician.
    viewer = std::move(*ws);
    // The number has to match the session number that Cfg gives the agent.
    protocol::Signal connect{.Type = "connect", .ID = "123456789", .Pass = pass, .Name = name};
    ASSERT_TRUE(viewer->WriteText(protocol::EncodeSignal(connect)));
  }

  // Takes the next message in arrival order, so tests must read every signal they expect. On
  // failure it returns an empty Signal, and the caller's check of Type then fails too instead of
  // crashing.
  protocol::Signal ViewerReads() {
    auto msg = viewer->Read();
    if (!msg) {
      ADD_FAILURE() << msg.error().Message();
      return {};
    }
    auto sig = protocol::DecodeSignal(*msg);
    EXPECT_TRUE(sig) << *msg;
    return sig.value_or(protocol::Signal{});
  }

  void ViewerSends(protocol::Signal s) {
    ASSERT_TRUE(viewer->WriteText(protocol::EncodeSignal(s)));
  }

  std::unique_ptr<brenvo::testing::SignalServerProcess> server;
  std::unique_ptr<signalling::WebSocket> viewer;
};

TEST_F(AgentServerTest, ApprovedCallReachesTheSession) {
  StartAgent(Cfg(server->URL()));
  ASSERT_TRUE(WaitPhase(PhaseReady));

  Dial("Ann");
  EXPECT_EQ(ViewerReads().Type, "ok");
  ASSERT_TRUE(WaitPhase(PhaseConsent));
  // Kept from before the approval, because the offer is later compared with this ViewerID.
  State s = agent->State();
  EXPECT_EQ(s.ViewerName, "Ann");
  EXPECT_FALSE(s.ViewerID.empty());
  auto awaiting = ViewerReads();
  EXPECT_EQ(awaiting.Type, "awaiting");
  // The technician learns the agent's address only here, and needs it as "to" in the answer and
  // the candidate.
  std::string agentAddr = awaiting.From;
  EXPECT_FALSE(agentAddr.empty());

  agent->Approve(agent->State().RequestID);
  auto offer = ViewerReads();
  EXPECT_EQ(offer.Type, "offer");
  EXPECT_EQ(offer.From, agentAddr);
  // The fake builder puts the address it was given into the SDP, so this ties the built session to
  // the technician shown in the state.
  EXPECT_EQ(offer.SDP, "v=0 offer for " + s.ViewerID);
  ASSERT_EQ(builder.Calls().size(), 1u);
  // The ICE settings of the service's "ok" reached the session.
  EXPECT_THAT(builder.Calls()[0].ICE, HasSubstr("stun:stun.example:3478"));

  std::string cand =
      R"({"candidate":"candidate:1 1 udp 1 10.0.0.1 5000 typ host","sdpMLineIndex":0,"sdpMid":"0","usernameFragment":null})";
  // No From is set here, yet the agent drops answers from anyone but its session's technician, so
  // this passes only if the service supplies the sender's address.
  ViewerSends({.Type = "answer", .To = agentAddr, .SDP = "v=0 answer"});
  ASSERT_TRUE(
      viewer->WriteText(R"({"type":"ice","to":")" + agentAddr + R"(","cand":)" + cand + "}\n"));
  auto session = builder.Sessions().at(0);
  // Signals are handled in order and the answer was sent first, so once the candidate is in, the
  // answer can be checked without a wait of its own.
  ASSERT_TRUE(session->WaitCandidates(1));
  EXPECT_THAT(session->Answers(), ElementsAre("v=0 answer"));
  ASSERT_EQ(session->Candidates().size(), 1u);
  EXPECT_THAT(session->Candidates()[0], HasSubstr("10.0.0.1 5000"));
  EXPECT_THAT(AuditKinds(), ElementsAre("consent.requested", "consent.granted"));
}

TEST_F(AgentServerTest, DeclinedAndLapsedCallsAreAnswered) {
  StartAgent(Cfg(server->URL()));
  ASSERT_TRUE(WaitPhase(PhaseReady));
  for (bool lapse : {false, true}) {
    Dial("Ann");
    EXPECT_EQ(ViewerReads().Type, "ok");
    EXPECT_EQ(ViewerReads().Type, "awaiting");
    // The consent timer must be waiting on the manual clock before the clock moves; an earlier
    // Advance would not count towards its 60 s.
    ASSERT_TRUE(clock.WaitForSleeperAt(60s));
    if (lapse) {
      clock.Advance(60s);
    } else {
      agent->Decline(agent->State().RequestID);
    }
    EXPECT_EQ(ViewerReads().Type, "declined");
  }
  // The technician reads "declined" in both rounds; only the audit log tells a refusal from a
  // time-out.
  EXPECT_THAT(AuditKinds(), ElementsAre("consent.requested", "consent.denied", "consent.requested",
                                        "consent.timed_out"));
  EXPECT_TRUE(builder.Calls().empty());
}

TEST_F(AgentServerTest, WithoutConsentThePasswordGuardsTheNumber) {
  Config c = Cfg(server->URL());
  c.RequireConsent = false;
  c.Password = "246810";
  StartAgent(c);
  ASSERT_TRUE(WaitPhase(PhaseReady));

  Dial("Mallory", "000000");
  auto refused = ViewerReads();
  EXPECT_EQ(refused.Type, "error");
  EXPECT_TRUE(builder.Calls().empty());

  Dial("Ann", "246810");
  EXPECT_EQ(ViewerReads().Type, "ok");
  EXPECT_EQ(ViewerReads().Type, "offer");  // straight away, no consent
  EXPECT_EQ(builder.Calls().size(), 1u);
}

TEST_F(AgentServerTest, ServiceGoingAwayMeansReconnecting) {
  StartAgent(Cfg(server->URL()));
  ASSERT_TRUE(WaitPhase(PhaseReady));
  // Copied because the server object is gone by the time the last log line is compared.
  std::string url = server->URL();
  server.reset();  // the service stops
  EXPECT_THAT(WaitLog("(retry in 1s)"), ::testing::StartsWith("agent: signalling closed: "));
  EXPECT_TRUE(WaitPhase(PhaseError));
  ASSERT_TRUE(clock.WaitForSleeperAt(1s));
  clock.Advance(1s);
  // With nothing listening, the retry fails at the dial, hence "connect to" instead of "signalling
  // closed", and the delay doubles from 1s to 2s.
  EXPECT_THAT(WaitLog("(retry in 2s)"), ::testing::StartsWith("agent: connect to " + url + ": "));
}

}  // namespace
}  // namespace agent::testing
