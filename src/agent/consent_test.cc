/*
 * Plays both the technician and the local user against a running agent. Signals go in through a
 * test server's connection, Approve and Decline are called directly, and the time-out is fired by
 * advancing the fixture's clock. The outcome is read from the signals sent back, the agent's
 * state, its log and its audit records. Answers are only posted to the agent's sequence, so a test
 * waits for a signal, a log line or a phase before it reads what they changed.
 */
#include <fmt/format.h>

#include "agent/agent_test_fixture.h"
#include "base/strings.h"

namespace agent::testing {
namespace {

using signalling::testserver::TestServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class ConsentTest : public AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    server = TestServer::Start();
    StartAgent(Cfg(server->URL()));
    conn = Register(*server);
    ASSERT_TRUE(conn);
  }
  // The agent stops while its server still exists; losing the connection first would send it into
  // its error phase and back-off.
  void TearDown() override {
    StopAgent();
    conn.reset();
    server.reset();
    AgentFixture::TearDown();
  }

  // A technician asks; returns once the agent has answered "awaiting" and
  // its time-out is running.
  void Ask(const std::string& viewer, const std::string& name) {
    Send(*conn, {.Type = "peer", .Name = name, .From = viewer});
    auto awaiting = NextSignal(*conn);
    EXPECT_EQ(awaiting.Type, "awaiting");
    EXPECT_EQ(awaiting.To, viewer);
    // The agent sends "awaiting" before it changes the phase, so the signal alone does not show
    // that the phase is set.
    EXPECT_TRUE(WaitPhase(PhaseConsent));
    EXPECT_TRUE(clock.WaitForSleeperAt(agent->Config().ConsentTimeout));  // its time-out runs
  }

  // Nothing more reaches the server: a probe signal's answer comes next.
  void ExpectNoFurtherSignal() {
    // Signals arrive in order, so a stray answer to an earlier request would be read here in place
    // of the probe's. The probe is a real request: it stays pending and adds a "consent.requested"
    // record, which callers must count.
    Send(*conn, {.Type = "peer", .Name = "probe", .From = "probe"});
    auto next = NextSignal(*conn);
    EXPECT_EQ(next.Type, "awaiting");
    EXPECT_EQ(next.To, "probe");
    EXPECT_TRUE(WaitPhase(PhaseConsent));
  }

  std::unique_ptr<TestServer> server;
  // The server's end of the agent's link; a test that drops it puts the next registration here.
  std::shared_ptr<TestServer::Conn> conn;
};

TEST_F(ConsentTest, RequestShowsTheTechnicianAndTheCountdown) {
  Ask("v1", "Ann");
  State s = agent->State();
  EXPECT_EQ(s.Phase, PhaseConsent);
  EXPECT_EQ(s.Detail, "Waiting for you to allow this connection");
  EXPECT_EQ(s.ViewerID, "v1");
  EXPECT_EQ(s.ViewerName, "Ann");
  // The clock stands still since the request, so the deadline is exactly the full time-out away.
  EXPECT_EQ(s.ConsentDeadline, clock.Now() + 60s);
  EXPECT_EQ(s.ConsentSecondsLeft(clock.Now()), 60);
  // No session may be built before the user allows it.
  EXPECT_TRUE(builder.Calls().empty());

  auto records = AuditRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["kind"], "consent.requested");
  EXPECT_EQ(records[0]["session"], "123456789");
  EXPECT_EQ(records[0]["actor"], "Ann");
  EXPECT_EQ(records[0]["peer"], "v1");
  // A request has no detail, and the key is then left out of the record.
  EXPECT_FALSE(records[0].contains("detail"));
}

TEST_F(ConsentTest, ApproveStartsTheSession) {
  std::string ice = R"({"iceServers":[]})";
  // Sent ahead of the request on the same connection, so the agent holds these ICE servers by the
  // time approve hands them to startPeer.
  Send(*conn, {.Type = "ok", .ICE = ice});
  Ask("v1", "Ann");
  agent->Approve(agent->State().RequestID);
  EXPECT_EQ(WaitLog("approved"), "agent: session with \"Ann\" approved by the user");
  auto offer = NextSignal(*conn);
  EXPECT_EQ(offer.Type, "offer");
  EXPECT_EQ(offer.To, "v1");
  ASSERT_EQ(builder.Calls().size(), 1u);
  EXPECT_EQ(builder.Calls()[0].Viewer, "v1");
  EXPECT_EQ(builder.Calls()[0].ICE, ice);
  EXPECT_THAT(AuditKinds(), ElementsAre("consent.requested", "consent.granted"));
  // The phase waits for the connection to come up; the time-out no longer runs.
  State s = agent->State();
  EXPECT_EQ(s.Phase, PhaseConsent);
  EXPECT_EQ(s.ViewerName, "Ann");
  // Twice the time-out: had takePending left the timer running, a "consent.timed_out" record could
  // follow.
  clock.Advance(2min);
  EXPECT_THAT(AuditKinds(), ElementsAre("consent.requested", "consent.granted"));
}

// When startPeer fails, approve logs the error and calls showLink, which brings the agent back to
// ready with no viewer. The grant is audited before the start is tried, so that record stays.
TEST_F(ConsentTest, ApproveWhenTheSessionCannotStart) {
  builder.FailWith("create offer: nope");
  Ask("v1", "Ann");
  agent->Approve(agent->State().RequestID);
  EXPECT_EQ(WaitLog("start session after approval"),
            "agent: start session after approval: create offer: nope");
  EXPECT_TRUE(WaitPhase(PhaseReady));
  EXPECT_EQ(agent->State().ViewerID, "");
}

TEST_F(ConsentTest, DeclineAnswersTheTechnician) {
  // The characters & < > show where a name is escaped: not in the log line, but in the audit file.
  Ask("v1", "Ann & <Co>");
  agent->Decline(agent->State().RequestID);
  auto declined = NextSignal(*conn);
  EXPECT_EQ(declined.Type, "declined");
  EXPECT_EQ(declined.To, "v1");
  EXPECT_EQ(WaitLog("declined ("),
            "agent: session with \"Ann & <Co>\" declined (declined by the user)");
  // The "declined" signal goes out before showLink runs, so the state may still show the request
  // when the signal arrives.
  ASSERT_TRUE(WaitPhase(PhaseReady));
  State s = agent->State();
  EXPECT_EQ(s.Phase, PhaseReady);
  EXPECT_EQ(s.Detail, "Waiting for your technician");
  EXPECT_EQ(s.ViewerID, "");
  EXPECT_EQ(s.ViewerName, "");
  EXPECT_EQ(s.ConsentDeadline, base::Time{});
  auto records = AuditRecords();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["kind"], "consent.denied");
  EXPECT_EQ(records[1]["detail"], "declined by the user");
  // Parsing the record undoes the escapes, so the raw text of the file is checked separately.
  EXPECT_EQ(records[1]["actor"], "Ann & <Co>");
  // Escaped in the file itself.
  std::ifstream in(auditPath);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(text, HasSubstr(R"("actor":"Ann \u0026 \u003cCo\u003e")"));
}

TEST_F(ConsentTest, NoAnswerLapsesAfterSixtySeconds) {
  Ask("v1", "Ann");
  // One second short of the 60: the request must still stand, with 1 left on the countdown.
  clock.Advance(59s);
  EXPECT_EQ(agent->State().ConsentSecondsLeft(clock.Now()), 1);
  EXPECT_EQ(agent->State().Phase, PhaseConsent);
  // Reaches the deadline exactly, which runs lapse; it ends the request along the same path as a
  // refusal, with its own audit kind and detail.
  clock.Advance(1s);
  auto declined = NextSignal(*conn);
  EXPECT_EQ(declined.Type, "declined");
  EXPECT_EQ(declined.To, "v1");
  EXPECT_EQ(WaitLog("lapsed"), "agent: consent request from \"Ann\" lapsed after 1m0s");
  EXPECT_EQ(WaitLog("declined ("),
            "agent: session with \"Ann\" declined (no answer before the request expired)");
  EXPECT_TRUE(WaitPhase(PhaseReady));
  EXPECT_EQ(agent->State().ConsentSecondsLeft(clock.Now()), 0);
  auto records = AuditRecords();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["kind"], "consent.timed_out");
  EXPECT_EQ(records[1]["detail"], "no answer before the request expired");
}

TEST_F(ConsentTest, AnswersWithNothingPendingDoNothing) {
  size_t states = States().size();
  // These come before any request exists. The agent looks for a pending request before it compares
  // numbers, so 0 and 1 alike are only logged.
  agent->Approve(0);
  agent->Decline(0);
  agent->Approve(1);
  Ask("v1", "Ann");
  const uint64_t id = agent->State().RequestID;
  EXPECT_NE(id, 0u);
  agent->Decline(id);
  EXPECT_EQ(NextSignal(*conn).Type, "declined");
  ASSERT_TRUE(WaitPhase(PhaseReady));
  // 0 stands for no request to answer; takePending sets it when it takes the request.
  EXPECT_EQ(agent->State().RequestID, 0u);
  // Counted after the refusal is fully published, so that the late answers can be shown to publish
  // no state.
  states = States().size();
  // Everything after the first answer finds nothing.
  agent->Approve(id);
  agent->Decline(id);
  clock.Advance(2min);
  ExpectNoFurtherSignal();
  EXPECT_THAT(AuditKinds(),
              ElementsAre("consent.requested", "consent.denied", "consent.requested"));
  EXPECT_TRUE(builder.Calls().empty());
  EXPECT_EQ(States().size(), states + 1);  // only the probe's consent phase
}

TEST_F(ConsentTest, ASecondRequestReplacesTheFirst) {
  Ask("v1", "Ann");
  // Bob asks at 30 s, so his time-out is due at 90 s, while Ann's was due at 60 s. The clock then
  // goes to 89 s, where his request must still stand, and on to 90 s, where it ends.
  clock.Advance(30s);
  Ask("v2", "Bob");
  EXPECT_EQ(agent->State().ViewerName, "Bob");
  EXPECT_EQ(agent->State().ConsentSecondsLeft(clock.Now()), 60);
  clock.Advance(59s);  // Ann's time-out would have passed by now
  EXPECT_EQ(agent->State().Phase, PhaseConsent);
  clock.Advance(1s);
  auto declined = NextSignal(*conn);
  EXPECT_EQ(declined.Type, "declined");
  EXPECT_EQ(declined.To, "v2");
  EXPECT_TRUE(WaitPhase(PhaseReady));
  ExpectNoFurtherSignal();  // Ann never hears anything
  auto records = AuditRecords();
  ASSERT_EQ(records.size(), 4u);  // the probe's request is the fourth
  EXPECT_EQ(records[0]["actor"], "Ann");
  EXPECT_EQ(records[1]["actor"], "Bob");
  EXPECT_EQ(records[2]["kind"], "consent.timed_out");
  EXPECT_EQ(records[2]["actor"], "Bob");
}

// The user answers the card they saw: a request that replaced it while the
// card was up needs an Allow of its own.
TEST_F(ConsentTest, AllowForAReplacedRequestStartsNothing) {
  Ask("v1", "Ann");
  const uint64_t ann = agent->State().RequestID;
  Ask("v2", "Bob");
  const uint64_t bob = agent->State().RequestID;
  EXPECT_NE(ann, 0u);
  EXPECT_NE(bob, ann);

  agent->Approve(ann);
  EXPECT_EQ(WaitLog("approval of consent request"),
            fmt::format("agent: approval of consent request {} ignored (request {} is pending)",
                        ann, bob));
  // A stale refusal is ignored like a stale approval; otherwise it would turn away Bob, whom the
  // user has not yet seen.
  agent->Decline(ann);
  EXPECT_EQ(WaitLog("refusal of consent request"),
            fmt::format("agent: refusal of consent request {} ignored (request {} is pending)", ann,
                        bob));
  EXPECT_TRUE(builder.Calls().empty());
  State s = agent->State();
  EXPECT_EQ(s.Phase, PhaseConsent);
  EXPECT_EQ(s.ViewerName, "Bob");
  EXPECT_EQ(s.RequestID, bob);

  // The ignored answers left Bob's request untouched, so his own number still starts his session.
  agent->Approve(bob);
  auto offer = NextSignal(*conn);
  EXPECT_EQ(offer.Type, "offer");
  EXPECT_EQ(offer.To, "v2");
  ASSERT_EQ(builder.Calls().size(), 1u);
  EXPECT_EQ(builder.Calls()[0].Viewer, "v2");
  // Ignored answers are logged but leave no audit record.
  EXPECT_THAT(AuditKinds(),
              ElementsAre("consent.requested", "consent.requested", "consent.granted"));
}

// A name is free text of the technician's: state, audit and log get it
// cleaned and capped.
TEST_F(ConsentTest, TheTechnicianNameIsCleanedAtIntake) {
  std::string raw =
      "\xe2\x80\xae"
      "Ann\n\x1b[2J" +
      std::string(70000, 'x');
  Send(*conn, {.Type = "peer", .Name = raw, .From = "v1"});
  EXPECT_EQ(NextSignal(*conn).Type, "awaiting");
  ASSERT_TRUE(WaitPhase(PhaseConsent));
  const std::string want = base::CleanName(raw, MaxViewerNameChars);
  // Pins the cleaning without relying on CleanName: the leading character and the escape byte go,
  // the newline becomes a space, and the printable "[2J" stays.
  EXPECT_EQ(want.substr(0, 8), "Ann [2Jx");
  EXPECT_EQ(agent->State().ViewerName, want);
  auto records = AuditRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["actor"], want);
  agent->Decline(agent->State().RequestID);
  EXPECT_EQ(WaitLog("declined ("),
            "agent: session with " + base::Quote(want) + " declined (declined by the user)");
}

TEST_F(ConsentTest, ApproveRacingTheLapseHasOneWinner) {
  for (int i = 0; i < 20; i++) {
    std::string viewer = "v" + std::to_string(i);
    Ask(viewer, "Ann");
    const uint64_t id = agent->State().RequestID;
    // The approval and the time-out both end up on the agent's sequence. Whichever runs first
    // takes the pending request; the other finds none and sends nothing.
    std::thread user([&, id] { agent->Approve(id); });
    clock.Advance(60s);
    user.join();
    auto answer = NextSignal(*conn);
    EXPECT_EQ(answer.To, viewer);
    EXPECT_TRUE(answer.Type == "offer" || answer.Type == "declined") << answer.Type;
    if (answer.Type == "declined") {
      // Without this wait the next Ask could take the old consent phase for its own. After an
      // offer the phase stays at consent, so there is nothing to wait for.
      EXPECT_TRUE(WaitPhase(PhaseReady));
    }
    auto kinds = AuditKinds();
    // Each round adds the request and one outcome, so after the third round (i = 2) there are 6
    // records. The outcome is audited before its signal is sent, so it is already there.
    ASSERT_EQ(kinds.size(), static_cast<size_t>(2 * (i + 1)));
    EXPECT_EQ(kinds.back(), answer.Type == "offer" ? "consent.granted" : "consent.timed_out");
  }
  // In earlier rounds the next Ask would trip over a second answer; this covers the last one.
  ExpectNoFurtherSignal();
}

TEST_F(ConsentTest, LostConnectionDropsThePendingRequestSilently) {
  Ask("v1", "Ann");
  const uint64_t id = agent->State().RequestID;
  conn->Drop();
  EXPECT_TRUE(WaitPhase(PhaseError));
  ASSERT_TRUE(clock.WaitForSleeperAt(1s));  // the back-off
  clock.Advance(1s);
  // Losing the connection does not end the request, as the next test shows; the new connection
  // does.
  conn = Register(*server);
  ASSERT_TRUE(conn);
  agent->Approve(id);  // nothing pending any more
  clock.Advance(2min);
  ExpectNoFurtherSignal();
  // The second record is the probe's; Ann's request ends without one.
  EXPECT_THAT(AuditKinds(), ElementsAre("consent.requested", "consent.requested"));
  EXPECT_TRUE(builder.Calls().empty());
}

TEST_F(ConsentTest, LapseWhileDisconnectedIsRecordedAndItsAnswerLost) {
  // SetUp started an agent with the usual time-out, so it is replaced by one with a shorter
  // time-out.
  StopAgent();
  conn.reset();
  Config c = Cfg(server->URL());
  c.ConsentTimeout = 500ms;  // shorter than the first retry
  StartAgent(c);
  conn = Register(*server);
  ASSERT_TRUE(conn);
  Send(*conn, {.Type = "peer", .Name = "Ann", .From = "v1"});
  EXPECT_EQ(NextSignal(*conn).Type, "awaiting");
  ASSERT_TRUE(clock.WaitForSleeperAt(500ms));
  conn->Drop();
  EXPECT_TRUE(WaitPhase(PhaseError));
  ASSERT_TRUE(clock.WaitForSleeperAt(1s));  // the back-off; the time-out still runs
  // Reaches the time-out but not the 1 s retry, so the refusal is written while there is no
  // connection.
  clock.Advance(500ms);
  EXPECT_THAT(WaitLog("agent: signalling write: "), HasSubstr("closed"));
  // The outcome is audited before the signal is tried, so a failed write does not lose the record.
  EXPECT_THAT(AuditKinds(), ElementsAre("consent.requested", "consent.timed_out"));
}

TEST_F(ConsentTest, StopDropsThePendingRequestSilently) {
  Ask("v1", "Ann");
  agent->Stop();
  // Lets the agent's run end first, so that a late record or log line would show up in the checks
  // below.
  runner.join();
  EXPECT_THAT(AuditKinds(), ElementsAre("consent.requested"));
  for (const auto& l : Logs())
    EXPECT_THAT(l, ::testing::Not(HasSubstr("declined")));
}

}  // namespace
}  // namespace agent::testing
