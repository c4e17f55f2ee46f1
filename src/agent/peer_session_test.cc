// Real sessions end to end: the agent with its real peer sessions, the real
// signalling service on loopback, and on the other end either the real viewer
// session or, where a test must misbehave on purpose, a scripted technician
// built from the same WebRTC layer.

#include "agent/peer_session.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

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
  agent->Approve(agent->State().RequestID);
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
  agent->Decline(agent->State().RequestID);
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
  agent->Approve(agent->State().RequestID);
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
  agent->Approve(agent->State().RequestID);
  ASSERT_TRUE(WaitPhase(PhaseLive));
  agent->Disconnect();
  ASSERT_TRUE(WaitPhase(PhaseReady));
  ASSERT_TRUE(Eventually([&] { return !Records("session.ended").empty(); }));
  auto ended = Records("session.ended");
  EXPECT_EQ(ended[0]["detail"], "closed");
  EXPECT_EQ(ended[0]["actor"], "Eve");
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

// A call while a session is live is turned away at once and leaves the live
// session, its phase and its technician's name alone; once it has ended, the
// next call goes through. The events reach the owner in the order they
// happened: the audit log and OnState show the first session's start and
// end before anything of the second's.
TEST_F(PeerSessionTest, CallDuringALiveSessionIsDeclined) {
  StartRealAgent();
  ViewerPhases *first, *second, *third;
  auto v1 = Dial("First", first);
  ASSERT_TRUE(WaitPhase(PhaseConsent));
  agent->Approve(agent->State().RequestID);
  ASSERT_TRUE(WaitPhase(PhaseLive));
  ASSERT_TRUE(Eventually([&] { return ChannelsOpen(*v1); }));
  const size_t liveAt = States().size() - 1;

  auto v2 = Dial("Second", second);
  ASSERT_TRUE(second->WaitFor(viewer::PhaseDeclined));
  EXPECT_EQ(WaitLog("another session is live"),
            "agent: session with \"Second\" declined (another session is live)");
  auto denied = Records("consent.denied");
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(denied[0]["actor"], "Second");
  EXPECT_EQ(denied[0]["detail"], "another session is live");
  State s = agent->State();
  EXPECT_EQ(s.Phase, PhaseLive);
  EXPECT_EQ(s.ViewerName, "First");
  auto states = States();
  for (size_t i = liveAt; i < states.size(); i++) {
    EXPECT_EQ(states[i].Phase, PhaseLive) << i;
    EXPECT_EQ(states[i].ViewerName, "First") << i;
  }
  EXPECT_TRUE(ChannelsOpen(*v1));
  EXPECT_TRUE(Records("session.ended").empty());

  agent->Disconnect();
  ASSERT_TRUE(WaitPhase(PhaseReady));
  auto v3 = Dial("Second", third);
  ASSERT_TRUE(WaitPhase(PhaseConsent));
  agent->Approve(agent->State().RequestID);
  ASSERT_TRUE(Eventually([&] { return Records("session.started").size() == 2; }));
  ASSERT_TRUE(Eventually([&] { return ChannelsOpen(*v3); }));
  auto kinds = AuditKinds();
  std::erase_if(kinds, [](const std::string& k) { return k.starts_with("file."); });
  EXPECT_THAT(kinds, ElementsAre("consent.requested", "consent.granted", "session.started",
                                 "consent.denied", "session.ended", "consent.requested",
                                 "consent.granted", "session.started"));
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

// The signalling connection drops and comes back while a session is live
// (a scripted service, so the test can drop it; a technician of the test's
// own): the session and what the window shows of it stay live, and a call on
// the new connection is turned away. When the session ends, the phase is the
// connection's again.
TEST_F(PeerSessionTest, ReconnectDuringALiveSessionKeepsItLive) {
  using signalling::testserver::TestServer;
  auto service = TestServer::Start();
  Config c = Cfg(service->URL());
  c.BuildPeer = nullptr;
  StartAgent(std::move(c));
  auto conn = Register(*service);
  ASSERT_TRUE(conn);
  Send(*conn, {.Type = "peer", .Name = "Ann", .From = "v1"});
  EXPECT_EQ(NextSignal(*conn).Type, "awaiting");
  ASSERT_TRUE(WaitPhase(PhaseConsent));
  agent->Approve(agent->State().RequestID);
  auto offer = NextSignal(*conn);
  ASSERT_EQ(offer.Type, "offer");

  ScriptedViewer sv;
  auto f = peer::Factory::Create({.AllowLoopback = true});
  ASSERT_TRUE(f);
  sv.factory = *f;
  auto pc = sv.factory->CreateConnection({}, {.OnCandidate =
                                                  [&](const protocol::CandidateInit& cand) {
                                                    std::lock_guard lock(sv.mu);
                                                    sv.candidates.push_back(cand);
                                                  },
                                              .OnState =
                                                  [&](peer::ConnectionState st) {
                                                    std::lock_guard lock(sv.mu);
                                                    sv.states.push_back(st);
                                                  }});
  ASSERT_TRUE(pc);
  sv.pc = *pc;
  ASSERT_TRUE(sv.pc->SetRemoteDescription("offer", offer.SDP));
  auto answer = sv.pc->CreateAnswer();
  ASSERT_TRUE(answer);
  ASSERT_TRUE(sv.pc->SetLocalDescription("answer", *answer));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(sv.mu);
    return !sv.candidates.empty();
  }));
  Send(*conn, {.Type = "answer", .From = "v1", .SDP = *answer});
  {
    std::lock_guard lock(sv.mu);
    for (auto& cand : sv.candidates)
      Send(*conn, {.Type = "ice", .From = "v1", .Candidate = protocol::EncodeCandidate(cand)});
  }
  // The agent's candidates, until the connection is up.
  while (!sv.Connected()) {
    auto msg = conn->Next(200ms);
    if (!msg) continue;
    auto sig = protocol::DecodeSignal(*msg);
    ASSERT_TRUE(sig);
    if (sig->Type != "ice") continue;
    auto cand = protocol::DecodeCandidate(sig->Candidate);
    ASSERT_TRUE(cand);
    (void)sv.pc->AddCandidate(*cand);
  }
  ASSERT_TRUE(WaitPhase(PhaseLive));
  const size_t liveAt = States().size() - 1;

  conn->Drop();
  EXPECT_THAT(WaitLog("(retry in 1s)"), ::testing::StartsWith("agent: signalling closed: "));
  ASSERT_TRUE(clock.WaitForSleeperAt(1s));
  clock.Advance(1s);
  auto again = service->Accept();
  ASSERT_TRUE(again);
  EXPECT_EQ(NextSignal(*again).Type, "register");
  Send(*again, {.Type = "ok"});
  Send(*again, {.Type = "peer", .Name = "Bob", .From = "v2"});
  auto declined = NextSignal(*again);
  EXPECT_EQ(declined.Type, "declined");
  EXPECT_EQ(declined.To, "v2");

  State s = agent->State();
  EXPECT_EQ(s.Phase, PhaseLive);
  EXPECT_EQ(s.ViewerName, "Ann");
  EXPECT_EQ(s.ViewerID, "v1");
  auto states = States();
  for (size_t i = liveAt; i < states.size(); i++) {
    EXPECT_EQ(states[i].Phase, PhaseLive) << i;
    EXPECT_EQ(states[i].ViewerName, "Ann") << i;
  }
  EXPECT_TRUE(Records("session.ended").empty());
  auto denied = Records("consent.denied");
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(denied[0]["detail"], "another session is live");

  agent->Disconnect();
  ASSERT_TRUE(WaitPhase(PhaseReady));
  EXPECT_EQ(agent->State().Detail, DetailReady);
  sv.pc->Close();
}

// A technician's candidates before its answer are held, up to a bound.
TEST_F(PeerSessionTest, CandidatesBeforeTheAnswerAreBounded) {
  StartRealAgent();
  auto started = peerSession::Start(*agent, "v1", "Ann", "");
  ASSERT_TRUE(started) << started.error().Message();
  std::shared_ptr<peerSession> session = std::move(*started);
  const std::string cand =
      R"({"candidate":"candidate:1 1 udp 1 10.0.0.1 5000 typ host","sdpMLineIndex":0,"sdpMid":"0","usernameFragment":null})";
  for (size_t i = 0; i < MaxHeldCandidates; i++)
    ASSERT_TRUE(session->AddCandidate(cand));
  for (const auto& l : Logs())
    EXPECT_EQ(l.find("too many ice candidates"), std::string::npos) << l;
  for (int i = 0; i < 50; i++)
    EXPECT_TRUE(session->AddCandidate(cand));
  EXPECT_EQ(WaitLog("too many ice candidates"),
            "agent: too many ice candidates before the answer, dropped");
  size_t said = 0;
  for (const auto& l : Logs())
    said += l.find("too many ice candidates") != std::string::npos;
  EXPECT_EQ(said, 1u);
  session->Close();
  session.reset();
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
  agent->Approve(agent->State().RequestID);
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

TEST_F(PeerSessionTest, CandidatesBeforeTheAnswerAreHeldAndReplayed) {
  StartRealAgent();
  ScriptedViewer sv;
  auto ws = WebSocketClient::Dial(server->URL());
  ASSERT_TRUE(ws);
  sv.ws = std::move(*ws);
  ASSERT_TRUE(sv.ws->Send({.Type = "connect", .ID = "123456789", .Name = "Script"}));
  ASSERT_EQ(sv.ws->Read()->Type, "ok");
  ASSERT_TRUE(WaitPhase(PhaseConsent));
  agent->Approve(agent->State().RequestID);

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
  agent->Approve(agent->State().RequestID);
  // The technician never answers; the card stays up until the time-out.
  ASSERT_TRUE(clock.WaitForSleeperAt(PeerConnectTimeout));
  EXPECT_EQ(agent->State().Phase, PhaseConsent);
  clock.Advance(PeerConnectTimeout);
  ASSERT_TRUE(WaitPhase(PhaseReady));
  ASSERT_TRUE(Eventually([&] { return !Records("session.ended").empty(); }));
  EXPECT_EQ(Records("session.ended")[0]["detail"], "failed");
  EXPECT_EQ(Records("session.ended")[0]["actor"], "Silent");
}

// A real TURN server (coturn) on loopback, running the configuration the
// project ships (deploy/coturn/turnserver.conf) with the test's shared secret
// in place of the placeholder. Only what a loopback test needs is overridden
// on the command line: the addresses and port, no TLS (the certificate is
// the admin's), and loopback peers let through the shipped denied ranges.
class Coturn {
 public:
  static base::Result<std::unique_ptr<Coturn>> Start(const std::string& secret,
                                                     const std::filesystem::path& dir) {
    if (access("/usr/bin/turnserver", X_OK) != 0) return base::Fail("no /usr/bin/turnserver");
    const std::string shipped = BRENVO_DEPLOY_DIR "/coturn/turnserver.conf";
    std::ifstream in(shipped);
    if (!in) return base::Fail("cannot read " + shipped);
    std::string conf, line;
    bool placed = false;
    while (std::getline(in, line)) {
      if (line.starts_with("static-auth-secret=REPLACE-")) {
        line = "static-auth-secret=" + secret;
        placed = true;
      }
      conf += line + "\n";
    }
    if (!placed) return base::Fail(shipped + " has no static-auth-secret placeholder");
    const std::string confPath = (dir / "turnserver.conf").string();
    const std::string pidPath = (dir / "turnserver.pid").string();
    std::ofstream(confPath) << conf;

    uint16_t port = freePort();
    pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      std::string portArg = "--listening-port=" + std::to_string(port);
      std::string pidArg = "--pidfile=" + pidPath;
      execl("/usr/bin/turnserver", "turnserver", "-c", confPath.c_str(), "--no-tls", "--no-dtls",
            "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1", portArg.c_str(),
            "--allow-loopback-peers", "--allowed-peer-ip=127.0.0.1", pidArg.c_str(), nullptr);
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
    if (!ready) return base::Fail("coturn did not start with " + confPath);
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
  auto turn = Coturn::Start(secret, home);
  ASSERT_TRUE(turn) << turn.error().Message();
  // A service that hands out TURN credentials from the secret file, as the
  // shipped unit runs it, and asks for relayed candidates only.
  const std::string secretFile = (home / "turn-secret").string();
  std::ofstream(secretFile) << secret << "\n";
  std::string url = "turn:127.0.0.1:" + std::to_string((*turn)->Port()) + "?transport=udp";
  auto s =
      SignalServerProcess::Start({"--turn", url, "--turn-secret-file", secretFile, "--relay-only"});
  ASSERT_TRUE(s) << s.error().Message();
  server = std::move(*s);

  StartRealAgent();
  ViewerPhases* vp;
  auto v = Dial("Relay", vp);
  ASSERT_TRUE(WaitPhase(PhaseConsent));
  agent->Approve(agent->State().RequestID);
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
    agent->Approve(agent->State().RequestID);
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
