// The viewer session against the signalling service alone, up to the point
// where a peer connection would be made: the real service on loopback with a
// scripted sharing side, and a test server that stops reading. No WebRTC
// connection is made here, so these cases run under ThreadSanitizer too.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/sequence.h"
#include "protocol/input.h"
#include "protocol/signal.h"
#include "server/testing/signal_server_process.h"
#include "server/testing/websocket_client.h"
#include "signalling/testing/test_server.h"
#include "viewer/session.h"
#include "viewer/testing/helpers.h"

namespace viewer {
namespace {

using namespace std::chrono_literals;
using brenvo::testing::SignalServerProcess;
using brenvo::testing::WebSocketClient;
using protocol::Signal;
using testing::Eventually;
using testing::Phases;

constexpr const char* number = "123456789";

// The sharing side's signalling client, scripted by the test.
struct Desk {
  std::unique_ptr<WebSocketClient> ws;

  void Register(const std::string& url) {
    auto c = WebSocketClient::Dial(url);
    ASSERT_TRUE(c) << c.error().Message();
    ws = std::move(*c);
    ASSERT_TRUE(ws->Send({.Type = "register", .Role = "agent", .ID = number}));
    auto ok = ws->Read();
    ASSERT_TRUE(ok && ok->Type == "ok");
  }

  Signal Expect(const std::string& type) {
    auto sig = ws->Read(10s);
    EXPECT_TRUE(sig.has_value()) << "waiting for " << type;
    if (!sig) return {};
    EXPECT_EQ(sig->Type, type);
    return *sig;
  }
};

// Holds a sequence's closures up until Release: events meant for an owner
// queue behind it.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;

  void Block(base::Sequence& seq) {
    seq.Post([this] {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return open; });
    });
  }
  void Release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

class SessionSignallingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = SignalServerProcess::Start();
    ASSERT_TRUE(s) << s.error().Message();
    server = std::move(*s);
  }

  std::shared_ptr<Session> NewSession(std::string url = "") {
    return Session::New({.ServerURL = url.empty() ? server->URL() : url,
                         .SessionID = number,
                         .Name = "Tess",
                         .OnState = [this](Phase p, const std::string& d) { phases.Add(p, d); }});
  }

  std::unique_ptr<SignalServerProcess> server;
  Phases phases;
};

TEST_F(SessionSignallingTest, PhaseNames) {
  EXPECT_EQ(String(PhaseDialling), "dialling");
  EXPECT_EQ(String(PhaseAwaitingConsent), "awaiting consent");
  EXPECT_EQ(String(PhaseClosed), "closed");
  EXPECT_EQ(String(static_cast<Phase>(42)), "unknown");
}

TEST_F(SessionSignallingTest, ConnectIntroducesTheTechnicianAndFollowsADecline) {
  Desk agent;
  agent.Register(server->URL());
  auto session = NewSession();
  session->Start();
  Signal peerSig = agent.Expect("peer");
  EXPECT_EQ(peerSig.Name, "Tess");
  EXPECT_FALSE(peerSig.From.empty());

  ASSERT_TRUE(agent.ws->Send({.Type = "awaiting", .To = peerSig.From}));
  ASSERT_TRUE(agent.ws->Send({.Type = "awaiting", .To = peerSig.From}));
  ASSERT_TRUE(phases.WaitFor(PhaseAwaitingConsent));
  ASSERT_TRUE(agent.ws->Send({.Type = "declined", .To = peerSig.From}));
  ASSERT_TRUE(phases.WaitFor(PhaseDeclined));
  session->Close();
  EXPECT_TRUE(session->Done().Fired());
  // Start reports nothing; a second "awaiting" reports nothing; declined is final.
  EXPECT_EQ(phases.List(), (std::vector<Phase>{PhaseAwaitingConsent, PhaseDeclined}));
}

TEST_F(SessionSignallingTest, ServiceErrorFailsWithItsText) {
  auto session = NewSession();  // nobody registered that number
  session->Start();
  ASSERT_TRUE(phases.WaitFor(PhaseFailed));
  EXPECT_FALSE(phases.Detail(PhaseFailed).empty());
  session->Close();
  // The close is the owner's own doing: it is not reported back.
  EXPECT_EQ(session->CurrentPhase(), PhaseClosed);
  EXPECT_EQ(phases.List(), (std::vector<Phase>{PhaseFailed}));
}

TEST_F(SessionSignallingTest, UnreachableServiceFails) {
  auto session = NewSession("ws://127.0.0.1:1/ws");
  session->Start();
  ASSERT_TRUE(phases.WaitFor(PhaseFailed));
  EXPECT_EQ(phases.Detail(PhaseFailed), TextNoService);
  session->Close();
}

TEST_F(SessionSignallingTest, DroppedServiceFailsButCloseEndsQuietly) {
  Desk agent;
  agent.Register(server->URL());
  auto session = NewSession();
  session->Start();
  agent.Expect("peer");
  server.reset();  // the service goes away
  ASSERT_TRUE(phases.WaitFor(PhaseFailed));
  EXPECT_EQ(phases.Detail(PhaseFailed), TextServiceDropped);
  session->Close();

  // Closing a healthy session ends its read without the dropped text.
  Phases quiet;
  auto s = SignalServerProcess::Start();
  ASSERT_TRUE(s);
  Desk agent2;
  agent2.Register((*s)->URL());
  auto second = Session::New({.ServerURL = (*s)->URL(),
                              .SessionID = number,
                              .Name = "Tess",
                              .OnState = [&](Phase p, const std::string& d) { quiet.Add(p, d); }});
  second->Start();
  agent2.Expect("peer");
  second->Close();
  second->Close();
  EXPECT_EQ(second->CurrentPhase(), PhaseClosed);
  // Destroying it waits for its reader to end: whatever it made of the
  // ended read has been decided by then, and nothing was reported.
  second.reset();
  EXPECT_TRUE(quiet.List().empty());
}

// The owner's events come on its executor, in order; a Close made inside one
// of them stops the rest, even those already queued.
TEST_F(SessionSignallingTest, CloseFromInsideACallbackStopsTheQueuedOnes) {
  base::Sequence owner("owner");
  Latch latch;
  std::shared_ptr<Session> session;
  std::vector<Phase> seen;  // on owner
  bool onOwner = true;      // on owner
  bool closeReturned = false;
  session = Session::New({.ServerURL = server->URL(),
                          .SessionID = number,
                          .Name = "Tess",
                          .OnState =
                              [&](Phase p, const std::string&) {
                                onOwner &= owner.IsCurrent();
                                seen.push_back(p);
                                if (closeReturned) return;
                                session->Close();
                                closeReturned = true;
                              },
                          .Executor = &owner});
  Desk desk;
  desk.Register(server->URL());
  session->Start();
  Signal peerSig = desk.Expect("peer");
  // Both reports are queued behind the latch before the first one runs.
  latch.Block(owner);
  ASSERT_TRUE(desk.ws->Send({.Type = "awaiting", .To = peerSig.From}));
  ASSERT_TRUE(desk.ws->Send({.Type = "declined", .To = peerSig.From}));
  ASSERT_TRUE(Eventually([&] { return session->CurrentPhase() == PhaseDeclined; }));
  latch.Release();
  owner.Flush();
  EXPECT_TRUE(closeReturned);
  EXPECT_TRUE(onOwner);
  EXPECT_EQ(seen, std::vector<Phase>{PhaseAwaitingConsent});
  // Destroying it inside a callback on the owner is allowed too.
  owner.Post([&] { session.reset(); });
  owner.Flush();
  EXPECT_FALSE(session);
}

// Several threads close at once while a callback runs: each Close waits for
// it, and after any of them returned nothing more reaches the owner.
TEST_F(SessionSignallingTest, CloseFromSeveralThreadsAtOnce) {
  base::Sequence owner("owner");
  Latch latch;
  std::atomic<int> entered{0};
  std::atomic<bool> returned{false};
  std::atomic<int> late{0};
  std::vector<Phase> seen;  // on owner
  auto session = Session::New({.ServerURL = server->URL(),
                               .SessionID = number,
                               .Name = "Tess",
                               .OnState =
                                   [&](Phase p, const std::string&) {
                                     if (returned) ++late;
                                     seen.push_back(p);
                                     // Keep the callback running until a
                                     // Close is under way.
                                     while (entered.load() == 0)
                                       std::this_thread::yield();
                                     if (returned) ++late;
                                   },
                               .Executor = &owner});
  Desk desk;
  desk.Register(server->URL());
  session->Start();
  Signal peerSig = desk.Expect("peer");
  latch.Block(owner);
  ASSERT_TRUE(desk.ws->Send({.Type = "awaiting", .To = peerSig.From}));
  ASSERT_TRUE(desk.ws->Send({.Type = "declined", .To = peerSig.From}));
  ASSERT_TRUE(Eventually([&] { return session->CurrentPhase() == PhaseDeclined; }));
  latch.Release();
  std::vector<std::thread> closers;
  for (int i = 0; i < 4; ++i) {
    closers.emplace_back([&] {
      ++entered;
      session->Close();
      returned = true;
    });
  }
  for (auto& t : closers)
    t.join();
  owner.Flush();
  EXPECT_EQ(late.load(), 0);
  // A closer counts itself in just before it calls Close, so the owner may
  // still deliver the queued "declined" in that gap; what it delivered is
  // always a prefix of the real order.
  const std::vector<Phase> order{PhaseAwaitingConsent, PhaseDeclined};
  ASSERT_LE(seen.size(), order.size());
  EXPECT_TRUE(std::equal(seen.begin(), seen.end(), order.begin()));
  EXPECT_EQ(session->CurrentPhase(), PhaseDeclined);  // declined stays
}

// A service that stops reading holds the session's writes up for as long as
// a write may take; the window's calls do not wait for it.
TEST_F(SessionSignallingTest, CallsReturnWhileTheServiceDoesNotRead) {
  using signalling::testserver::TestServer;
  std::mutex logMu;
  std::vector<std::string> logs;
  base::SetLogSink([&](std::string_view line) {
    std::lock_guard lock(logMu);
    logs.emplace_back(line);
  });
  // The sink goes before what it writes to, however the test ends.
  struct sinkReset {
    ~sinkReset() { base::SetLogSink(nullptr); }
  } resetSink;
  auto stalled = TestServer::Start({.Mode = TestServer::BehaviourNoRead});
  // The introduction alone is larger than the sockets can hold while nobody
  // reads (their buffers grow with reads only), so its write stays stuck
  // until its deadline or the close.
  const std::string name(8 << 20, 'n');
  base::Sequence owner("owner");
  std::vector<Phase> seen;  // on owner
  auto session = Session::New({.ServerURL = stalled->URL(),
                               .SessionID = number,
                               .Name = name,
                               .OnState = [&](Phase p, const std::string&) { seen.push_back(p); },
                               .Executor = &owner});
  session->Start();
  auto conn = stalled->Accept();
  ASSERT_TRUE(conn);
  // Encoding that much takes a while under the sanitizers.
  ASSERT_TRUE(Eventually([&] { return conn->Unread() > 0; }, 60s));

  EXPECT_TRUE(base::Is(
      session->SendInput({.Type = "key", .Action = "down", .Code = "KeyA"}).error(), ErrNotLive));
  EXPECT_TRUE(base::Is(session->Tune(10, 50).error(), ErrNotLive));
  EXPECT_TRUE(base::Is(session->SendClipboard("x").error(), ErrNotLive));
  EXPECT_TRUE(session->List("/").error().Kind() == &errNoFiles);
  // None of them waited for the write: it has not ended.
  auto writeEnded = [&] {
    std::lock_guard lock(logMu);
    for (auto& l : logs) {
      if (l.find("signal write") != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_FALSE(writeEnded());
  EXPECT_EQ(session->CurrentPhase(), PhaseDialling);

  session->Close();
  // The close cut the write short instead of waiting for its deadline.
  session.reset();
  owner.Flush();
  {
    std::lock_guard lock(logMu);
    for (auto& l : logs)
      EXPECT_EQ(l.find("i/o timeout"), std::string::npos) << l;
  }
  EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace viewer
