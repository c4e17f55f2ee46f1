// Real peer connections on loopback: two factories, as two processes would
// have, with candidates passed straight across instead of through signalling.
#include "rtc/peer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace peer {
namespace {

using namespace std::chrono_literals;

// Collects what the callbacks of one side report.
struct Recorder {
  // Guards the containers below: the callbacks write them on the factories' signalling threads
  // while the test thread reads.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ConnectionState> states;
  std::vector<protocol::CandidateInit> candidates;
  std::map<std::string, std::shared_ptr<DataChannel>> remoteChannels;
  std::map<std::string, int> opened;
  std::map<std::string, std::vector<std::pair<std::string, bool>>> messages;
  std::map<std::string, int> closed;

  // Runs pred with mu held, so pred reads the containers directly and must not lock mu again, as
  // Has would. False means pred still failed when the time was up.
  template <typename Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return pred(); });
  }

  // The handlers keep a plain pointer to this recorder and their own copy of the label, so the
  // recorder has to outlive the channels they are attached to.
  ChannelCallbacks ChannelHandlers(const std::string& label) {
    return {
        .OnOpen = [this, label] { bump([&] { ++opened[label]; }); },
        .OnMessage =
            [this, label](std::span<const uint8_t> data, bool binary) {
              bump([&] {
                messages[label].emplace_back(std::string(data.begin(), data.end()), binary);
              });
            },
        .OnClose = [this, label] { bump([&] { ++closed[label]; }); },
    };
  }

  template <typename F>
  void bump(F f) {
    {
      std::lock_guard lock(mu);
      f();
    }
    cv.notify_all();
  }
};

class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = Factory::Create({.AllowLoopback = true});
    auto b = Factory::Create({.AllowLoopback = true});
    ASSERT_TRUE(a && b);
    factoryA = *a;
    factoryB = *b;
  }

  std::shared_ptr<Connection> Make(Factory& f, Recorder& rec, bool acceptChannels) {
    // The channel handler needs the connection that is still to be created, so it gets the address
    // of the member where Connect will store it and reads that when a channel arrives. The result
    // of Make therefore has to go to offerer for false and to answerer for true.
    std::shared_ptr<Connection>* self = acceptChannels ? &answerer : &offerer;
    auto conn = f.CreateConnection(
        {},
        {
            .OnCandidate =
                [&rec](const protocol::CandidateInit& c) {
                  rec.bump([&] { rec.candidates.push_back(c); });
                },
            .OnState = [&rec](ConnectionState s) { rec.bump([&] { rec.states.push_back(s); }); },
            .OnChannel =
                [&rec, self](std::shared_ptr<DataChannel> ch) {
                  (*self)->Attach(ch, rec.ChannelHandlers(ch->Label()));
                  rec.bump([&] { rec.remoteChannels[ch->Label()] = ch; });
                },
        });
    EXPECT_TRUE(conn.has_value()) << conn.error().Message();
    return conn ? *conn : nullptr;
  }

  // Offer from A with the four channels, answer from B, candidates both ways.
  void Connect() {
    offerer = Make(*factoryA, recA, false);
    answerer = Make(*factoryB, recB, true);
    // The channels come before the offer, because they are what makes the offer carry a data
    // section; with nothing to negotiate there would be no transport to gather candidates for.
    for (const char* label : {"video", "input", "files", "clip"}) {
      auto ch = offerer->CreateChannel(label, recA.ChannelHandlers(label));
      ASSERT_TRUE(ch.has_value());
      localChannels[label] = *ch;
    }
    auto offer = offerer->CreateOffer();
    ASSERT_TRUE(offer.has_value()) << offer.error().Message();
    // This starts gathering, so candidates can reach recA before the answerer knows the offer.
    // They wait in the recorder until the loop below, when both descriptions are set on both
    // sides.
    ASSERT_TRUE(offerer->SetLocalDescription("offer", *offer));
    ASSERT_TRUE(answerer->SetRemoteDescription("offer", *offer));
    auto answer = answerer->CreateAnswer();
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(answerer->SetLocalDescription("answer", *answer));
    ASSERT_TRUE(offerer->SetRemoteDescription("answer", *answer));
    // Trickle until both report connected.
    size_t sentA = 0, sentB = 0;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::vector<protocol::CandidateInit> fromA, fromB;
      {
        std::lock_guard lock(recA.mu);
        // sentA is the number of candidates already taken: with 2 taken and 3 recorded, just index
        // 2 is copied. Copying under the lock and adding after it keeps the blocking AddCandidate
        // calls from holding up the callbacks that record more.
        fromA.assign(recA.candidates.begin() + static_cast<long>(sentA), recA.candidates.end());
        sentA = recA.candidates.size();
      }
      {
        std::lock_guard lock(recB.mu);
        fromB.assign(recB.candidates.begin() + static_cast<long>(sentB), recB.candidates.end());
        sentB = recB.candidates.size();
      }
      for (auto& c : fromA)
        EXPECT_TRUE(answerer->AddCandidate(c));
      for (auto& c : fromB)
        EXPECT_TRUE(offerer->AddCandidate(c));
      if (Has(recA, ConnectionState::Connected) && Has(recB, ConnectionState::Connected)) break;
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(Has(recA, ConnectionState::Connected));
    ASSERT_TRUE(Has(recB, ConnectionState::Connected));
  }

  // Looks through the whole history, so it stays true after a later state change. It locks rec.mu
  // itself and must be called without it.
  static bool Has(Recorder& rec, ConnectionState s) {
    std::lock_guard lock(rec.mu);
    return std::find(rec.states.begin(), rec.states.end(), s) != rec.states.end();
  }

  // Runs after a failed SetUp or Connect too, hence the null checks. Closing first ends the
  // callbacks while the recorders they write to still exist.
  void TearDown() override {
    if (offerer) offerer->Close();
    if (answerer) answerer->Close();
    offerer.reset();
    answerer.reset();
  }

  // Members are destroyed from the last to the first, so the channels and connections go before
  // the recorders their handlers point to, and the factories with their threads go last.
  std::shared_ptr<Factory> factoryA, factoryB;
  Recorder recA, recB;
  std::shared_ptr<Connection> offerer, answerer;
  std::map<std::string, std::shared_ptr<DataChannel>> localChannels;
};

TEST_F(PeerTest, FourChannelsOpenOnBothSidesAndCarryTextAndBinary) {
  Connect();
  ASSERT_TRUE(recB.WaitFor([&] { return recB.opened.size() == 4; }));
  ASSERT_TRUE(recA.WaitFor([&] { return recA.opened.size() == 4; }));
  for (auto& [label, n] : recB.opened)
    EXPECT_EQ(n, 1) << label;
  for (auto& [label, n] : recA.opened)
    EXPECT_EQ(n, 1) << label;

  const uint8_t bin[] = {0, 1, 2, 255};
  ASSERT_TRUE(localChannels["video"]->SendBinary(bin));
  ASSERT_TRUE(localChannels["clip"]->SendText(R"({"text":"hi"})"));
  std::shared_ptr<DataChannel> remoteInput;
  {
    std::lock_guard lock(recB.mu);
    remoteInput = recB.remoteChannels["input"];
  }
  ASSERT_TRUE(remoteInput);
  EXPECT_EQ(remoteInput->State(), ChannelState::Open);
  ASSERT_TRUE(remoteInput->SendText(R"({"t":"mouse"})"));

  ASSERT_TRUE(recB.WaitFor(
      [&] { return recB.messages["video"].size() == 1 && recB.messages["clip"].size() == 1; }));
  ASSERT_TRUE(recA.WaitFor([&] { return recA.messages["input"].size() == 1; }));
  std::lock_guard la(recA.mu), lb(recB.mu);
  // The length is given because the message starts with a zero byte, at which a plain C string
  // would end.
  EXPECT_EQ(recB.messages["video"][0], std::make_pair(std::string("\0\1\2\xff", 4), true));
  EXPECT_EQ(recB.messages["clip"][0], std::make_pair(std::string(R"({"text":"hi"})"), false));
  EXPECT_EQ(recA.messages["input"][0], std::make_pair(std::string(R"({"t":"mouse"})"), false));
}

TEST_F(PeerTest, OrderedDeliveryOfManyMessages) {
  Connect();
  ASSERT_TRUE(recB.WaitFor([&] { return recB.opened.count("files") == 1; }));
  std::vector<uint8_t> chunk(16388);
  // 300 chunks of 16388 bytes are 4916400 bytes, more than nine times the 524288 that the loop
  // below lets the buffer hold before it pauses, so the queue cannot simply take them all.
  const int count = 300;
  for (int i = 0; i < count; ++i) {
    // The index modulo 256 marks the message: number 255 carries 255, number 256 carries 0 and the
    // last, 299, carries 43.
    chunk[0] = static_cast<uint8_t>(i);
    while (localChannels["files"]->BufferedAmount() > 524288)
      std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(localChannels["files"]->SendBinary(chunk));
  }
  // Waits while messages keep arriving; a slow build (a sanitizer's) is slow,
  // not stuck.
  for (size_t seen = 0;;) {
    // Returns as soon as the count differs from seen, so progress restarts the 20 seconds: with
    // 120 messages in, seen becomes 120 and the next wait ends at 121 or more.
    ASSERT_TRUE(recB.WaitFor(
        [&] {
          const size_t n = recB.messages["files"].size();
          return n == count || n != seen;
        },
        20s))
        << "delivery stopped after " << seen << " messages";
    std::lock_guard lock(recB.mu);
    seen = recB.messages["files"].size();
    if (seen == count) break;
  }
  std::lock_guard lock(recB.mu);
  for (int i = 0; i < count; ++i) {
    // Both sides go through uint8_t because char may be signed: the byte for message 200 would
    // otherwise compare as -56.
    ASSERT_EQ(static_cast<uint8_t>(recB.messages["files"][static_cast<size_t>(i)].first[0]),
              static_cast<uint8_t>(i));
  }
}

// A frame's worth of small messages in one call arrives whole and in order,
// the burst included (the sockets' buffers take it); on a closed channel the
// call fails.
TEST_F(PeerTest, SendBinaryAllDeliversEveryMessageInOrder) {
  Connect();
  ASSERT_TRUE(recB.WaitFor([&] { return recB.opened.count("video") == 1; }));
  const int count = 600;
  std::vector<std::vector<uint8_t>> msgs;
  // Sizes run from 300 to 349 and the fill byte is i modulo 256, a pair that repeats after 6400
  // messages at the earliest. The 600 messages thus all differ, and a swap or a loss shows.
  for (int i = 0; i < count; ++i)
    msgs.push_back(std::vector<uint8_t>(300 + i % 50, static_cast<uint8_t>(i)));
  std::vector<std::span<const uint8_t>> spans(msgs.begin(), msgs.end());
  ASSERT_TRUE(localChannels["video"]->SendBinaryAll(spans));
  ASSERT_TRUE(recB.WaitFor([&] { return recB.messages["video"].size() == count; }, 20s));
  {
    std::lock_guard lock(recB.mu);
    for (int i = 0; i < count; ++i)
      ASSERT_EQ(
          recB.messages["video"][static_cast<size_t>(i)].first,
          std::string(msgs[static_cast<size_t>(i)].begin(), msgs[static_cast<size_t>(i)].end()))
          << i;
  }
  localChannels["video"]->Close();
  // The list has to hold a message for this to fail: an empty one sends nothing and succeeds on a
  // closed channel too.
  EXPECT_FALSE(localChannels["video"]->SendBinaryAll(spans).has_value());
}

TEST_F(PeerTest, SelectedPairIsHostToHostOnLoopback) {
  Connect();
  auto pair = offerer->SelectedPair();
  ASSERT_TRUE(pair.has_value()) << pair.error().Message();
  EXPECT_EQ(pair->Local, "host");
  EXPECT_EQ(pair->Remote, "host");
}

TEST_F(PeerTest, CloseReportsClosedOnceAndPeerSeesTheEnd) {
  Connect();
  // Several threads race to close; the connection closes exactly once.
  std::vector<std::thread> closers;
  for (int i = 0; i < 4; ++i)
    closers.emplace_back([&] { offerer->Close(); });
  // A thread that loses the race returns at once, maybe while the winner is still closing, so all
  // are joined before the reports are counted.
  for (auto& t : closers)
    t.join();
  {
    std::lock_guard lock(recA.mu);
    EXPECT_EQ(std::count(recA.states.begin(), recA.states.end(), ConnectionState::Closed), 1);
  }
  EXPECT_EQ(localChannels["video"]->State(), ChannelState::Closed);
  EXPECT_FALSE(localChannels["video"]->SendText("x").has_value());
  // The other side learns of the end: its connection leaves "connected".
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(recB.WaitFor(
      [&] {
        auto last = recB.states.back();
        return last == ConnectionState::Disconnected || last == ConnectionState::Failed ||
               last == ConnectionState::Closed;
      },
      15s));
  std::printf("peer noticed the close after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count()));
}

TEST_F(PeerTest, BlockingCallsRefuseTheSignallingThread) {
  Connect();
  ASSERT_TRUE(recA.WaitFor([&] { return recA.opened.size() == 4; }));
  ASSERT_TRUE(recB.WaitFor([&] { return recB.opened.size() == 4; }));
  std::promise<bool> refused;
  auto fut = refused.get_future();
  // A message callback runs on the signalling thread.
  std::shared_ptr<DataChannel> remoteClip;
  {
    std::lock_guard lock(recB.mu);
    remoteClip = recB.remoteChannels["clip"];
  }
  // Replaces the recorder's handlers on this channel, so recB does not see the message. One
  // message is sent, as a promise takes a single value.
  answerer->Attach(remoteClip, {.OnMessage = [&](std::span<const uint8_t>, bool) {
                     refused.set_value(!answerer->CreateOffer().has_value());
                   }});
  ASSERT_TRUE(localChannels["clip"]->SendText("go"));
  // The time limit turns a callback that hangs into a failed test.
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(fut.get());
}

TEST(PeerErrorsTest, BadInputIsAnError) {
  auto f = Factory::Create();
  ASSERT_TRUE(f.has_value());
  auto conn = (*f)->CreateConnection({}, {});
  ASSERT_TRUE(conn.has_value());
  EXPECT_FALSE((*conn)->SetRemoteDescription("answer", "not sdp").has_value());
  EXPECT_FALSE((*conn)->SetRemoteDescription("bogus", "v=0").has_value());
  EXPECT_FALSE((*conn)->AddCandidate({.Candidate = "candidate:garbage"}).has_value());
  // A well-formed candidate with no remote description to attach to.
  EXPECT_FALSE(
      (*conn)
          ->AddCandidate({.Candidate = "candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host",
                          .SDPMid = "0",
                          .SDPMLineIndex = 0})
          .has_value());
  EXPECT_FALSE((*conn)->SelectedPair().has_value());
  (*conn)->Close();
  EXPECT_FALSE((*conn)->CreateChannel("video", {}).has_value());

  // The library refuses the URL's scheme while creating the connection, so the error comes from
  // here rather than from a later call.
  auto bad = (*f)->CreateConnection({.Servers = {{.URLs = {"nonsense://x"}}}}, {});
  EXPECT_FALSE(bad.has_value());
}

}  // namespace
}  // namespace peer
