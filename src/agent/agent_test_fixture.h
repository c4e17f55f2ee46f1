// Shared by the agent's tests: an agent driven by a manual clock, with its
// log, its states and its peer sessions recorded.
//
// Peer sessions are a recording fake: the WebRTC side is built on top of this
// seam elsewhere; here only what the agent asks of a session matters. The
// signalling side is real: the agent dials either the real brenvo-signal or a
// scripted loopback server that can send exactly what a test needs (including
// garbage) and drop the connection at a chosen moment.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "agent/agent.h"
#include "base/log.h"
#include "base/testing/eventually.h"
#include "protocol/json.h"
#include "protocol/signal.h"
#include "signalling/testing/test_server.h"

namespace agent::testing {

using namespace std::chrono_literals;

using base::testing::Eventually;

// A peer session that records what the agent asks of it.
class FakeSession : public PeerSession {
 public:
  explicit FakeSession(std::string viewer) : Viewer(std::move(viewer)) {}
  base::Status AddCandidate(const std::string& cand) override {
    std::lock_guard lock(mu);
    candidates.push_back(cand);
    cv.notify_all();
    return {};
  }
  base::Status SetRemoteAnswer(const std::string& sdp) override {
    std::lock_guard lock(mu);
    answers.push_back(sdp);
    if (FailAnswer) return base::Fail("bad answer");
    return {};
  }
  void Close() override { closes++; }

  std::vector<std::string> Candidates() {
    std::lock_guard lock(mu);
    return candidates;
  }
  // Waits until at least n candidates were added.
  bool WaitCandidates(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return candidates.size() >= n; });
  }
  std::vector<std::string> Answers() {
    std::lock_guard lock(mu);
    return answers;
  }

  const std::string Viewer;
  std::atomic<int> closes{0};
  std::atomic<bool> FailAnswer{false};

 private:
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> candidates;
  std::vector<std::string> answers;
};

// Builds FakeSessions and remembers every request.
class FakeBuilder {
 public:
  struct Call {
    std::string Viewer;
    std::string ICE;
  };

  PeerBuilder Builder() {
    return [this](const std::string& viewer, const std::string& ice) -> base::Result<PeerOffer> {
      std::lock_guard lock(mu);
      calls.push_back({viewer, ice});
      cv.notify_all();
      if (!failWith.empty()) return base::Fail(failWith);
      auto s = std::make_shared<FakeSession>(viewer);
      sessions.push_back(s);
      return PeerOffer{s, "v=0 offer for " + viewer};
    };
  }

  void FailWith(std::string err) {
    std::lock_guard lock(mu);
    failWith = std::move(err);
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  std::vector<std::shared_ptr<FakeSession>> Sessions() {
    std::lock_guard lock(mu);
    return sessions;
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Call> calls;
  std::vector<std::shared_ptr<FakeSession>> sessions;
  std::string failWith;
};

class AgentFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu);
      // Drop "YYYY/MM/DD HH:MM:SS ".
      logs.emplace_back(line.size() > 20 ? line.substr(20) : line);
      cv.notify_all();
    });
    auditPath = std::filesystem::temp_directory_path() /
                ("agent_test_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".jsonl");
    std::filesystem::remove(auditPath);
  }

  void TearDown() override {
    StopAgent();
    base::SetLogSink(nullptr);
    std::filesystem::remove(auditPath);
  }

  // A configuration against url with the fixture's clock, builder and audit log.
  Config Cfg(const std::string& url) {
    Config c;
    c.ServerURL = url;
    c.SessionID = "123456789";
    c.RequireConsent = true;
    c.AuditPath = auditPath.string();
    c.Clock = &clock;
    c.BuildPeer = builder.Builder();
    return c;
  }

  // Creates the agent and runs it on a thread of its own.
  void StartAgent(Config c) {
    agent = Agent::New(std::move(c));
    agent->OnState([this](const State& s) {
      std::lock_guard lock(mu);
      states.push_back(s);
      cv.notify_all();
    });
    runner = std::thread([this] { agent->Run(); });
  }

  void StopAgent() {
    if (!agent) return;
    agent->Stop();
    if (runner.joinable()) runner.join();
    agent.reset();
  }

  // Waits for a log line containing text; returns it (or "" on time-out).
  std::string WaitLog(const std::string& text, size_t skip = 0) {
    std::unique_lock lock(mu);
    std::string found;
    cv.wait_for(lock, 10s, [&] {
      size_t seen = 0;
      for (const auto& l : logs) {
        if (l.find(text) != std::string::npos && seen++ == skip) {
          found = l;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::vector<std::string> Logs() {
    std::lock_guard lock(mu);
    return logs;
  }

  // Waits until the latest state is in phase p.
  bool WaitPhase(Phase p) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return !states.empty() && states.back().Phase == p; });
  }

  // Waits until at least n states have been published.
  bool WaitStates(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return states.size() >= n; });
  }

  std::vector<State> States() {
    std::lock_guard lock(mu);
    return states;
  }

  // The next signal the scripted server received on conn, decoded.
  protocol::Signal NextSignal(signalling::testserver::TestServer::Conn& conn) {
    auto msg = conn.Next();
    if (!msg) {
      ADD_FAILURE() << "no signal arrived";
      return {};
    }
    auto sig = protocol::DecodeSignal(*msg);
    if (!sig) {
      ADD_FAILURE() << "undecodable signal " << *msg;
      return {};
    }
    return *sig;
  }

  static void Send(signalling::testserver::TestServer::Conn& conn, protocol::Signal s) {
    conn.Send(protocol::EncodeSignal(s));
  }

  // Accepts the agent's connection, checks its "register" and answers "ok"
  // (with ice when given); returns the connection once the agent is ready.
  std::shared_ptr<signalling::testserver::TestServer::Conn> Register(
      signalling::testserver::TestServer& server, const std::string& ice = "") {
    auto conn = server.Accept();
    if (!conn) {
      ADD_FAILURE() << "the agent did not connect";
      return nullptr;
    }
    auto reg = NextSignal(*conn);
    EXPECT_EQ(reg.Type, "register");
    EXPECT_EQ(reg.Role, "agent");
    protocol::Signal ok{.Type = "ok"};
    ok.ICE = ice;
    Send(*conn, ok);
    EXPECT_TRUE(WaitPhase(PhaseReady));
    return conn;
  }

  std::vector<nlohmann::json> AuditRecords() {
    std::ifstream in(auditPath);
    std::vector<nlohmann::json> out;
    for (std::string line; std::getline(in, line);) {
      auto j = protocol::ParseJson(line);
      EXPECT_TRUE(j) << line;
      if (j) out.push_back(*j);
    }
    return out;
  }

  std::vector<std::string> AuditKinds() {
    std::vector<std::string> kinds;
    for (const auto& r : AuditRecords())
      kinds.push_back(r["kind"]);
    return kinds;
  }

  base::ManualClock clock;
  FakeBuilder builder;
  std::filesystem::path auditPath;
  std::unique_ptr<Agent> agent;
  std::thread runner;

  std::mutex mu;  // guards logs and states
  std::condition_variable cv;
  std::vector<std::string> logs;
  std::vector<State> states;
};

}  // namespace agent::testing
