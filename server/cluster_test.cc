// Three real brenvo-signal nodes sharing a real redis-server: an agent on
// one node and viewers on others meet, exchange every message type in
// order, take numbers over, share failure counts, and outlive a dead node
// and a dead Redis.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testing/eventually.h"
#include "protocol/signal.h"
#include "server/testing/signal_cluster.h"
#include "server/testing/websocket_client.h"

namespace {

using namespace std::chrono_literals;
using base::testing::Eventually;
using brenvo::testing::SignalCluster;
using brenvo::testing::WebSocketClient;
using protocol::Signal;
using Client = std::unique_ptr<WebSocketClient>;

const std::string textNoNumber = "No computer is registered under that number.";

class ClusterTest : public ::testing::Test {
 protected:
  void StartCluster(std::vector<std::string> args = {}) {
    args.insert(args.end(), {"--max-rate", "0"});
    auto c = SignalCluster::Start({.Nodes = 3, .NodeArgs = std::move(args)});
    ASSERT_TRUE(c) << c.error().Message();
    cluster_ = std::move(*c);
  }

  Client Dial(int node) {
    auto c = WebSocketClient::Dial(cluster_->NodeURL(node));
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }

  static Signal Read(Client& c, std::chrono::milliseconds timeout = 10s) {
    auto sig = c->Read(timeout);
    EXPECT_TRUE(sig) << sig.error().Message();
    return sig ? *sig : Signal{};
  }

  static void ExpectNothing(Client& c, std::chrono::milliseconds wait = 300ms) {
    auto sig = c->Read(wait);
    EXPECT_FALSE(sig) << "unexpected " << protocol::EncodeSignal(*sig);
  }

  static void ExpectErrorAndClose(Client& c, std::string_view text) {
    EXPECT_EQ(Read(c), (Signal{.Type = "error", .Msg = std::string(text)}));
    EXPECT_TRUE(c->WaitClosed());
  }

  Client Agent(int node, const std::string& number, const std::string& pass = "",
               const std::string& key = "") {
    Client a = Dial(node);
    if (!a) return a;
    EXPECT_TRUE(
        a->Send({.Type = "register", .Role = "agent", .ID = number, .Pass = pass, .Key = key}));
    EXPECT_EQ(Read(a), Signal{.Type = "ok"});
    return a;
  }

  // A viewer on node connected to agent's number; returns it with its
  // address as the agent learnt it from "peer".
  std::pair<Client, std::string> Viewer(int node, Client& agent, const std::string& number,
                                        const std::string& name = "Tech",
                                        const std::string& pass = "") {
    Client v = Dial(node);
    if (!v) return {nullptr, ""};
    EXPECT_TRUE(v->Send({.Type = "connect", .ID = number, .Pass = pass, .Name = name}));
    EXPECT_EQ(Read(v), Signal{.Type = "ok"});
    Signal peer = Read(agent);
    EXPECT_EQ(peer.Type, "peer");
    EXPECT_EQ(peer.Name, name);
    return {std::move(v), peer.From};
  }

  // The error a viewer on node gets dialling number.
  std::string Refusal(int node, const std::string& number, const std::string& pass = "") {
    Client v = Dial(node);
    if (!v) return "";
    EXPECT_TRUE(v->Send({.Type = "connect", .ID = number, .Pass = pass, .Name = "X"}));
    Signal got = Read(v);
    EXPECT_EQ(got.Type, "error");
    return got.Msg;
  }

  std::unique_ptr<SignalCluster> cluster_;
};

TEST_F(ClusterTest, AnAgentAndAViewerOnDifferentNodesExchangeEveryType) {
  ASSERT_NO_FATAL_FAILURE(StartCluster());
  Client agent = Agent(0, "123456789");
  auto [viewer, viewerAddr] = Viewer(1, agent, "123456789", "Ada");

  ASSERT_TRUE(agent->Send({.Type = "awaiting", .To = viewerAddr}));
  Signal awaiting = Read(viewer);
  EXPECT_EQ(awaiting.Type, "awaiting");
  const std::string agentAddr = awaiting.From;
  EXPECT_EQ(agentAddr.size(), 32u);
  EXPECT_NE(agentAddr, viewerAddr);

  const std::string cand = R"({"candidate":"candidate:1 1 udp 1 192.0.2.1 5000 typ host"})";
  ASSERT_TRUE(agent->Send({.Type = "offer", .To = viewerAddr, .SDP = "v=0\r\noffer"}));
  ASSERT_TRUE(agent->Send({.Type = "ice", .To = viewerAddr, .Candidate = cand}));
  EXPECT_EQ(Read(viewer),
            (Signal{.Type = "offer", .From = agentAddr, .To = viewerAddr, .SDP = "v=0\r\noffer"}));
  EXPECT_EQ(Read(viewer),
            (Signal{.Type = "ice", .From = agentAddr, .To = viewerAddr, .Candidate = cand}));
  ASSERT_TRUE(viewer->Send({.Type = "answer", .To = agentAddr, .SDP = "v=0\r\nanswer"}));
  ASSERT_TRUE(viewer->Send({.Type = "ice", .To = agentAddr, .Candidate = cand}));
  EXPECT_EQ(
      Read(agent),
      (Signal{.Type = "answer", .From = viewerAddr, .To = agentAddr, .SDP = "v=0\r\nanswer"}));
  EXPECT_EQ(Read(agent),
            (Signal{.Type = "ice", .From = viewerAddr, .To = agentAddr, .Candidate = cand}));

  // A second viewer, on the third node, is declined; before the offer it
  // cannot reach the agent, and an "offer" sent the wrong way goes nowhere.
  auto [second, secondAddr] = Viewer(2, agent, "123456789", "Bob");
  ASSERT_TRUE(second->Send({.Type = "answer", .To = agentAddr, .SDP = "early"}));
  ASSERT_TRUE(second->Send({.Type = "offer", .To = agentAddr, .SDP = "wrong way"}));
  ASSERT_TRUE(agent->Send({.Type = "declined", .To = secondAddr}));
  EXPECT_EQ(Read(second), (Signal{.Type = "declined", .From = agentAddr, .To = secondAddr}));
  ExpectNothing(agent);

  // A viewer that leaves its node is gone from the agent's node too.
  viewer->Drop();
  ASSERT_TRUE(agent->Send({.Type = "ice", .To = viewerAddr, .Candidate = cand}));
  auto [third, thirdAddr] = Viewer(1, agent, "123456789", "Cy");
  ASSERT_TRUE(agent->Send({.Type = "awaiting", .To = thirdAddr}));
  EXPECT_EQ(Read(third).Type, "awaiting");
}

// Publishes from one node reach another in order: thousands of messages each
// way at once keep their order.
TEST_F(ClusterTest, OrderHoldsBothWaysAcrossNodes) {
  ASSERT_NO_FATAL_FAILURE(StartCluster());
  Client agent = Agent(0, "111222333");
  auto [viewer, viewerAddr] = Viewer(1, agent, "111222333");
  ASSERT_TRUE(agent->Send({.Type = "offer", .To = viewerAddr, .SDP = "first"}));
  const std::string agentAddr = Read(viewer).From;

  constexpr int n = 2000;
  std::thread viewerSide([&, &viewer = viewer] {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(viewer->Send({.Type = "ice",
                                .To = agentAddr,
                                .Candidate = fmt::format(R"({{"candidate":"{}"}})", i)}));
    }
  });
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(agent->Send(
        {.Type = "ice", .To = viewerAddr, .Candidate = fmt::format(R"({{"candidate":"{}"}})", i)}));
  }
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(Read(agent).Candidate, fmt::format(R"({{"candidate":"{}"}})", i)) << i;
  }
  viewerSide.join();
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(Read(viewer).Candidate, fmt::format(R"({{"candidate":"{}"}})", i)) << i;
  }
}

// A number registered on node 0 is taken over from node 1 only by its key,
// or, without a key, by its password; the new holder gets the requests.
TEST_F(ClusterTest, TakingANumberOverFromAnotherNode) {
  ASSERT_NO_FATAL_FAILURE(StartCluster());
  const std::string key(43, 'K'), other(43, 'O');
  const struct {
    const char* name;
    std::string number, pass, key;  // the first registration
    std::string takePass, takeKey;  // the takeover
    std::string refusal;            // empty: taken over
  } cases[] = {
      {"same key", "200000001", "", key, "", key, ""},
      {"other key", "200000002", "", key, "", other, "That number belongs to another computer."},
      {"right password", "200000003", "pw", "", "pw", "", ""},
      {"wrong password", "200000004", "pw", "", "bad", "",
       "That number is in use by another computer with a different password."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client first = Agent(0, c.number, c.pass, c.key);
    Client second = Dial(1);
    ASSERT_TRUE(second->Send({.Type = "register",
                              .Role = "agent",
                              .ID = c.number,
                              .Pass = c.takePass,
                              .Key = c.takeKey}));
    if (!c.refusal.empty()) {
      ExpectErrorAndClose(second, c.refusal);
      auto [v, addr] = Viewer(2, first, c.number, "Tech", c.pass);
      continue;
    }
    EXPECT_EQ(Read(second), Signal{.Type = "ok"});
    EXPECT_EQ(cluster_->NodeHolding(c.number), 1);
    auto [v, addr] = Viewer(2, second, c.number, "Tech", c.takePass);
    ExpectNothing(first);
  }
}

// The record of a registration lapses unless the agent's keep-alive (a
// ping) refreshes it.
TEST_F(ClusterTest, AnAgentsPingRefreshesItsRecord) {
  ASSERT_NO_FATAL_FAILURE(StartCluster());
  Client agent = Agent(0, "600000001");
  auto ttl = [&] {
    auto t = cluster_->Redis().Run({"TTL", "brenvo:num:600000001"});
    return t ? std::atoi(t->c_str()) : -3;
  };
  ASSERT_TRUE(Eventually([&] {
    int t = ttl();
    return t > 0 && t < 60;
  }));
  ASSERT_TRUE(agent->Ping());
  EXPECT_TRUE(Eventually([&] { return ttl() == 60; }));
}

// Failed attempts on one node count on the others.
TEST_F(ClusterTest, FailedAttemptsCountOnEveryNode) {
  ASSERT_NO_FATAL_FAILURE(StartCluster({"--max-failed-connects", "3"}));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Refusal(0, "999999999"), textNoNumber);
  // Counted in Redis a moment after the refusals went out.
  ASSERT_TRUE(Eventually([&] {
    auto n = cluster_->Redis().Run({"GET", "brenvo:fail:127.0.0.1"});
    return n && *n == "3";
  }));
  Client agent = Agent(2, "300000001");
  EXPECT_EQ(Refusal(1, "300000001"), "Too many failed attempts. Try again in a minute.");
}

// A node killed with its agents: their numbers lapse or are taken by the
// agent registering again elsewhere; until then a viewer is told the number
// is not registered, after the hand-over goes unanswered.
TEST_F(ClusterTest, ADeadNodesNumbersMoveWithTheirAgents) {
  ASSERT_NO_FATAL_FAILURE(StartCluster());
  const std::string key(43, 'A');
  Client agent = Agent(0, "400000001", "", key);
  cluster_->KillNode(0);
  EXPECT_TRUE(agent->WaitClosed());
  EXPECT_EQ(Refusal(1, "400000001"), textNoNumber);
  // The agent comes back through another node with its key.
  Client again = Agent(2, "400000001", "", key);
  auto [v, addr] = Viewer(1, again, "400000001");
}

// Without Redis each node serves what it holds; what it cannot look up
// reads as absent, and a new registration waits. Once Redis is back the
// nodes write their registrations again.
TEST_F(ClusterTest, NodesKeepTheirOwnRegistrationsWhileRedisIsDown) {
  ASSERT_NO_FATAL_FAILURE(StartCluster());
  const std::string key(43, 'R');
  Client agent = Agent(0, "500000001", "", key);
  cluster_->Redis().Kill();

  auto [local, localAddr] = Viewer(0, agent, "500000001", "Near");
  ASSERT_TRUE(agent->Send({.Type = "awaiting", .To = localAddr}));
  EXPECT_EQ(Read(local).Type, "awaiting");
  EXPECT_EQ(Refusal(1, "500000001"), textNoNumber);
  Client fresh = Dial(1);
  ASSERT_TRUE(fresh->Send({.Type = "register", .Role = "agent", .ID = "500000002"}));
  ExpectErrorAndClose(fresh,
                      "The service cannot check that number right now. Try again in a moment.");

  ASSERT_TRUE(cluster_->Redis().Restart());
  ASSERT_TRUE(Eventually([&] { return cluster_->NodeHolding("500000001") == 0; }, 20s));
  // Every node back: two connections each, and this check's own.
  ASSERT_TRUE(Eventually([&] {
    auto info = cluster_->Redis().Run({"INFO", "clients"});
    if (!info) return false;
    auto at = info->find("connected_clients:");
    return at != std::string::npos && std::atoi(info->c_str() + at + 18) >= 7;
  }));
  auto [far, farAddr] = Viewer(1, agent, "500000001", "Far");
  ASSERT_TRUE(agent->Send({.Type = "awaiting", .To = farAddr}));
  EXPECT_EQ(Read(far).Type, "awaiting");
}

}  // namespace
