// The real agent and a real technician's session against three real
// brenvo-signal nodes sharing a real Redis, behind a real haproxy: a session
// between two nodes, and an agent whose node dies reachable again through
// the load balancer. Times are printed, not asserted.

#include <algorithm>
#include <chrono>
#include <iostream>

#include "agent/live_files_fixture.h"
#include "rtc/peer.h"
#include "server/testing/signal_cluster.h"
#include "viewer/session.h"

namespace agent::testing {
namespace {

using Steady = std::chrono::steady_clock;

class ClusterSessionTest : public LiveFilesFixture {
 protected:
  static void SetUpTestSuite() { peer::Factory::ConfigureShared({.AllowLoopback = true}); }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartFiles("cluster_session_test"));
    auto c = brenvo::testing::SignalCluster::Start({.Nodes = 3, .Haproxy = true});
    ASSERT_TRUE(c) << c.error().Message();
    cluster = std::move(*c);
  }

  void TearDown() override {
    CloseTechnician();
    AgentFixture::TearDown();
    cluster.reset();
    StopLive();
  }

  // The agent on the system clock (its back-off runs in real time).
  void StartSharing(const std::string& url) {
    Config c = Cfg(url);
    c.BuildPeer = nullptr;
    c.Clock = nullptr;
    c.OnClipboardOffered = [this](const std::string& text, const std::string&) {
      std::lock_guard lock(mu);
      offered.push_back(text);
    };
    StartAgent(std::move(c));
    ASSERT_TRUE(WaitPhase(PhaseReady));
  }

  void Live(const std::string& url) {
    viewer::Config cfg = TechConfig();
    cfg.ServerURL = url;
    ASSERT_NO_FATAL_FAILURE(ApproveTechnician(std::move(cfg)));
    ASSERT_TRUE(Eventually([&] { return tech->CurrentPhase() == viewer::PhaseLive; }));
    // Both ways: clipboard text reaches the sharing side.
    ASSERT_TRUE(tech->SendClipboard("across nodes"));
    EXPECT_TRUE(Eventually([&] {
      std::lock_guard lock(mu);
      return std::find(offered.begin(), offered.end(), "across nodes") != offered.end();
    }));
  }

  size_t Registrations() {
    auto l = Logs();
    return static_cast<size_t>(std::count_if(l.begin(), l.end(), [](const std::string& line) {
      return line.starts_with("agent: registered as 123456789");
    }));
  }

  std::unique_ptr<brenvo::testing::SignalCluster> cluster;
  std::vector<std::string> offered;
};

TEST_F(ClusterSessionTest, AgentAndTechnicianOnDifferentNodes) {
  ASSERT_NO_FATAL_FAILURE(StartSharing(cluster->NodeURL(0)));
  ASSERT_NO_FATAL_FAILURE(Live(cluster->NodeURL(2)));
  // The stream goes on past the first picture.
  EXPECT_TRUE(Eventually([&] { return tech->GetStats().Frames > 0; }));
}

TEST_F(ClusterSessionTest, AgentIsReachableAgainAfterItsNodeDies) {
  ASSERT_NO_FATAL_FAILURE(StartSharing(cluster->URL()));
  std::optional<int> node;
  ASSERT_TRUE(Eventually([&] { return (node = cluster->NodeHolding("123456789")).has_value(); }));
  const auto killedAt = Steady::now();
  cluster->KillNode(*node);
  ASSERT_TRUE(Eventually([&] { return Registrations() == 2; }, std::chrono::seconds(60)))
      << ::testing::PrintToString(Logs());
  const double back = std::chrono::duration<double>(Steady::now() - killedAt).count();
  ASSERT_TRUE(Eventually([&] {
    auto now = cluster->NodeHolding("123456789");
    return now && *now != *node;
  }));
  std::cout << "[ measured ] registered again through haproxy " << back
            << " s after its node was killed\n";
  ASSERT_TRUE(WaitPhase(PhaseReady));
  ASSERT_NO_FATAL_FAILURE(Live(cluster->URL()));
}

}  // namespace
}  // namespace agent::testing
