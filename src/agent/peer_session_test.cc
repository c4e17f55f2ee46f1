// Real sessions end to end: the agent with its real peer sessions, the real
// signalling service on loopback, and on the other end either the real viewer
// session or, where a test must misbehave on purpose, a scripted technician
// built from the same WebRTC layer.

#include "agent/peer_session.h"

#include <cstdlib>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include "agent/live_agent_fixture.h"
#include "agent/stream.h"
#include "rtc/peer.h"
#include "server/testing/signal_server_process.h"
#include "server/testing/websocket_client.h"
#include "viewer/session.h"

namespace agent::testing {
namespace {

using brenvo::testing::SignalServerProcess;
using brenvo::testing::WebSocketClient;
using ::testing::ElementsAre;

// Phases a viewer session reports.
struct ViewerPhases {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<viewer::Phase> seen;

  void Add(viewer::Phase p) {
    {
      std::lock_guard lock(mu);
      seen.push_back(p);
    }
    cv.notify_all();
  }
  bool WaitFor(viewer::Phase p, std::chrono::milliseconds timeout = 15s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout,
                       [&] { return std::find(seen.begin(), seen.end(), p) != seen.end(); });
  }
};

class PeerSessionTest : public LiveAgentFixture {
 protected:
  static void SetUpTestSuite() { peer::Factory::ConfigureShared({.AllowLoopback = true}); }

  void SetUp() override {
    AgentFixture::SetUp();
    // A live session streams the screen, and a session whose capture cannot
    // start is ended: the agent gets a small private display.
    ASSERT_NO_FATAL_FAILURE(StartLive("peer_session_test", 320, 240));
  }

  void TearDown() override {
    for (auto& v : viewers)
      v->Close();
    viewers.clear();
    AgentFixture::TearDown();
    StopLive();
  }

  // The agent with real peer sessions.
  void StartRealAgent() {
    Config c = Cfg(server->URL());
    c.BuildPeer = nullptr;
    StartAgent(std::move(c));
    ASSERT_TRUE(WaitPhase(PhaseReady));
  }

  // The recorder lives in the fixture: the session reports its close after
  // the test body has returned.
  std::shared_ptr<viewer::Session> Dial(const std::string& name, ViewerPhases*& out) {
    recorders.push_back(std::make_unique<ViewerPhases>());
    ViewerPhases& phases = *recorders.back();
    out = &phases;
    auto v = viewer::Session::New(
        {.ServerURL = server->URL(),
         .SessionID = "123456789",
         .Name = name,
         .OnState = [&phases](viewer::Phase p, const std::string&) { phases.Add(p); }});
    v->Start();
    viewers.push_back(v);
    return v;
  }

  static bool ChannelsOpen(viewer::Session& v) {
    for (auto ch : {v.InputChannel(), v.ClipChannel(), v.FilesChannel()}) {
      if (!ch || ch->State() != peer::ChannelState::Open) return false;
    }
    return true;
  }

  // The audit records of one kind.
  std::vector<nlohmann::json> Records(const std::string& kind) {
    std::vector<nlohmann::json> out;
    for (auto& r : AuditRecords()) {
      if (r["kind"] == kind) out.push_back(r);
    }
    return out;
  }

  std::vector<std::shared_ptr<viewer::Session>> viewers;
  std::vector<std::unique_ptr<ViewerPhases>> recorders;
};

TEST_F(PeerSessionTest, ApprovedCallConnectsWithAllChannels) {
  StartRealAgent();
  ViewerPhases* vp;
  auto v = Dial("Ann <Support>", vp);
  ASSERT_TRUE(WaitPhase(PhaseConsent));
  ASSERT_TRUE(vp->WaitFor(viewer::PhaseAwaitingConsent));
  agent->Approve();
  ASSERT_TRUE(WaitPhase(PhaseLive));
  State s = agent->State();
  EXPECT_EQ(s.Detail, DetailLive);
  EXPECT_EQ(s.ViewerName, "Ann <Support>");
  ASSERT_TRUE(Eventually([&] { return ChannelsOpen(*v); }));
  EXPECT_TRUE(Eventually([&] { return v->GetStats().PathKnown; }));
  EXPECT_FALSE(v->GetStats().Relayed);

  auto started = Records("session.started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["session"], "123456789");
  EXPECT_EQ(started[0]["actor"], "Ann <Support>");
  EXPECT_EQ(started[0]["peer"], s.ViewerID);
  // The viewer lists the drives as soon as its file channel opens; the
  // session's own records come first, in this order.
  auto kinds = AuditKinds();
  std::erase_if(kinds, [](const std::string& k) { return k.starts_with("file."); });
  EXPECT_THAT(kinds, ElementsAre("consent.requested", "consent.granted", "session.started"));
  // The name is escaped in the file.
  std::ifstream in(auditPath);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Ann \\u003cSupport\\u003e"), std::string::npos);
}

TEST_F(PeerSessionTest, DeclinedCallNeverBuildsASession) {
  StartRealAgent();
  ViewerPhases* vp;
  Dial("Bob", vp);
  ASSERT_TRUE(WaitPhase(PhaseConsent));
  agent->Decline();
  ASSERT_TRUE(vp->WaitFor(viewer::PhaseDeclined));
  ASSERT_TRUE(WaitPhase(PhaseReady));
  EXPECT_THAT(AuditKinds(), ElementsAre("consent.requested", "consent.denied"));
}

TEST_F(PeerSessionTest, UnansweredRequestLapses) {
  StartRealAgent();
  ViewerPhases* vp;
  Dial("Cy", vp);
  ASSERT_TRUE(WaitPhase(PhaseConsent));
  ASSERT_TRUE(clock.WaitForSleeperAt(60s));
  clock.Advance(60s);
  ASSERT_TRUE(vp->WaitFor(viewer::PhaseDeclined));
  EXPECT_THAT(AuditKinds(), ElementsAre("consent.requested", "consent.timed_out"));
}

TEST_F(PeerSessionTest, ViewerLeavingEndsTheSession) {
  StartRealAgent();
  ViewerPhases* vp;
  auto v = Dial("Dee", vp);
  ASSERT_TRUE(WaitPhase(PhaseConsent));
  agent->Approve();
  ASSERT_TRUE(WaitPhase(PhaseLive));
  v->Close();
  // The sharing side learns of it from its connection ("disconnected" after
  // the stack's few seconds without an answer), then its own close.
  ASSERT_TRUE(Eventually([&] { return !Records("session.ended").empty(); }, 20s));
  ASSERT_TRUE(WaitPhase(PhaseReady));
  auto ended = Records("session.ended");
  EXPECT_EQ(ended[0]["actor"], "Dee");
  EXPECT_TRUE(ended[0]["detail"] == "disconnected" || ended[0]["detail"] == "failed" ||
              ended[0]["detail"] == "closed");
}

TEST_F(PeerSessionTest, LocalStopEndsTheSessionAndAuditsIt) {
  StartRealAgent();
  ViewerPhases* vp;
  Dial("Eve", vp);
  ASSERT_TRUE(WaitPhase(PhaseConsent));
  agent->Approve();
  ASSERT_TRUE(WaitPhase(PhaseLive));
  agent->Disconnect();
  ASSERT_TRUE(WaitPhase(PhaseReady));
  ASSERT_TRUE(Eventually([&] { return !Records("session.ended").empty(); }));
  auto ended = Records("session.ended");
  EXPECT_EQ(ended[0]["detail"], "closed");
  EXPECT_EQ(ended[0]["actor"], "Eve");
}

// Events reach the owner in the order they happened, across a replaced
// session: the first session's start and end come before anything of the
// second's, in the audit log and in OnState, and the second stays live.
TEST_F(PeerSessionTest, SecondApprovedCallReplacesTheFirst) {
  StartRealAgent();
  ViewerPhases *first, *second;
  auto v1 = Dial("First", first);
  ASSERT_TRUE(WaitPhase(PhaseConsent));
  agent->Approve();
  ASSERT_TRUE(WaitPhase(PhaseLive));

  auto v2 = Dial("Second", second);
  ASSERT_TRUE(Eventually([&] { return agent->State().Phase == PhaseConsent; }));
  agent->Approve();
  ASSERT_TRUE(Eventually([&] { return Records("session.started").size() == 2; }));
  ASSERT_TRUE(Eventually([&] { return ChannelsOpen(*v2); }));
  // The first session's end was handled before the second's start: it is
  // recorded already, and it left the phase and the name to the second.
  auto kinds = AuditKinds();
  std::erase_if(kinds, [](const std::string& k) { return k.starts_with("file."); });
  EXPECT_THAT(kinds, ElementsAre("consent.requested", "consent.granted", "session.started",
                                 "consent.requested", "consent.granted", "session.ended",
                                 "session.started"));
  // The start is recorded before the phase is published.
  ASSERT_TRUE(Eventually([&] { return agent->State().Phase == PhaseLive; }));
  EXPECT_EQ(agent->State().ViewerName, "Second");
  auto started = Records("session.started");
  EXPECT_EQ(started[0]["actor"], "First");
  EXPECT_EQ(started[1]["actor"], "Second");
  auto ended = Records("session.ended");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0]["actor"], "First");
  EXPECT_EQ(ended[0]["detail"], "closed");

  // OnState: the first technician's states, then the second's, ending live.
  ASSERT_TRUE(Eventually([&] {
    auto all = States();
    return all.back().Phase == PhaseLive && all.back().ViewerName == "Second";
  }));
  std::vector<std::string> seen;
  for (const auto& st : States()) {
    if (st.Phase == PhaseConsent || st.Phase == PhaseLive) {
      std::string entry = std::string(st.Phase == PhaseLive ? "live " : "consent ") + st.ViewerName;
      if (seen.empty() || seen.back() != entry) seen.push_back(entry);
    }
  }
  EXPECT_THAT(seen, ElementsAre("consent First", "live First", "consent Second", "live Second"));
}

// Close from several threads at once: every call returns once the session
// is closed, and the connection reports its end exactly once.
TEST_F(PeerSessionTest, CloseFromSeveralThreadsAtOnce) {
  StartRealAgent();
  auto started = peerSession::Start(*agent, "nobody", "Nobody", "");
  ASSERT_TRUE(started) << started.error().Message();
  // The only reference: the agent waits for its sessions to be gone.
  std::shared_ptr<peerSession> session = std::move(*started);
  std::atomic<int> returned{0};
  std::vector<std::thread> closers;
  for (int i = 0; i < 4; i++) {
    closers.emplace_back([&] {
      session->Close();
      EXPECT_TRUE(session->Closed().Fired());
      returned++;
    });
  }
  for (auto& t : closers)
    t.join();
  EXPECT_EQ(returned, 4);
  session.reset();
  StopAgent();  // the agent's sequence has handled what the session reported
  auto ended = Records("session.ended");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0]["detail"], "closed");
  EXPECT_EQ(ended[0]["actor"], "Nobody");
}

// The display going away ends the stream and the session for good, instead
// of a capture retried at every tick.
TEST_F(PeerSessionTest, LostDisplayEndsTheSession) {
  StartRealAgent();
  ViewerPhases* vp;
  Dial("Gus", vp);
  ASSERT_TRUE(WaitPhase(PhaseConsent));
  agent->Approve();
  ASSERT_TRUE(WaitPhase(PhaseLive));
  // The streaming loop waits for its first pass on the agent's clock.
  ASSERT_TRUE(clock.WaitForSleeperAt(FramePeriod(agent->Config().FPS)));
  xvfb->Kill();
  clock.Advance(FramePeriod(agent->Config().FPS));
  EXPECT_EQ(WaitLog("X connection lost"), "agent: capture: X connection lost, the stream ends");
  ASSERT_TRUE(WaitPhase(PhaseReady));
  ASSERT_TRUE(Eventually([&] { return !Records("session.ended").empty(); }));
  auto ended = Records("session.ended");
  EXPECT_EQ(ended[0]["detail"], "closed");
  EXPECT_EQ(ended[0]["actor"], "Gus");
}

// A scripted technician: talks signalling by hand and answers with its own
// peer connection, so it can order its messages as a test needs.
struct ScriptedViewer {
  std::unique_ptr<WebSocketClient> ws;
  std::shared_ptr<peer::Factory> factory;
  std::shared_ptr<peer::Connection> pc;
  std::mutex mu;
  std::vector<protocol::CandidateInit> candidates;
  std::vector<peer::ConnectionState> states;
  int channels = 0;

  bool Connected() {
    std::lock_guard lock(mu);
    return std::find(states.begin(), states.end(), peer::ConnectionState::Connected) !=
           states.end();
  }
};

TEST_F(PeerSessionTest, CandidatesBeforeTheAnswerAreHeldAndReplayed) {
  StartRealAgent();
  ScriptedViewer sv;
  auto ws = WebSocketClient::Dial(server->URL());
  ASSERT_TRUE(ws);
  sv.ws = std::move(*ws);
  ASSERT_TRUE(sv.ws->Send({.Type = "connect", .ID = "123456789", .Name = "Script"}));
  ASSERT_EQ(sv.ws->Read()->Type, "ok");
  ASSERT_TRUE(WaitPhase(PhaseConsent));
  agent->Approve();

  // Read until the offer; every candidate comes after it (none is lost).
  std::vector<protocol::Signal> before;
  protocol::Signal offer;
  while (true) {
    auto sig = sv.ws->Read(10s);
    ASSERT_TRUE(sig);
    if (sig->Type == "offer") {
      offer = *sig;
      break;
    }
    EXPECT_NE(sig->Type, "ice") << "a candidate came before the offer";
  }
  auto f = peer::Factory::Create({.AllowLoopback = true});
  ASSERT_TRUE(f);
  sv.factory = *f;
  auto conn = sv.factory->CreateConnection({}, {.OnCandidate =
                                                    [&](const protocol::CandidateInit& c) {
                                                      std::lock_guard lock(sv.mu);
                                                      sv.candidates.push_back(c);
                                                    },
                                                .OnState =
                                                    [&](peer::ConnectionState s) {
                                                      std::lock_guard lock(sv.mu);
                                                      sv.states.push_back(s);
                                                    },
                                                .OnChannel =
                                                    [&](std::shared_ptr<peer::DataChannel>) {
                                                      std::lock_guard lock(sv.mu);
                                                      ++sv.channels;
                                                    }});
  ASSERT_TRUE(conn);
  sv.pc = *conn;
  ASSERT_TRUE(sv.pc->SetRemoteDescription("offer", offer.SDP));
  auto answer = sv.pc->CreateAnswer();
  ASSERT_TRUE(answer);
  ASSERT_TRUE(sv.pc->SetLocalDescription("answer", *answer));
  // Our own candidates go out first, the answer last.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(sv.mu);
    return !sv.candidates.empty();
  }));
  std::vector<protocol::CandidateInit> ours;
  {
    std::lock_guard lock(sv.mu);
    ours = sv.candidates;
  }
  for (auto& c : ours) {
    ASSERT_TRUE(
        sv.ws->Send({.Type = "ice", .To = offer.From, .Candidate = protocol::EncodeCandidate(c)}));
  }
  ASSERT_TRUE(sv.ws->Send({.Type = "answer", .To = offer.From, .SDP = *answer}));
  // The agent's candidates arrive; apply them.
  std::thread reader([&] {
    while (!sv.Connected()) {
      auto sig = sv.ws->Read(500ms);
      if (!sig) continue;
      if (sig->Type != "ice") continue;
      auto c = protocol::DecodeCandidate(sig->Candidate);
      ASSERT_TRUE(c);
      (void)sv.pc->AddCandidate(*c);
    }
  });
  ASSERT_TRUE(WaitPhase(PhaseLive));
  reader.join();
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(sv.mu);
    return sv.channels == 4;
  }));
  for (const auto& line : Logs())
    EXPECT_EQ(line.find("replay ice candidate"), std::string::npos) << line;
  sv.pc->Close();
}

TEST_F(PeerSessionTest, ConnectionThatNeverComesUpIsHandledAsFailed) {
  StartRealAgent();
  auto ws = WebSocketClient::Dial(server->URL());
  ASSERT_TRUE(ws);
  ASSERT_TRUE((*ws)->Send({.Type = "connect", .ID = "123456789", .Name = "Silent"}));
  ASSERT_TRUE(WaitPhase(PhaseConsent));
  agent->Approve();
  // The technician never answers; the card stays up until the time-out.
  ASSERT_TRUE(clock.WaitForSleeperAt(PeerConnectTimeout));
  EXPECT_EQ(agent->State().Phase, PhaseConsent);
  clock.Advance(PeerConnectTimeout);
  ASSERT_TRUE(WaitPhase(PhaseReady));
  ASSERT_TRUE(Eventually([&] { return !Records("session.ended").empty(); }));
  EXPECT_EQ(Records("session.ended")[0]["detail"], "failed");
  EXPECT_EQ(Records("session.ended")[0]["actor"], "Silent");
}

// A real TURN server (coturn) on loopback, with the shared secret the
// signalling service issues credentials from.
class Coturn {
 public:
  static std::unique_ptr<Coturn> Start(const std::string& secret) {
    if (access("/usr/bin/turnserver", X_OK) != 0) return nullptr;
    uint16_t port = freePort();
    pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      std::string portArg = "--listening-port=" + std::to_string(port);
      std::string secretArg = "--static-auth-secret=" + secret;
      execl("/usr/bin/turnserver", "turnserver", "-n", "--no-cli", "--no-tls", "--no-dtls",
            "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1", portArg.c_str(),
            "--use-auth-secret", secretArg.c_str(), "--realm=brenvo.test", "--allow-loopback-peers",
            "--min-port=49152", "--max-port=65535", "--log-file=stdout", "--simple-log",
            "--no-stdout-log", nullptr);
      _exit(127);
    }
    auto c = std::unique_ptr<Coturn>(new Coturn(pid, port));
    // Ready once it accepts TCP connections.
    bool ready = Eventually([&] {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(fd);
      return ok;
    });
    if (!ready) return nullptr;
    return c;
  }
  ~Coturn() {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  uint16_t Port() const { return port; }

 private:
  Coturn(pid_t p, uint16_t po) : pid(p), port(po) {}
  static uint16_t freePort() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
  }
  pid_t pid;
  uint16_t port;
};

TEST_F(PeerSessionTest, RelayOnlySessionConnectsThroughTurn) {
  const std::string secret = "turn-secret-for-tests";
  auto turn = Coturn::Start(secret);
  ASSERT_TRUE(turn) << "coturn did not start";
  // A service that hands out TURN credentials and asks for relayed candidates only.
  setenv("BRENVO_TURN_SECRET", secret.c_str(), 1);
  std::string url = "turn:127.0.0.1:" + std::to_string(turn->Port()) + "?transport=udp";
  auto s = SignalServerProcess::Start({"--turn", url, "--relay-only"});
  unsetenv("BRENVO_TURN_SECRET");
  ASSERT_TRUE(s) << s.error().Message();
  server = std::move(*s);

  StartRealAgent();
  ViewerPhases* vp;
  auto v = Dial("Relay", vp);
  ASSERT_TRUE(WaitPhase(PhaseConsent));
  agent->Approve();
  ASSERT_TRUE(WaitPhase(PhaseLive));
  ASSERT_TRUE(Eventually([&] { return ChannelsOpen(*v) && v->GetStats().PathKnown; }));
  EXPECT_TRUE(v->GetStats().Relayed);
}

// Both ends show the same six digits while the session is live, worked out
// from the certificates of the connection they share; the sharing side's
// code goes with the session, and the next session has its own.
TEST_F(PeerSessionTest, BothEndsShowTheSameCheckCodeWhileLive) {
  StartRealAgent();
  auto isCode = [](const std::string& s) {
    return s.size() == 6 &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  std::vector<std::string> codes;
  for (const char* name : {"Flo", "Gus"}) {
    SCOPED_TRACE(name);
    ViewerPhases* vp;
    auto v = Dial(name, vp);
    ASSERT_TRUE(WaitPhase(PhaseConsent));
    EXPECT_EQ(agent->State().CheckCode, "");
    agent->Approve();
    ASSERT_TRUE(WaitPhase(PhaseLive));
    // The state published with the phase carries it.
    const std::string code = States().back().CheckCode;
    EXPECT_TRUE(isCode(code)) << code;
    EXPECT_EQ(v->CheckCode(), code);
    codes.push_back(code);
    agent->Disconnect();
    ASSERT_TRUE(WaitPhase(PhaseReady));
    EXPECT_EQ(States().back().CheckCode, "");
    v->Close();
  }
  // New certificates each time; the same code would be a one-in-a-million chance.
  EXPECT_NE(codes[0], codes[1]);
}

}  // namespace
}  // namespace agent::testing
