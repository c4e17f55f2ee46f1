/*
 * Drives a Hub through its calls and checks the outcomes it returns: who is to receive what,
 * whether the message bound the sender, whether the sender is to be closed, and how the counters
 * move. The hub hands messages back instead of sending them, so Send plays the transport and
 * passes them to fake endpoints, while several tests call Handle themselves and read the
 * deliveries directly. Time is an argument too: now_ stands still until a test moves it, so limits
 * run out without sleeping. Agent and Viewer build the usual starting state and empty the
 * endpoints they use, because later checks compare exact contents. Tests that need other options
 * build their own Hub and take just now_ from the fixture.
 */
#include "server/hub.h"

#include <set>

#include <gtest/gtest.h>

namespace signal_server {
namespace {

using namespace std::chrono_literals;
using protocol::Signal;

// Stands in for a client's connection and keeps decoded signals, so tests compare fields and not
// wire text.
struct FakeEndpoint : Endpoint {
  std::vector<Signal> got;
  void Deliver(std::string message) override {
    auto sig = protocol::DecodeSignal(message);
    // The assertion returns from Deliver alone: a message that does not decode fails the test but
    // is not recorded, and the caller carries on with its next step.
    ASSERT_TRUE(sig) << message;
    got.push_back(*sig);
  }
};

// One client as a test sees it. Copies share the endpoint, so taking the signals through one copy
// empties them for the others as well.
struct Conn {
  std::shared_ptr<FakeEndpoint> ep;
  std::string addr;

  // Everything delivered so far, then forgets it.
  std::vector<Signal> Take() { return std::exchange(ep->got, {}); }
};

// The framework builds a new fixture for each test, so failure counts, registered numbers and the
// clock do not carry over from one test to the next.
class HubTest : public ::testing::Test {
 protected:
  // The limit of 3 failures is low enough to reach in a short loop, but it also binds tests that
  // fail for other reasons: a third failure from one source blocks that source's next attempt.
  explicit HubTest(HubOptions opts = {.MaxFailedConnects = 3}) : hub_(std::move(opts)) {}

  // Connections attached without a source share this one, and with it a single failure count.
  // Tests about throttling pass their own source to keep their helpers' connections out of it.
  Conn Attach(std::string source = "192.0.2.1") {
    auto ep = std::make_shared<FakeEndpoint>();
    std::string addr = hub_.Attach(ep, std::move(source));
    return {ep, addr};
  }

  // Handles one message and then delivers what came of it, so a receiver's signals are there when
  // this returns. The outcome keeps its deliveries for further checks. CloseSender is not acted
  // on; a test that wants the connection gone calls Detach.
  Outcome Send(const Conn& c, Signal sig) {
    Outcome out = hub_.Handle(c.addr, sig, now_, std::chrono::system_clock::now());
    for (Delivery& d : out.Deliveries)
      d.To->Deliver(d.Message);
    return out;
  }

  // Registers a number from a new connection and consumes the answer. The exact comparison holds
  // because the fixture's hub has no ICE servers set; with some configured, the ok would carry
  // them. A failed expectation does not stop the helper, so the caller still gets a Conn.
  Conn Agent(const std::string& number, const std::string& pass = "") {
    Conn c = Attach();
    Outcome out = Send(c, {.Type = "register", .Role = "agent", .ID = number, .Pass = pass});
    EXPECT_TRUE(out.Bound);
    EXPECT_FALSE(out.CloseSender);
    EXPECT_EQ(c.Take(), (std::vector<Signal>{{.Type = "ok"}}));
    return c;
  }

  // A viewer connected to agent's number; the agent's "peer" is consumed.
  Conn Viewer(Conn& agent, const std::string& number, const std::string& pass = "") {
    Conn v = Attach();
    Outcome out = Send(v, {.Type = "connect", .ID = number, .Pass = pass, .Name = "Tech"});
    EXPECT_TRUE(out.Bound);
    EXPECT_EQ(v.Take(), (std::vector<Signal>{{.Type = "ok"}}));
    // The agent must have nothing pending when Viewer is called, or this comparison fails on the
    // leftovers. From is the viewer's address, which the agent then uses as To.
    EXPECT_EQ(agent.Take(),
              (std::vector<Signal>{{.Type = "peer", .Name = "Tech", .From = v.addr}}));
    return v;
  }

  // A refusal has three parts: the sender is to be closed, this message bound nothing, and the one
  // signal it gets says why. Bound speaks of the message and not of the connection, so it is false
  // even for a sender that already holds a role.
  static void ExpectError(Conn& c, const Outcome& out, std::string_view text) {
    EXPECT_TRUE(out.CloseSender);
    EXPECT_FALSE(out.Bound);
    EXPECT_EQ(c.Take(), (std::vector<Signal>{{.Type = "error", .Msg = std::string(text)}}));
  }

  Hub hub_;
  // Starts at the clock's epoch and moves when a test adds to it. It drives the limits and
  // lockouts; the wall clock is a separate argument of Handle.
  Hub::Clock::time_point now_{};
};

TEST_F(HubTest, RelaysOnlyBetweenAnAgentAndItsViewers) {
  Conn a = Agent("111"), b = Agent("222");
  Conn v = Viewer(a, "111"), w = Viewer(b, "222");
  Conn idle = Attach();
  // Viewers reach their agent once it has sent them an offer.
  Send(a, {.Type = "offer", .To = v.addr, .SDP = "v=0"});
  Send(b, {.Type = "offer", .To = w.addr, .SDP = "v=0"});
  // Drops the offers, since the loop below counts exactly what each case delivers.
  v.Take();
  w.Take();

  struct Case {
    const char* name;
    Conn* from;
    std::string to;
    Conn* receiver;  // nullptr: dropped
  };
  // The first two rows are the allowed paths. The others each break one condition: the wrong
  // number, the same role at both ends, a receiver without a role, or no such address.
  const Case cases[] = {
      {"agent to its viewer", &a, v.addr, &v},
      {"viewer to its agent", &v, a.addr, &a},
      {"agent to another number's viewer", &a, w.addr, nullptr},
      {"viewer to another agent", &v, b.addr, nullptr},
      {"viewer to viewer", &v, w.addr, nullptr},
      {"agent to agent", &a, b.addr, nullptr},
      {"to a connection without a role", &a, idle.addr, nullptr},
      {"to an address nobody has", &a, std::string(32, 'f'), nullptr},
      {"to nobody", &a, "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = Send(*c.from, {.Type = "ice", .To = c.to, .Candidate = R"({"candidate":"x"})"});
    // A message to the wrong address is dropped without closing its sender.
    EXPECT_FALSE(out.CloseSender);
    // Looks at all five connections and not just the intended one, so a copy that reaches a
    // bystander fails the case too.
    for (Conn* x : {&a, &b, &v, &w, &idle}) {
      auto got = x->Take();
      if (x == c.receiver) {
        // Stops the test when nothing arrived, as the next line reads the first element.
        ASSERT_EQ(got.size(), 1u);
        // The signal was sent without From, so the address here was filled in by the hub.
        EXPECT_EQ(got[0].From, c.from->addr);
      } else {
        EXPECT_TRUE(got.empty());
      }
    }
  }
}

// Fills in all the fields and expects the hub to rebuild the message from a short list. For an
// offer the viewer must get Type, SDP, To and From with the agent's real address; the password,
// name, number and the forged From must not come through.
TEST_F(HubTest, RelayCarriesOnlyTheFieldsOfItsType) {
  Conn a = Agent("111");
  Conn v = Viewer(a, "111");
  Signal noisy{.Type = "",
               .Role = "agent",
               .ID = "111",
               .Pass = "p",
               .Name = "n",
               .From = "forged",
               .To = v.addr,
               .SDP = "v=0",
               .Candidate = R"({"candidate":"c"})",
               .Msg = "m",
               .ICE = R"({"iceServers":[]})"};
  // The order matters: a viewer's answer passes only after the agent has sent it an offer, so
  // offer has to come before answer.
  for (std::string type : {"awaiting", "offer", "answer", "ice", "declined"}) {
    SCOPED_TRACE(type);
    // Each type in its own direction.
    bool fromViewer = type == "answer";
    Conn& from = fromViewer ? v : a;
    Conn& to = fromViewer ? a : v;
    noisy.Type = type;
    noisy.To = to.addr;
    Send(from, noisy);
    Signal want{.Type = type, .From = from.addr, .To = to.addr};
    if (type == "offer" || type == "answer") want.SDP = "v=0";
    if (type == "ice") want.Candidate = noisy.Candidate;
    EXPECT_EQ(to.Take(), std::vector<Signal>{want});
  }
}

TEST_F(HubTest, TakeoverMovesTheNumber) {
  // Neither registration has a password or a key, so the second one takes the number without
  // proof.
  Conn first = Agent("111");
  Conn second = Agent("111");  // the agent reconnecting
  Viewer(second, "111");
  // The viewer's peer went to the new holder alone.
  EXPECT_TRUE(first.Take().empty());

  // The old connection leaving does not unbind the new one.
  hub_.Detach(first.addr);
  Viewer(second, "111");

  // Now the holder itself leaves, and with no key bound to it the number is unknown again.
  hub_.Detach(second.addr);
  Conn late = Attach();
  ExpectError(late, Send(late, {.Type = "connect", .ID = "111"}), ErrTextNoNumber);
}

TEST_F(HubTest, RegisteringAgainRebinds) {
  Conn a = Agent("111");
  // An agent may register again on the same connection. Its new number replaces the old one, so a
  // connect to 111 fails afterwards while 222 works.
  EXPECT_TRUE(Send(a, {.Type = "register", .ID = "222"}).Bound);
  // Removes the second ok, which would otherwise break the exact comparison inside Viewer.
  a.Take();
  Conn v = Attach();
  ExpectError(v, Send(v, {.Type = "connect", .ID = "111"}), ErrTextNoNumber);
  Viewer(a, "222");
}

// Covers both uses of a password: viewers connecting and another agent taking the number over. The
// error differs by use, and a password sent where none was registered does no harm.
TEST_F(HubTest, PasswordGuardsConnectAndTakeover) {
  struct Case {
    const char* name;
    std::string registered;
    Signal attempt;
    std::string_view wantError;  // empty: accepted
  };
  const Case cases[] = {
      {"connect without pass", "p1", {.Type = "connect", .ID = "111"}, ErrTextWrongPass},
      {"connect with wrong pass",
       "p1",
       {.Type = "connect", .ID = "111", .Pass = "p2"},
       ErrTextWrongPass},
      {"connect with a prefix of the pass",
       "p1",
       {.Type = "connect", .ID = "111", .Pass = "p"},
       ErrTextWrongPass},
      {"connect with the pass", "p1", {.Type = "connect", .ID = "111", .Pass = "p1"}, ""},
      {"connect with a pass nobody asked for",
       "",
       {.Type = "connect", .ID = "111", .Pass = "x"},
       ""},
      {"takeover without pass", "p1", {.Type = "register", .ID = "111"}, ErrTextNumberTaken},
      {"takeover with wrong pass",
       "p1",
       {.Type = "register", .ID = "111", .Pass = "p2"},
       ErrTextNumberTaken},
      {"takeover with the pass", "p1", {.Type = "register", .ID = "111", .Pass = "p1"}, ""},
      {"takeover of a number without pass", "", {.Type = "register", .ID = "111", .Pass = "x"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new hub for each case, since an accepted takeover would change who holds 111 for the next
    // one. Zero turns off the limit per source, so a refusal here comes from the password.
    Hub hub(HubOptions{.MaxFailedConnects = 0});
    auto agent = std::make_shared<FakeEndpoint>();
    std::string agentAddr = hub.Attach(agent, "a");
    hub.Handle(agentAddr, {.Type = "register", .ID = "111", .Pass = c.registered}, now_, {});
    auto other = std::make_shared<FakeEndpoint>();
    std::string otherAddr = hub.Attach(other, "b");
    Outcome out = hub.Handle(otherAddr, c.attempt, now_, {});
    if (c.wantError.empty()) {
      EXPECT_TRUE(out.Bound);
      EXPECT_FALSE(out.CloseSender);
      continue;
    }
    EXPECT_TRUE(out.CloseSender);
    ASSERT_EQ(out.Deliveries.size(), 1u);  // nothing for the agent
    EXPECT_EQ(out.Deliveries[0].To, other);
    EXPECT_EQ(*protocol::DecodeSignal(out.Deliveries[0].Message),
              (Signal{.Type = "error", .Msg = std::string(c.wantError)}));
    // A refused takeover must leave the first agent as it was, role included.
    EXPECT_EQ(hub.RoleOf(agentAddr), Role::RoleAgent);
    // The number still belongs to the first agent.
    auto probe = std::make_shared<FakeEndpoint>();
    std::string probeAddr = hub.Attach(probe, "c");
    Outcome ok =
        hub.Handle(probeAddr, {.Type = "connect", .ID = "111", .Pass = c.registered}, now_, {});
    // A successful connect yields two deliveries in a fixed order, ok for the viewer and then peer
    // for the agent, so the second one shows who holds the number.
    ASSERT_EQ(ok.Deliveries.size(), 2u);
    EXPECT_EQ(ok.Deliveries[1].To, agent);
  }
}

// Guessing numbers counts against the source and not the connection, so opening a new connection
// for each guess does not help.
TEST_F(HubTest, FailedConnectsAreLimitedPerSource) {
  Conn a = Agent("111");
  for (int i = 0; i < 3; ++i) {
    Conn guess = Attach("198.51.100.7");
    ExpectError(guess, Send(guess, {.Type = "connect", .ID = fmt::format("99{}", i)}),
                ErrTextNoNumber);
  }
  Conn next = Attach("198.51.100.7");
  // This number exists and has no password, yet the fourth attempt is refused: the limit applies
  // before a correct request can succeed, and the agent hears nothing of it.
  ExpectError(next, Send(next, {.Type = "connect", .ID = "111"}), ErrTextTooManyFailures);
  EXPECT_TRUE(a.Take().empty());

  Conn elsewhere = Attach("203.0.113.9");
  EXPECT_TRUE(Send(elsewhere, {.Type = "connect", .ID = "111"}).Bound);

  now_ += 61s;
  Conn later = Attach("198.51.100.7");
  EXPECT_TRUE(Send(later, {.Type = "connect", .ID = "111"}).Bound);
  // Still 3 after four refusals, because an attempt turned away by the limit is not counted as
  // another failure.
  EXPECT_EQ(hub_.GetStats().FailedConnects, 3u);
}

// A connection's first step is to register or connect, and the role it gets then is final,
// although an agent may still change its number.
TEST_F(HubTest, FirstMessageAndRoleRules) {
  Conn fresh = Attach();
  ExpectError(fresh, Send(fresh, {.Type = "offer", .To = "x", .SDP = "v=0"}), ErrTextNotFirst);

  Conn noNumber = Attach();
  ExpectError(noNumber, Send(noNumber, {.Type = "register"}), ErrTextBadNumber);
  // One character over the limit, the shortest number that is too long.
  Conn longNumber = Attach();
  ExpectError(longNumber,
              Send(longNumber, {.Type = "register", .ID = std::string(MaxNumberLen + 1, '1')}),
              ErrTextBadNumber);

  Conn a = Agent("111");
  ExpectError(a, Send(a, {.Type = "connect", .ID = "111"}), ErrTextRoleTaken);
  Conn b = Agent("222");
  Conn v = Viewer(b, "222");
  ExpectError(v, Send(v, {.Type = "register", .ID = "333"}), ErrTextRoleTaken);
  Conn w = Viewer(b, "222");
  // Even the same number again is refused, so a viewer needs a new connection for each connect.
  ExpectError(w, Send(w, {.Type = "connect", .ID = "222"}), ErrTextRoleTaken);

  // Unknown types change nothing and answer nothing.
  Conn u = Attach();
  // An offer from a connection without a role is an error, but a type the hub does not know is
  // ignored even there.
  Outcome out = Send(u, {.Type = "hello"});
  EXPECT_TRUE(out.Deliveries.empty());
  EXPECT_FALSE(out.CloseSender);
  EXPECT_FALSE(out.Bound);
}

TEST_F(HubTest, OkCarriesIceWhenConfigured) {
  Hub withIce(HubOptions{.Ice = {.StunURLs = {"stun:s:3478"}}});
  auto ep = std::make_shared<FakeEndpoint>();
  std::string addr = withIce.Attach(ep, "x");
  Outcome out = withIce.Handle(addr, {.Type = "register", .ID = "1"}, now_, {});
  ASSERT_EQ(out.Deliveries.size(), 1u);
  auto ok = protocol::DecodeSignal(out.Deliveries[0].Message);
  ASSERT_TRUE(ok);
  // The settings travel as text inside the ICE field and need a second decoding. at(0) throws if
  // no server came through, which fails the test.
  EXPECT_EQ(protocol::DecodeIceSettings(ok->ICE).Servers.at(0).URLs,
            std::vector<std::string>{"stun:s:3478"});
}

// Direction depends on the type: awaiting, declined and offer go to the viewer, answer goes to the
// agent, and ice goes both ways. The agent accepts a viewer's messages only after offering to that
// viewer, which is why w's answer and ice are dropped while the same types from v pass.
TEST_F(HubTest, EachTypeTravelsOnlyInItsDirection) {
  Conn a = Agent("111");
  Conn v = Viewer(a, "111");  // offered below
  Conn w = Viewer(a, "111");  // a second viewer, never offered
  Send(a, {.Type = "offer", .To = v.addr, .SDP = "v=0"});
  v.Take();
  struct Case {
    Conn* from;
    Conn* to;
    const char* type;
    bool relayed;
  };
  const Case cases[] = {
      {&a, &v, "awaiting", true},  {&a, &v, "declined", true}, {&a, &v, "offer", true},
      {&a, &v, "ice", true},       {&a, &v, "answer", false},  {&v, &a, "answer", true},
      {&v, &a, "ice", true},       {&v, &a, "offer", false},   {&v, &a, "awaiting", false},
      {&v, &a, "declined", false}, {&w, &a, "answer", false},  {&w, &a, "ice", false},
      {&w, &a, "offer", false},    {&v, &w, "offer", false},   {&v, &w, "ice", false},
      {&w, &v, "answer", false},
  };
  // Compared as a difference, so the count does not depend on the traffic above.
  const auto before = hub_.GetStats().WrongDirection;
  uint64_t dropped = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} from {} to {}", c.type, c.from == &a ? "agent" : "a viewer",
                             c.to == &a ? "agent" : "a viewer"));
    Outcome out = Send(*c.from, {.Type = c.type, .To = c.to->addr, .SDP = "x", .Candidate = "{}"});
    EXPECT_FALSE(out.CloseSender);
    // Empties the receiver first, so the loop over all three connections below finds only messages
    // that went astray.
    auto got = c.to->Take();
    EXPECT_EQ(got.size(), c.relayed ? 1u : 0u);
    // Viewer to viewer never reaches the direction check.
    if (!c.relayed && (c.from == &a) != (c.to == &a)) ++dropped;
    for (Conn* x : {&a, &v, &w}) {
      EXPECT_TRUE(x->Take().empty());
    }
  }
  // Ten rows are not relayed, but the three between viewers are dropped earlier, which leaves 7
  // for this counter. The unoffered viewer's messages to the agent are among them.
  EXPECT_EQ(hub_.GetStats().WrongDirection - before, dropped);
}

TEST_F(HubTest, ConnectsPerNumberAreLimited) {
  // Allows a burst of 3 and then gives back one connect every 2 s.
  Hub hub(HubOptions{.MaxConnectsPerNumber = 3, .ConnectWindow = 6s});
  auto agent = std::make_shared<FakeEndpoint>();
  std::string agentAddr = hub.Attach(agent, "a");
  hub.Handle(agentAddr, {.Type = "register", .ID = "111"}, now_, {});
  // Each call attaches a new viewer, because a viewer cannot connect twice. They share a source,
  // so the count of failed connects at the end covers them all.
  auto connect = [&](std::string_view number) {
    std::string addr = hub.Attach(std::make_shared<FakeEndpoint>(), "v");
    return hub.Handle(addr, {.Type = "connect", .ID = std::string(number)}, now_, {});
  };
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(connect("111").Bound) << i;
  Outcome over = connect("111");
  EXPECT_TRUE(over.CloseSender);
  ASSERT_EQ(over.Deliveries.size(), 1u);  // no "peer"
  EXPECT_EQ(protocol::DecodeSignal(over.Deliveries[0].Message)->Msg, ErrTextTooManyConnects);
  // Refills at 3 per 6 s, and only for the number that was flooded.
  now_ += 1s;
  // After 1 s half a connect has come back, which is not enough. The refusal does not use up that
  // half, so one more second makes it whole: the next connect passes and the one after it fails.
  EXPECT_FALSE(connect("111").Bound);
  now_ += 1s;
  EXPECT_TRUE(connect("111").Bound);
  EXPECT_FALSE(connect("111").Bound);
  // The refusals at 0 s, 1 s and 2 s.
  EXPECT_EQ(hub.GetStats().OverConnectLimit, 3u);
  EXPECT_EQ(hub.GetStats().FailedConnects, 0u);  // not held against the source
}

TEST_F(HubTest, FailedPasswordsLockTheNumberButNotItsAgent) {
  // The limit per source is off because all guesses come from one source, and it would hide the
  // lock on the number.
  Hub hub(HubOptions{.MaxFailedConnects = 0, .MaxFailedPerNumber = 3, .NumberLockout = 60s});
  const std::string key(KeyLen, 'k');
  auto reg = [&](const std::string& number, const std::string& pass) {
    std::string addr = hub.Attach(std::make_shared<FakeEndpoint>(), "agent");
    return hub.Handle(addr, {.Type = "register", .ID = number, .Pass = pass, .Key = key}, now_, {});
  };
  // Reduces an outcome to one word, ok or the error text, so that each step below is a single
  // comparison.
  auto connect = [&](const std::string& number, const std::string& pass) {
    std::string addr = hub.Attach(std::make_shared<FakeEndpoint>(), "guesser");
    Outcome out = hub.Handle(addr, {.Type = "connect", .ID = number, .Pass = pass}, now_, {});
    return out.Bound ? std::string("ok")
                     : protocol::DecodeSignal(out.Deliveries.at(0).Message)->Msg;
  };
  ASSERT_TRUE(reg("111", "right").Bound);
  ASSERT_TRUE(reg("222", "right").Bound);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(connect("111", "wrong"), ErrTextWrongPass);
  // While the number is locked even the right password is refused, so a guesser learns nothing
  // from the answer.
  EXPECT_EQ(connect("111", "right"), ErrTextTooManyFailures);
  // The lock belongs to the number: the same source still reaches another one.
  EXPECT_EQ(connect("222", "right"), "ok");
  // The agent reconnecting with its key is not locked out.
  EXPECT_TRUE(reg("111", "right").Bound);
  // The agent's new registration went through but did not lift the lock for viewers.
  EXPECT_EQ(connect("111", "right"), ErrTextTooManyFailures);
  // Exactly the length of the lockout, so this also checks that the lock has ended at 60 s and not
  // just after it.
  now_ += 60s;
  EXPECT_EQ(connect("111", "right"), "ok");
  // Counts the lock once, not the attempts it turned away.
  EXPECT_EQ(hub.GetStats().NumberLockouts, 1u);
}

// The agent gets ICE settings with the peer message too, not just in the ok to its registration.
TEST_F(HubTest, PeerCarriesFreshIce) {
  Hub withIce(HubOptions{.Ice = {.StunURLs = {"stun:s:3478"}}});
  auto agent = std::make_shared<FakeEndpoint>();
  std::string agentAddr = withIce.Attach(agent, "x");
  withIce.Handle(agentAddr, {.Type = "register", .ID = "1"}, now_, {});
  std::string viewerAddr = withIce.Attach(std::make_shared<FakeEndpoint>(), "y");
  Outcome out = withIce.Handle(viewerAddr, {.Type = "connect", .ID = "1"}, now_, {});
  ASSERT_EQ(out.Deliveries.size(), 2u);
  EXPECT_EQ(out.Deliveries[1].To, agent);
  auto peer = protocol::DecodeSignal(out.Deliveries[1].Message);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->Type, "peer");
  EXPECT_EQ(protocol::DecodeIceSettings(peer->ICE).Servers.at(0).URLs,
            std::vector<std::string>{"stun:s:3478"});
}

// Registration keys as agents make them.
const std::string keyA(KeyLen, 'A');
const std::string keyB(KeyLen, 'B');

// When the holder has a key, the key alone decides: a password neither replaces it nor is needed
// with it. When the holder has none, the password rule applies, and bringing a new key does not
// get round it. A malformed key is refused even where the number was free to take.
TEST_F(HubTest, KeyBindingDecidesWhoTakesANumber) {
  struct Case {
    const char* name;
    Signal first;  // the registered agent
    Signal attempt;
    std::string_view wantError;  // empty: taken over
  };
  const Case cases[] = {
      {"keyed, no key", {.ID = "111", .Key = keyA}, {.ID = "111"}, ErrTextNumberBound},
      {"keyed, other key",
       {.ID = "111", .Key = keyA},
       {.ID = "111", .Key = keyB},
       ErrTextNumberBound},
      {"keyed, its key", {.ID = "111", .Key = keyA}, {.ID = "111", .Key = keyA}, ""},
      {"keyed with a password, its key without it",
       {.ID = "111", .Pass = "p", .Key = keyA},
       {.ID = "111", .Key = keyA},
       ""},
      {"keyed with a password, the password without the key",
       {.ID = "111", .Pass = "p", .Key = keyA},
       {.ID = "111", .Pass = "p"},
       ErrTextNumberBound},
      {"keyless, a key", {.ID = "111"}, {.ID = "111", .Key = keyB}, ""},
      {"keyless with a password, a key without it",
       {.ID = "111", .Pass = "p"},
       {.ID = "111", .Key = keyB},
       ErrTextNumberTaken},
      {"malformed key", {.ID = "111"}, {.ID = "111", .Key = "short"}, ErrTextBadKey},
      {"key with a character outside base64url",
       {.ID = "111"},
       {.ID = "111", .Key = std::string(KeyLen - 1, 'A') + "="},
       ErrTextBadKey},
  };
  // Copies each case, since the table is const and the type is filled in here for both signals.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    c.first.Type = c.attempt.Type = "register";
    Hub hub(HubOptions{.MaxFailedConnects = 0});
    auto agent = std::make_shared<FakeEndpoint>();
    std::string agentAddr = hub.Attach(agent, "a");
    ASSERT_TRUE(hub.Handle(agentAddr, c.first, now_, {}).Bound);
    auto other = std::make_shared<FakeEndpoint>();
    std::string otherAddr = hub.Attach(other, "b");
    Outcome out = hub.Handle(otherAddr, c.attempt, now_, {});
    // Connects with the first agent's password. It is needed when that agent kept the number, and
    // does no harm after a takeover, as the accepted attempts register without one.
    auto probe = [&] {
      std::string addr = hub.Attach(std::make_shared<FakeEndpoint>(), "c");
      return hub.Handle(addr, {.Type = "connect", .ID = "111", .Pass = c.first.Pass}, now_, {});
    };
    if (c.wantError.empty()) {
      EXPECT_TRUE(out.Bound);
      // at(1) throws when the connect was refused, since that leaves a single delivery.
      EXPECT_EQ(probe().Deliveries.at(1).To, other);
      continue;
    }
    EXPECT_TRUE(out.CloseSender);
    ASSERT_EQ(out.Deliveries.size(), 1u);
    EXPECT_EQ(*protocol::DecodeSignal(out.Deliveries[0].Message),
              (Signal{.Type = "error", .Msg = std::string(c.wantError)}));
    // The number still reaches the first agent.
    EXPECT_EQ(probe().Deliveries.at(1).To, agent);
  }
}

// The binding outlives the connection and ages by the wall time passed to Handle, so now_ stays
// still throughout.
TEST_F(HubTest, AKeyHoldsItsNumberForNinetyDaysAfterItsLastUse) {
  auto store = std::make_shared<MemoryBindingStore>();
  Hub hub(HubOptions{.MaxFailedConnects = 0, .Bindings = store});
  const WallClock::time_point t0 = WallClock::now();
  auto reg = [&](const std::string& key, WallClock::time_point at) {
    std::string addr = hub.Attach(std::make_shared<FakeEndpoint>(), "a");
    Outcome out = hub.Handle(addr, {.Type = "register", .ID = "111", .Key = key}, now_, at);
    // Leaves at once, so no live agent holds 111 at the next call and a refusal can come only from
    // the stored binding.
    if (out.Bound) hub.Detach(addr, at);
    return out.Bound;
  };
  ASSERT_TRUE(reg(keyA, t0));
  // Used again 30 days later: the 90 days run from then.
  ASSERT_TRUE(reg(keyA, t0 + 24h * 30));
  // Day 119 is 89 days after the last use on day 30, so the number is still held, against an agent
  // without a key as well. Day 120 makes it 90, and the number is free. The refused attempts in
  // between do not extend the hold.
  EXPECT_FALSE(reg("", t0 + 24h * 119));
  EXPECT_FALSE(reg(keyB, t0 + 24h * 119));
  EXPECT_TRUE(reg(keyB, t0 + 24h * 120));
  // Now bound to the new key.
  EXPECT_FALSE(reg(keyA, t0 + 24h * 121));
}

TEST_F(HubTest, RefusedRegistrationsCountAgainstTheSource) {
  Conn owner = Agent("111");
  // Registering again on the same connection adds a key to a number that had none.
  Send(owner, {.Type = "register", .ID = "111", .Key = keyA});
  owner.Take();
  for (int i = 0; i < 3; ++i) {
    Conn probe = Attach("198.51.100.7");
    ExpectError(probe, Send(probe, {.Type = "register", .ID = "111", .Key = keyB}),
                ErrTextNumberBound);
  }
  Conn next = Attach("198.51.100.7");
  ExpectError(next, Send(next, {.Type = "register", .ID = "111", .Key = keyB}),
              ErrTextTooManyFailures);
  // Refused registrations and failed connects share one count, so the source cannot switch from
  // one to the other.
  Conn dial = Attach("198.51.100.7");
  ExpectError(dial, Send(dial, {.Type = "connect", .ID = "111"}), ErrTextTooManyFailures);
  // The owner reconnecting from that source is let through.
  Conn again = Attach("198.51.100.7");
  EXPECT_TRUE(Send(again, {.Type = "register", .ID = "111", .Key = keyA}).Bound);
  // The fourth registration was turned away by the limit and is not counted.
  EXPECT_EQ(hub_.GetStats().RefusedRegisters, 3u);
}

TEST_F(HubTest, AddressesAreUniqueRandomHex) {
  std::set<std::string> seen;
  // The connections stay attached while the loop runs, so DetachAll below has a thousand of them
  // to clear.
  for (int i = 0; i < 1000; ++i) {
    std::string addr = Attach().addr;
    EXPECT_EQ(addr.size(), 32u);
    EXPECT_EQ(addr.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(addr);
  }
  EXPECT_EQ(seen.size(), 1000u);
  hub_.DetachAll();
  EXPECT_EQ(hub_.GetStats().Connections, 0u);
}

// What another node holds decides a register here as a local holder would:
// its key, or its password when it has no key; the shared failure count
// throttles; Unbind and AttachAt serve the hand-over between nodes.
TEST_F(HubTest, ANumberHeldOnAnotherNodeFollowsTheSameRules) {
  const std::string key(KeyLen, 'k');
  const struct {
    const char* name;
    // The password arrives already compared, as a flag, while the key arrives as a digest that the
    // hub compares with the digest of the one offered.
    SharedView::Holder holder;
    Signal reg;
    int sourceFailures;
    std::string_view refusal;  // empty: registered
  } cases[] = {
      {"no key, no pass: taken", {.Address = "far"}, {.ID = "500"}, 0, ""},
      {"pass held, right pass",
       {.Address = "far", .HasPass = true, .PassMatches = true},
       {.ID = "501", .Pass = "pw"},
       0,
       ""},
      {"pass held, wrong pass",
       {.Address = "far", .HasPass = true, .PassMatches = false},
       {.ID = "502", .Pass = "nope"},
       0,
       ErrTextNumberTaken},
      {"key held, same key",
       {.Address = "far", .HasKey = true, .Key = DigestKey(key)},
       {.ID = "503", .Key = key},
       0,
       ""},
      {"key held, other key",
       {.Address = "far", .HasKey = true, .Key = DigestKey(key)},
       {.ID = "504", .Key = std::string(KeyLen, 'x')},
       0,
       ErrTextNumberBound},
      {"key held, source over the limit on all nodes",
       {.Address = "far", .HasKey = true, .Key = DigestKey(key)},
       {.ID = "505", .Key = std::string(KeyLen, 'x')},
       3,
       ErrTextTooManyFailures},
  };
  // The cases share one hub, so each uses its own number; a number registered by an earlier case
  // would have a local holder. At most two refusals come before the last row, below the limit of
  // 3, so its throttling must come from the count in the view.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn a = Attach();
    Signal reg = c.reg;
    reg.Type = "register";
    reg.Role = "agent";
    SharedView view{.RemoteHolder = c.holder, .SourceFailures = c.sourceFailures};
    Outcome out = hub_.Handle(a.addr, reg, now_, std::chrono::system_clock::now(), &view);
    for (Delivery& d : out.Deliveries)
      d.To->Deliver(d.Message);
    if (c.refusal.empty()) {
      EXPECT_TRUE(out.Bound);
      EXPECT_TRUE(hub_.HasNumber(reg.ID));
      EXPECT_EQ(a.Take(), (std::vector<Signal>{{.Type = "ok"}}));
    } else {
      ExpectError(a, out, c.refusal);
      // A refusal by the limit is not reported as a new failure, or the shared count would grow
      // with each blocked attempt.
      EXPECT_EQ(out.SourceFailed, c.refusal != ErrTextTooManyFailures);
      EXPECT_FALSE(hub_.HasNumber(reg.ID));
    }
  }

  // Taken over on another node: unbound here, its connection stays.
  Conn agent = Agent("600");
  // Unbind names the holder it expects, so a late request about an earlier holder cannot release
  // the number from the present one.
  EXPECT_FALSE(hub_.Unbind("600", "someone else"));
  EXPECT_TRUE(hub_.HasNumber("600"));
  EXPECT_TRUE(hub_.Unbind("600", agent.addr));
  EXPECT_FALSE(hub_.HasNumber("600"));
  // Losing the number does not take away the role.
  EXPECT_EQ(hub_.RoleOf(agent.addr), Role::RoleAgent);

  // A viewer from another node, under the address it has there.
  Conn b = Agent("601");
  auto far = std::make_shared<FakeEndpoint>();
  ASSERT_TRUE(hub_.AttachAt("feedface", far, "198.51.100.1"));
  // An address already in use is refused, so a second attach cannot replace the first.
  EXPECT_FALSE(hub_.AttachAt("feedface", far, "198.51.100.1"));
  Outcome out = hub_.Handle("feedface", {.Type = "connect", .ID = "601", .Name = "Far"}, now_,
                            std::chrono::system_clock::now());
  for (Delivery& d : out.Deliveries)
    d.To->Deliver(d.Message);
  EXPECT_TRUE(out.Bound);
  EXPECT_EQ(far->got, (std::vector<Signal>{{.Type = "ok"}}));
  EXPECT_EQ(b.Take(), (std::vector<Signal>{{.Type = "peer", .Name = "Far", .From = "feedface"}}));
}

// A failed attempt is reported so that other nodes count it too.
TEST_F(HubTest, FailedAttemptsAreReportedForTheSharedCount) {
  // The Conn is dropped, but the number stays registered for the connects below.
  Agent("700", "pw");
  Conn v = Attach();
  EXPECT_TRUE(Send(v, {.Type = "connect", .ID = "701"}).SourceFailed);
  Conn w = Attach();
  EXPECT_TRUE(Send(w, {.Type = "connect", .ID = "700", .Pass = "bad"}).SourceFailed);
  Conn x = Attach();
  // The two failures above come from the same source and stay under its limit of 3, so this
  // attempt is judged on its password.
  EXPECT_FALSE(Send(x, {.Type = "connect", .ID = "700", .Pass = "pw"}).SourceFailed);
}

}  // namespace
}  // namespace signal_server
