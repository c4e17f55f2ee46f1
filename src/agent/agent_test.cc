#include "agent/agent.h"

#include "agent/agent_test_fixture.h"
#include "base/strings.h"
#include "signalling/websocket.h"

namespace agent::testing {
namespace {

using signalling::testserver::TestServer;
using signalling::testserver::UnusedPort;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(AgentStateTest, ConsentSecondsLeft) {
  base::Time now = base::Time(std::chrono::seconds(1709294400));
  struct Case {
    Phase phase;
    base::Time::duration left;
    int want;
  } cases[] = {
      {PhaseConsent, 60s, 60},  {PhaseConsent, 59500ms, 60}, {PhaseConsent, 59499ms, 59},
      {PhaseConsent, 500ms, 1}, {PhaseConsent, 499ms, 0},    {PhaseConsent, 0s, 0},
      {PhaseConsent, -5s, 0},   {PhaseReady, 60s, 0},        {PhaseLive, 60s, 0},
  };
  for (const auto& c : cases) {
    State s;
    s.Phase = c.phase;
    s.ConsentDeadline = now + c.left;
    EXPECT_EQ(s.ConsentSecondsLeft(now), c.want) << c.phase << " " << c.left.count();
  }
  State none;
  none.Phase = PhaseConsent;  // no deadline: long past
  EXPECT_EQ(none.ConsentSecondsLeft(), 0);
}

TEST(AgentStateTest, ViewerLabel) {
  State s;
  EXPECT_EQ(s.ViewerLabel(), "Your technician");
  s.ViewerName = "Ann <IT>";
  EXPECT_EQ(s.ViewerLabel(), "Ann <IT>");
}

TEST(AgentNewTest, AppliesDefaults) {
  base::ManualClock clock;
  auto a = Agent::New({.Clock = &clock});
  const Config& c = a->Config();
  EXPECT_EQ(c.ServerURL, "ws://127.0.0.1:8443/ws");
  EXPECT_THAT(c.SessionID, ::testing::MatchesRegex("[0-9]{9}"));
  EXPECT_THAT(c.Password, ::testing::MatchesRegex("[0-9]{6}"));
  EXPECT_EQ(c.FPS, 15);
  EXPECT_EQ(c.Quality, 70);
  EXPECT_EQ(c.TileSize, 64);
  EXPECT_EQ(c.ConsentTimeout, 60s);

  State s = a->State();
  EXPECT_EQ(s.Phase, PhaseConnecting);
  EXPECT_EQ(s.Detail, "Contacting the support server");
  EXPECT_EQ(s.SessionID, c.SessionID);
  EXPECT_EQ(s.Password, c.Password);
  EXPECT_EQ(s.Since, clock.Now());

  // With consent the password stays empty; given values stay as they are.
  auto b = Agent::New({.ServerURL = "wss://x/ws",
                       .SessionID = "987654321",
                       .FPS = -1,
                       .Quality = 55,
                       .TileSize = 32,
                       .RequireConsent = true,
                       .ConsentTimeout = 5s,
                       .Clock = &clock});
  EXPECT_EQ(b->Config().Password, "");
  EXPECT_EQ(b->Config().SessionID, "987654321");
  EXPECT_EQ(b->Config().FPS, 15);
  EXPECT_EQ(b->Config().Quality, 55);
  EXPECT_EQ(b->Config().TileSize, 32);
  EXPECT_EQ(b->Config().ConsentTimeout, 5s);
}

// Where the callbacks went, in the order they ran.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<State> states;

  void Add(const State& s) {
    std::lock_guard lock(mu);
    states.push_back(s);
    cv.notify_all();
  }
  bool WaitCount(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return states.size() >= n; });
  }
  std::vector<State> All() {
    std::lock_guard lock(mu);
    return states;
  }
};

TEST_F(AgentFixture, OnStateDeliversTheCurrentStateThenEveryChange) {
  auto a = Agent::New(Cfg("ws://127.0.0.1:1/ws"));
  Seen first, second;
  a->OnState([&](const State& s) { first.Add(s); });
  ASSERT_TRUE(first.WaitCount(1));
  EXPECT_EQ(first.All()[0].Phase, PhaseConnecting);
  a->Disconnect();  // no session: back to what the (never dialled) connection is
  ASSERT_TRUE(first.WaitCount(2));
  EXPECT_EQ(first.All()[1].Phase, PhaseConnecting);
  EXPECT_EQ(first.All()[1].Detail, "Contacting the support server");

  // A cleared callback gets nothing more. The second callback's second call
  // comes after the first Disconnect's change in the agent's order, so by
  // then any call of the cleared one would have run.
  a->OnState(nullptr);
  a->Disconnect();
  a->OnState([&](const State& s) { second.Add(s); });
  a->Disconnect();
  ASSERT_TRUE(second.WaitCount(2));
  EXPECT_EQ(second.All()[0].Phase, PhaseConnecting);
  EXPECT_EQ(first.All().size(), 2u);
}

TEST_F(AgentFixture, CannotOpenAuditLogRunsWithoutOne) {
  std::ofstream(auditPath) << "a file, not a folder";
  Config c = Cfg("ws://127.0.0.1:1/ws");
  c.AuditPath = (auditPath / "audit.jsonl").string();
  auto a = Agent::New(c);
  EXPECT_THAT(WaitLog("agent: cannot open audit log"),
              HasSubstr("agent: cannot open audit log " + c.AuditPath + ": mkdir "));
}

TEST_F(AgentFixture, RegisterCarriesThePasswordOnlyWhenThereIsOne) {
  struct Case {
    bool consent;
    std::string password;
    std::string wantPass;  // "digits" for six random digits
    std::string key;       // the registration key; sent only when set
  } cases[] = {
      {true, "", "", ""},
      {false, "", "digits", ""},
      {true, "s3cret", "s3cret", "k3y-_AZ"},
  };
  auto server = TestServer::Start();
  for (const auto& c : cases) {
    Config cfg = Cfg(server->URL());
    cfg.RequireConsent = c.consent;
    cfg.Password = c.password;
    cfg.RegistrationKey = c.key;
    StartAgent(cfg);
    auto conn = server->Accept();
    ASSERT_TRUE(conn);
    auto raw = conn->Next();
    ASSERT_TRUE(raw);
    auto reg = protocol::DecodeSignal(*raw);
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->Type, "register");
    EXPECT_EQ(reg->Role, "agent");
    EXPECT_EQ(reg->ID, "123456789");
    if (c.wantPass.empty()) {
      EXPECT_THAT(*raw, ::testing::Not(HasSubstr("pass")));
    } else if (c.wantPass == "digits") {
      EXPECT_THAT(reg->Pass, ::testing::MatchesRegex("[0-9]{6}"));
      EXPECT_EQ(reg->Pass, agent->State().Password);
    } else {
      EXPECT_EQ(reg->Pass, c.wantPass);
    }
    if (c.key.empty()) {
      EXPECT_THAT(*raw, ::testing::Not(HasSubstr("key")));
    } else {
      EXPECT_EQ(reg->Key, c.key);
    }
    Send(*conn, {.Type = "ok"});
    EXPECT_TRUE(WaitPhase(PhaseReady));
    EXPECT_EQ(States().back().Detail, "Waiting for your technician");
    StopAgent();
  }
}

TEST_F(AgentFixture, PasswordIsNotSentOverPlainTextToAnotherHost) {
  // An address that is not this machine; the agent must refuse before dialling.
  Config c = Cfg("ws://192.0.2.1:1/ws");
  c.Password = "s3cret";
  StartAgent(c);
  EXPECT_EQ(WaitLog("agent: connect to"),
            "agent: connect to ws://192.0.2.1:1/ws: refusing to send the session password over an "
            "unencrypted connection (retry in 1s)");
  // Shown as a refusal in the user's words, kept through the retries.
  for (size_t i = 0; i < 3; i++) {
    EXPECT_THAT(WaitLog("(retry in", i), HasSubstr("refusing to send the session password"));
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(clock.Sleepers().at(0));
  }
  EXPECT_THAT(WaitLog("(retry in 8s)"), HasSubstr("refusing to send the session password"));
  ASSERT_TRUE(WaitPhase(PhaseError));
  auto states = States();
  ASSERT_GE(states.size(), 2u);
  for (size_t i = 1; i < states.size(); i++) {
    EXPECT_EQ(states[i].Phase, PhaseError) << i;
    EXPECT_TRUE(states[i].Refused) << i;
    EXPECT_EQ(states[i].Detail, DetailInsecureServer) << i;
  }
}

// An "error" before the "ok" is the service refusing the registration: the
// user reads why, and the retries in the background do not turn it into
// "Reconnecting" until an "ok" comes.
TEST_F(AgentFixture, RefusedRegistrationIsShownUntilAnOk) {
  struct Case {
    std::string msg;
    std::string wantDetail;
  } cases[] = {
      {"That number is in use by another computer with a different password.",
       std::string(DetailNumberTaken)},
      {"That number belongs to another computer.", std::string(DetailNumberTaken)},
      {"The registration key is malformed.",
       std::string(DetailRefusedPrefix) + "The registration key is malformed."},
      {"Something\nelse \xe2\x80\xae went wrong.",
       std::string(DetailRefusedPrefix) + "Something else went wrong."},
  };
  auto server = TestServer::Start();
  StartAgent(Cfg(server->URL()));
  for (const auto& c : cases) {
    auto conn = server->Accept();
    ASSERT_TRUE(conn);
    EXPECT_EQ(NextSignal(*conn).Type, "register");
    Send(*conn, {.Type = "error", .Msg = c.msg});
    conn->Drop();
    EXPECT_EQ(WaitLog("agent: registration refused: "),
              "agent: registration refused: " + base::Quote(base::CleanName(c.msg, 200)));
    ASSERT_TRUE(Eventually([&] {
      auto all = States();
      return !all.empty() && all.back().Detail == c.wantDetail;
    }));
    const size_t before = States().size() - 1;
    // Waits for the back-off after the nth closed connection, and ends it.
    auto nextTry = [&](size_t n) {
      EXPECT_NE(WaitLog("(retry in ", n), "");
      ASSERT_TRUE(clock.WaitForSleepers(1));
      clock.Advance(clock.Sleepers().at(0));
    };
    // Two retries, each dialled and refused again.
    for (size_t i = 0; i < 2; i++) {
      nextTry(i);
      auto again = server->Accept();
      ASSERT_TRUE(again);
      EXPECT_EQ(NextSignal(*again).Type, "register");
      Send(*again, {.Type = "error", .Msg = c.msg});
      again->Drop();
      EXPECT_NE(WaitLog("agent: registration refused: ", i + 1), "");
    }
    nextTry(2);
    auto states = States();
    for (size_t i = before; i < states.size(); i++) {
      EXPECT_EQ(states[i].Phase, PhaseError) << i;
      EXPECT_TRUE(states[i].Refused) << i;
      EXPECT_EQ(states[i].Detail, c.wantDetail) << i;
    }
    // An "ok" clears it.
    auto ok = Register(*server);
    ASSERT_TRUE(ok);
    EXPECT_FALSE(States().back().Refused);
    EXPECT_EQ(States().back().Detail, DetailReady);
    ok->Drop();
    ASSERT_TRUE(WaitPhase(PhaseError));
    EXPECT_EQ(States().back().Detail, DetailError);
    nextTry(3);
    // The logs of the refusals counted above are of this case only.
    std::lock_guard lock(mu);
    logs.clear();
  }
}

TEST_F(AgentFixture, RetriesRefusedConnectionsWithAGrowingDelay) {
  std::string url = fmt::format("ws://127.0.0.1:{}/ws", UnusedPort());
  StartAgent(Cfg(url));
  const char* ladder[] = {"1s", "2s", "4s", "8s", "16s", "30s", "30s", "30s"};
  for (size_t i = 0; i < std::size(ladder); i++) {
    std::string line = WaitLog("(retry in", i);
    EXPECT_THAT(line, ::testing::MatchesRegex("agent: connect to " + url +
                                              ": dial tcp 127.0.0.1:[0-9]+: connection refused "
                                              "\\(retry in " +
                                              ladder[i] + "\\)"));
    ASSERT_TRUE(WaitPhase(PhaseError));
    EXPECT_EQ(States().back().Detail, "Reconnecting\u2026");
    ASSERT_TRUE(clock.WaitForSleepers(1));
    auto d = clock.Sleepers().at(0);
    clock.Advance(d);
  }
}

TEST_F(AgentFixture, DelayKeepsGrowingAfterAHealthyConnection) {
  auto server = TestServer::Start();
  StartAgent(Cfg(server->URL()));
  for (const char* want : {"1s", "2s", "4s"}) {
    auto conn = Register(*server);
    ASSERT_TRUE(conn);
    clock.Advance(1h);  // a long, healthy registration (keep-alives go out meanwhile)
    conn->Drop();
    EXPECT_THAT(WaitLog(std::string("(retry in ") + want + ")"),
                ::testing::StartsWith("agent: signalling closed: "));
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(clock.Sleepers().at(0));
  }
}

TEST_F(AgentFixture, StopDuringTheBackOffWaitReturnsAtOnce) {
  auto server = TestServer::Start();
  StartAgent(Cfg(server->URL()));
  auto conn = Register(*server);
  ASSERT_TRUE(conn);
  conn->Drop();
  ASSERT_TRUE(WaitPhase(PhaseError));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  size_t before = States().size();

  agent->Stop();
  runner.join();                        // returns without the clock moving
  EXPECT_EQ(States().size(), before);   // no further phase change
  EXPECT_EQ(server->Connections(), 1);  // no further attempt
}

TEST_F(AgentFixture, StopWhileConnectedClosesTheConnection) {
  auto server = TestServer::Start();
  StartAgent(Cfg(server->URL()));
  auto conn = Register(*server);
  ASSERT_TRUE(conn);
  size_t before = States().size();

  agent->Stop();
  runner.join();
  EXPECT_TRUE(conn->WaitClosed());
  EXPECT_EQ(States().size(), before);  // no PhaseError
  for (const auto& l : Logs())
    EXPECT_THAT(l, ::testing::Not(HasSubstr("retry")));
}

TEST_F(AgentFixture, StopDuringAHangingDialReturnsAtOnce) {
  TestServer::Options silent;
  silent.Mode = TestServer::BehaviourSilent;
  auto server = TestServer::Start(silent);
  StartAgent(Cfg(server->URL()));
  ASSERT_TRUE(Eventually([&] { return server->Connections() >= 1; }));
  agent->Stop();
  runner.join();  // would take the 20 s handshake time-out otherwise
  EXPECT_NE(States().back().Phase, PhaseError);
}

TEST_F(AgentFixture, UndecodableMessagesEndTheConnection) {
  struct Case {
    std::string message;
    bool binary;
  } cases[] = {
      {"not json", false},      {"[1,2]", false},
      {R"({"type":5})", false}, {R"({"type":"ok","cand":"x"})", false},
      {"\xff\xfe", true},       {std::string(signalling::MaxMessageBytes + 1, ' '), false},
  };
  auto server = TestServer::Start();
  StartAgent(Cfg(server->URL()));
  int n = 0;
  for (const auto& c : cases) {
    auto conn = Register(*server);
    ASSERT_TRUE(conn);
    conn->Send(c.message, c.binary);
    EXPECT_THAT(WaitLog("agent: signalling closed: ", n++), HasSubstr("(retry in"))
        << c.message.substr(0, 40);
    EXPECT_TRUE(WaitPhase(PhaseError));
    EXPECT_TRUE(conn->WaitClosed());
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(clock.Sleepers().at(0));
  }
}

TEST_F(AgentFixture, ServerErrorsAreOnlyLogged) {
  auto server = TestServer::Start();
  StartAgent(Cfg(server->URL()));
  auto conn = Register(*server);
  ASSERT_TRUE(conn);
  // After the "ok", an error is the service's news, not a refusal.
  Send(*conn, {.Type = "error", .Msg = "number <busy>"});
  Send(*conn, {.Type = "mystery"});
  Send(*conn, {.Type = "offer", .SDP = "ignored"});
  EXPECT_EQ(WaitLog("server error"), "agent: server error: number <busy>");
  // Still connected: a later signal is still handled.
  Send(*conn, {.Type = "peer", .Name = "Ann", .From = "v1"});
  EXPECT_EQ(NextSignal(*conn).Type, "awaiting");
  EXPECT_EQ(server->Connections(), 1);
}

TEST_F(AgentFixture, KeepAlivePingsEveryTwentyFiveSeconds) {
  auto server = TestServer::Start();
  StartAgent(Cfg(server->URL()));
  auto conn = Register(*server);
  ASSERT_TRUE(conn);
  for (int i = 1; i <= 3; i++) {
    ASSERT_TRUE(clock.WaitForSleeperAt(25s));
    EXPECT_EQ(conn->Pings(), i - 1);
    clock.Advance(25s);
    ASSERT_TRUE(conn->WaitPings(i));
    EXPECT_EQ(conn->Pings(), i);
  }
}

TEST_F(AgentFixture, PeerWithoutConsentStartsASessionAtOnce) {
  auto server = TestServer::Start();
  Config c = Cfg(server->URL());
  c.RequireConsent = false;
  StartAgent(c);
  std::string ice = R"({"iceServers":[{"urls":["stun:stun.example:3478"]}]})";
  auto conn = Register(*server, ice);
  ASSERT_TRUE(conn);
  // An "ok" without ice (or with a null one) keeps the settings of the earlier one.
  Send(*conn, {.Type = "ok"});
  conn->Send(R"({"type":"ok","ice":null})");

  Send(*conn, {.Type = "peer", .Name = "Ann", .From = "v1"});
  auto offer = NextSignal(*conn);
  EXPECT_EQ(offer.Type, "offer");
  EXPECT_EQ(offer.To, "v1");
  EXPECT_EQ(offer.SDP, "v=0 offer for v1");
  ASSERT_EQ(builder.Calls().size(), 1u);
  EXPECT_EQ(builder.Calls()[0].Viewer, "v1");
  EXPECT_EQ(builder.Calls()[0].ICE, ice);
  State s = agent->State();
  EXPECT_EQ(s.ViewerID, "v1");
  EXPECT_EQ(s.ViewerName, "Ann");

  // Answer and candidates go to the current session; an "ice" without cand is ignored.
  std::string cand =
      R"({"candidate":"candidate:1 1 udp 1 10.0.0.1 5000 typ host","sdpMLineIndex":0,"sdpMid":"0","usernameFragment":null})";
  conn->Send(R"({"type":"ice","from":"v1","cand":)" + cand + "}");
  Send(*conn, {.Type = "ice", .From = "v1"});
  Send(*conn, {.Type = "answer", .From = "v1", .SDP = "v=0 answer"});
  // A second technician replaces the first session.
  Send(*conn, {.Type = "peer", .Name = "Bob", .From = "v2"});
  EXPECT_EQ(NextSignal(*conn).To, "v2");
  auto sessions = builder.Sessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_THAT(
      sessions[0]->Candidates(),
      ElementsAre(protocol::DecodeSignal(R"({"type":"ice","cand":)" + cand + "}")->Candidate));
  EXPECT_THAT(sessions[0]->Answers(), ElementsAre("v=0 answer"));
  EXPECT_EQ(sessions[0]->closes, 1);
  EXPECT_EQ(sessions[1]->closes, 0);

  // Failures of the session's operations are logged, nothing more.
  sessions[1]->FailAnswer = true;
  Send(*conn, {.Type = "answer", .From = "v2", .SDP = "bad"});
  EXPECT_EQ(WaitLog("agent: set remote"), "agent: set remote description: bad answer");

  // Disconnect closes the session and returns to ready.
  size_t beforeDisconnect = States().size();
  agent->Disconnect();
  ASSERT_TRUE(WaitStates(beforeDisconnect + 1));
  EXPECT_EQ(sessions[1]->closes, 1);
  EXPECT_EQ(States().back().Phase, PhaseReady);

  // A failed start is logged and returns to ready.
  builder.FailWith("new peer connection: no luck");
  size_t before = States().size();
  Send(*conn, {.Type = "peer", .Name = "Cy", .From = "v3"});
  EXPECT_EQ(WaitLog("agent: start session"), "agent: start session: new peer connection: no luck");
  ASSERT_TRUE(WaitStates(before + 1));
  EXPECT_EQ(States().back().Phase, PhaseReady);
  EXPECT_EQ(States().back().ViewerID, "");
}

// Only the session's own technician steers it: another address's "answer"
// and "ice" are dropped (the service may not filter them).
TEST_F(AgentFixture, AnswerAndIceFromAnotherTechnicianAreIgnored) {
  auto server = TestServer::Start();
  Config c = Cfg(server->URL());
  c.RequireConsent = false;
  StartAgent(c);
  auto conn = Register(*server);
  ASSERT_TRUE(conn);
  Send(*conn, {.Type = "peer", .Name = "Ann", .From = "v1"});
  EXPECT_EQ(NextSignal(*conn).Type, "offer");
  std::string cand =
      R"({"candidate":"candidate:1 1 udp 1 10.0.0.1 5000 typ host","sdpMLineIndex":0,"sdpMid":"0","usernameFragment":null})";
  Send(*conn, {.Type = "answer", .From = "v2", .SDP = "v=0 forged"});
  conn->Send(R"({"type":"ice","from":"v2","cand":)" + cand + "}");
  conn->Send(R"({"type":"ice","cand":)" + cand + "}");  // no sender at all
  Send(*conn, {.Type = "answer", .From = "v1", .SDP = "v=0 answer"});
  conn->Send(R"({"type":"ice","from":"v1","cand":)" + cand + "}");
  auto session = builder.Sessions().at(0);
  ASSERT_TRUE(session->WaitCandidates(1));
  EXPECT_THAT(session->Answers(), ElementsAre("v=0 answer"));
  EXPECT_EQ(session->Candidates().size(), 1u);
  // Said once per session, not once per message.
  EXPECT_EQ(WaitLog("agent: ignored"),
            "agent: ignored answer from \"v2\": not this session's technician");
  size_t said = 0;
  for (const auto& l : Logs())
    said += l.find("agent: ignored") != std::string::npos;
  EXPECT_EQ(said, 1u);
}

// Each "peer" may bring relay credentials of its own; "ok" and "peer"
// without any (or with null) leave the last ones.
TEST_F(AgentFixture, PeerCarriesItsOwnIceSettings) {
  auto server = TestServer::Start();
  Config c = Cfg(server->URL());
  c.RequireConsent = false;
  StartAgent(c);
  std::string fromOK = R"({"iceServers":[{"urls":["stun:stun.example:3478"]}]})";
  std::string fromPeer =
      R"({"iceServers":[{"urls":["turn:turn.example:3478"],"username":"1700000000:x","credential":"c"}]})";
  auto conn = Register(*server, fromOK);
  ASSERT_TRUE(conn);
  Send(*conn, {.Type = "peer", .Name = "Ann", .From = "v1"});
  EXPECT_EQ(NextSignal(*conn).Type, "offer");
  Send(*conn, {.Type = "peer", .Name = "Bob", .From = "v2", .ICE = fromPeer});
  EXPECT_EQ(NextSignal(*conn).Type, "offer");
  conn->Send(R"({"type":"peer","name":"Cy","from":"v3","ice":null})");
  EXPECT_EQ(NextSignal(*conn).Type, "offer");
  auto calls = builder.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].ICE, fromOK);
  EXPECT_EQ(calls[1].ICE, fromPeer);
  EXPECT_EQ(calls[2].ICE, fromPeer);
}

TEST_F(AgentFixture, AnswerAndIceWithoutASessionAreIgnoredSilently) {
  auto server = TestServer::Start();
  StartAgent(Cfg(server->URL()));
  auto conn = Register(*server);
  ASSERT_TRUE(conn);
  size_t logsBefore = Logs().size();
  conn->Send(R"({"type":"ice","from":"v1","cand":{"candidate":"candidate:1"}})");
  Send(*conn, {.Type = "answer", .From = "v1", .SDP = "v=0"});
  Send(*conn, {.Type = "peer", .Name = "Ann", .From = "v1"});  // something to wait for
  EXPECT_EQ(NextSignal(*conn).Type, "awaiting");
  EXPECT_EQ(Logs().size(), logsBefore);
  EXPECT_TRUE(builder.Sessions().empty());
}

TEST_F(AgentFixture, StopClosesTheSession) {
  auto server = TestServer::Start();
  Config c = Cfg(server->URL());
  c.RequireConsent = false;
  StartAgent(c);
  auto conn = Register(*server);
  ASSERT_TRUE(conn);
  Send(*conn, {.Type = "peer", .Name = "Ann", .From = "v1"});
  EXPECT_EQ(NextSignal(*conn).Type, "offer");
  // The session outlives a lost signalling connection.
  conn->Drop();
  ASSERT_TRUE(WaitPhase(PhaseError));
  EXPECT_EQ(builder.Sessions().at(0)->closes, 0);
  agent->Stop();
  runner.join();  // Run returns once the session is closed
  EXPECT_EQ(builder.Sessions().at(0)->closes, 1);
}

// Stop's promise: once it has returned, no callback starts, whether it was
// called from inside a callback or from several threads at once while
// callbacks kept coming.
TEST_F(AgentFixture, NoCallbackRunsOnceStopHasReturned) {
  for (bool fromCallback : {true, false}) {
    SCOPED_TRACE(fromCallback ? "from inside a callback" : "from several threads");
    {
      std::lock_guard lock(mu);
      states.clear();
    }
    auto server = TestServer::Start();
    StartAgent(Cfg(server->URL()));
    auto conn = Register(*server);
    ASSERT_TRUE(conn);

    std::atomic<bool> stopped{false};
    std::atomic<int> calls{0}, late{0};
    std::mutex callsMu;
    std::condition_variable callsCv;
    agent->OnState([&](const State&) {
      if (stopped) late++;
      int n = ++calls;
      {
        std::lock_guard lock(callsMu);
        callsCv.notify_all();
      }
      if (fromCallback && n == 5) {
        agent->Stop();
        stopped = true;
      }
    });
    // Every request changes the phase, so callbacks keep coming.
    for (int i = 0; i < 200; i++)
      Send(*conn, {.Type = "peer", .Name = "Ann", .From = "v" + std::to_string(i)});
    {
      std::unique_lock lock(callsMu);
      ASSERT_TRUE(callsCv.wait_for(lock, 10s, [&] { return calls >= 5; }));
    }
    if (!fromCallback) {
      std::vector<std::thread> stoppers;
      for (int i = 0; i < 4; i++) {
        stoppers.emplace_back([&] {
          agent->Stop();
          stopped = true;
        });
      }
      for (auto& t : stoppers)
        t.join();
    }
    runner.join();
    ASSERT_TRUE(stopped);
    agent.reset();  // runs whatever was still queued
    EXPECT_EQ(late, 0);
  }
}

// A session whose offer is enormous, so that writing it blocks once the
// service stops reading.
PeerBuilder HugeOffers(std::vector<std::shared_ptr<FakeSession>>& sessions, std::mutex& mu,
                       std::condition_variable& cv) {
  return [&](const std::string& viewer, const std::string&) -> base::Result<PeerOffer> {
    auto s = std::make_shared<FakeSession>(viewer);
    std::lock_guard lock(mu);
    sessions.push_back(s);
    cv.notify_all();
    return PeerOffer{s, "v=0 " + std::string(16 << 20, 'x')};
  };
}

// The calls the UI makes return while the signalling service reads nothing:
// a write stuck on a full socket holds up none of them. A stuck write ends
// only at its deadline (or when the connection closes), so each call that
// waited for it would return only after the write had failed and been logged.
TEST_F(AgentFixture, UICallsReturnWhileTheServiceIsNotReading) {
  auto server = TestServer::Start();
  std::vector<std::shared_ptr<FakeSession>> sessions;
  std::mutex sessionsMu;
  std::condition_variable sessionsCv;
  Config c = Cfg(server->URL());
  c.BuildPeer = HugeOffers(sessions, sessionsMu, sessionsCv);
  StartAgent(c);
  auto conn = Register(*server);
  ASSERT_TRUE(conn);
  Send(*conn, {.Type = "peer", .Name = "Ann", .From = "v1"});
  EXPECT_EQ(NextSignal(*conn).Type, "awaiting");
  conn->StopReading();

  // The first offer fills the socket and its write waits.
  agent->Approve(agent->State().RequestID);
  {
    std::unique_lock lock(sessionsMu);
    ASSERT_TRUE(sessionsCv.wait_for(lock, 120s, [&] { return sessions.size() == 1; }));
  }
  // The agent still reads and decides: a second request is shown. The limits
  // are generous: encoding a 16 MiB offer is slow under the sanitizers.
  Send(*conn, {.Type = "peer", .Name = "Bob", .From = "v2"});
  ASSERT_TRUE(Eventually(
      [&] {
        State s = agent->State();
        return s.Phase == PhaseConsent && s.ViewerName == "Bob";
      },
      120s));

  agent->Approve(agent->State().RequestID);
  agent->Decline(agent->State().RequestID);
  auto st = agent->SendClipboard("text");  // the fake session has no clipboard
  EXPECT_FALSE(st);
  agent->Disconnect();
  agent->Stop();
  // All of them returned while the first write was still stuck.
  for (const auto& l : Logs())
    EXPECT_THAT(l, ::testing::Not(HasSubstr("agent: signalling write")));
  runner.join();
  // The write was stuck until Stop closed the connection under it.
  EXPECT_NE(WaitLog("agent: signalling write"), "");
}

}  // namespace
}  // namespace agent::testing
