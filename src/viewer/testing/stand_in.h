// A scripted sharing side for the viewer's tests: a registered signalling
// client plus, on demand, a real peer connection that offers the four
// channels and records what arrives on them. Each test plays the other end's
// role exactly with it; the agent's own tests cover the real sharing side.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/signal.h"
#include "rtc/peer.h"
#include "server/testing/websocket_client.h"
#include "viewer/session.h"

namespace viewer::testing {

using namespace std::chrono_literals;

// The machine number the stand-in registers unless told another.
inline constexpr const char* StandInNumber = "123456789";

// The scripted sharing side: a registered signalling client plus, on
// demand, a peer connection that offers the four channels.
struct StandIn {
  std::unique_ptr<brenvo::testing::WebSocketClient> ws;
  std::shared_ptr<peer::Factory> factory;
  std::shared_ptr<peer::Connection> pc;
  std::mutex mu;
  std::vector<protocol::CandidateInit> candidates;
  std::condition_variable candidateCv;
  std::vector<peer::ConnectionState> states;
  std::map<std::string, std::shared_ptr<peer::DataChannel>> channels;
  std::map<std::string, std::vector<std::string>> received;
  std::condition_variable cv;

  bool WaitCandidates(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu);
    return candidateCv.wait_for(lock, timeout, [&] { return !candidates.empty(); });
  }

  bool WaitReceived(const std::string& label, size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return received[label].size() >= n; });
  }

  void Register(const std::string& url, const std::string& id = StandInNumber) {
    auto c = brenvo::testing::WebSocketClient::Dial(url);
    ASSERT_TRUE(c) << c.error().Message();
    ws = std::move(*c);
    ASSERT_TRUE(ws->Send({.Type = "register", .Role = "agent", .ID = id}));
    auto ok = ws->Read();
    ASSERT_TRUE(ok && ok->Type == "ok");
  }

  // The next signal, which must be of this type. The viewer's candidates may
  // come before its answer (it sends them as it gathers); they are kept in
  // early for ApplyEarly.
  protocol::Signal Expect(const std::string& type) {
    for (;;) {
      auto sig = ws->Read(10s);
      EXPECT_TRUE(sig.has_value()) << "waiting for " << type;
      if (!sig) return {};
      if (sig->Type == "ice" && type != "ice") {
        early.push_back(*sig);
        continue;
      }
      EXPECT_EQ(sig->Type, type);
      return *sig;
    }
  }

  void ApplyEarly() {
    for (auto& sig : early) {
      auto cand = protocol::DecodeCandidate(sig.Candidate);
      ASSERT_TRUE(cand);
      EXPECT_TRUE(pc->AddCandidate(*cand));
    }
    early.clear();
  }
  std::vector<protocol::Signal> early;

  // Creates the connection with the four channels and returns the offer.
  std::string Offer() {
    auto f = peer::Factory::Create({.AllowLoopback = true});
    EXPECT_TRUE(f);
    factory = *f;
    auto conn = factory->CreateConnection({}, {.OnCandidate =
                                                   [this](const protocol::CandidateInit& c) {
                                                     {
                                                       std::lock_guard lock(mu);
                                                       candidates.push_back(c);
                                                     }
                                                     candidateCv.notify_all();
                                                   },
                                               .OnState =
                                                   [this](peer::ConnectionState s) {
                                                     std::lock_guard lock(mu);
                                                     states.push_back(s);
                                                   }});
    EXPECT_TRUE(conn);
    pc = *conn;
    for (const char* label : {"video", "input", "files", "clip"}) {
      auto ch = pc->CreateChannel(
          label, {.OnMessage = [this, l = std::string(label)](std::span<const uint8_t> d, bool) {
            {
              std::lock_guard lock(mu);
              received[l].emplace_back(d.begin(), d.end());
            }
            cv.notify_all();
          }});
      EXPECT_TRUE(ch);
      if (ch) channels[label] = *ch;
    }
    auto offer = pc->CreateOffer();
    EXPECT_TRUE(offer);
    EXPECT_TRUE(pc->SetLocalDescription("offer", *offer));
    return *offer;
  }

  // Sends the candidates gathered so far to the viewer.
  void SendCandidates(const std::string& to, size_t& sent) {
    std::vector<protocol::CandidateInit> batch;
    {
      std::lock_guard lock(mu);
      batch.assign(candidates.begin() + static_cast<long>(sent), candidates.end());
      sent = candidates.size();
    }
    for (auto& c : batch) {
      ASSERT_TRUE(ws->Send({.Type = "ice", .To = to, .Candidate = protocol::EncodeCandidate(c)}));
    }
  }

  ~StandIn() {
    if (pc) pc->Close();
  }
};

// Brings a viewer up to an open peer connection with the stand-in: offer,
// answer and candidates both ways, until the stand-in's channels are open
// and viewerReady says the viewer's side is too.
inline void ConnectPeer(StandIn& agent, const std::string& viewerAddr,
                        const std::function<bool()>& viewerReady) {
  ASSERT_TRUE(agent.ws->Send({.Type = "offer", .To = viewerAddr, .SDP = agent.Offer()}));
  protocol::Signal answer = agent.Expect("answer");
  ASSERT_TRUE(agent.pc->SetRemoteDescription("answer", answer.SDP));
  agent.ApplyEarly();
  size_t sent = 0;
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    agent.SendCandidates(viewerAddr, sent);
    if (auto sig = agent.ws->Read(20ms); sig && sig->Type == "ice") {
      auto cand = protocol::DecodeCandidate(sig->Candidate);
      ASSERT_TRUE(cand);
      (void)agent.pc->AddCandidate(*cand);
    }
    bool open = true;
    for (auto& [label, ch] : agent.channels)
      open &= ch->State() == peer::ChannelState::Open;
    if (open && viewerReady()) return;
  }
  FAIL() << "peer connection did not come up";
}

// The same until the session holds all channels.
inline void ConnectPeer(StandIn& agent, Session& session, const std::string& viewerAddr) {
  ConnectPeer(agent, viewerAddr, [&] {
    return session.InputChannel() && session.ClipChannel() && session.FilesChannel();
  });
}

}  // namespace viewer::testing
