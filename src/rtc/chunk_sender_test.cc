/*
 * Runs the sender against fake channels and checks the messages, the progress totals and how each
 * send ends. Tests that need a blocked sender run a second thread and synchronise on the number of
 * times the buffered amount was read, so they need no sleeps.
 */
#include "rtc/chunk_sender.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/files.h"
#include "rtc/testing/fake_channel.h"

namespace peer {
namespace {

using testing::FakeChannel;

// A reader over bytes in memory.
ChunkSender::Reader over(const std::vector<uint8_t>& bytes) {
  // The position is shared because the reader may be copied as a std::function; copies then
  // continue from the same place. The bytes are held by reference and must outlive the reader.
  auto at = std::make_shared<size_t>(0);
  return [&bytes, at](std::span<uint8_t> into) -> base::Result<size_t> {
    size_t n = std::min(into.size(), bytes.size() - *at);
    if (n > 0) std::memcpy(into.data(), bytes.data() + *at, n);
    *at += n;
    return n;
  };
}

// A fake channel that tells when a sender has looked at its buffered amount:
// a sender that looked and found no room is in its wait or on its way there.
class WatchedChannel : public FakeChannel {
 public:
  WatchedChannel() : FakeChannel("files") {}
  uint64_t BufferedAmount() const override {
    // The amount is taken before the read is counted. Once WaitReads returns, a test may change
    // the amount without affecting the look just counted.
    uint64_t v = FakeChannel::BufferedAmount();
    std::lock_guard lock(mu);
    reads++;
    cv.notify_all();
    return v;
  }
  // Waits until the amount was read more than n times; returns the count.
  int WaitReads(int n) const {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return reads > n; });
    return reads;
  }

 private:
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  mutable int reads = 0;
};

TEST(ChunkSenderTest, SendsTheBytesAsNumberedChunks) {
  struct testCase {
    size_t size;
    size_t chunks;
  };
  // Sizes lie around the 16384-byte block: exactly one block gives one chunk, one byte more gives
  // two, and three blocks plus 7 bytes give four.
  for (auto tc : {testCase{0, 0}, testCase{1, 1}, testCase{16384, 1}, testCase{16385, 2},
                  testCase{3 * 16384 + 7, 4}}) {
    SCOPED_TRACE(tc.size);
    auto ch = std::make_shared<FakeChannel>("files");
    ChunkSender s(ch, 1000);
    EXPECT_EQ(ch->lowThreshold, 1000u);
    std::vector<uint8_t> bytes(tc.size);
    for (size_t i = 0; i < bytes.size(); i++)
      bytes[i] = static_cast<uint8_t>(i * 7);
    std::vector<int64_t> progress;
    // The id 258 does not fit one byte; cut to eight bits it would come back as 2.
    auto out = s.Send(258, over(bytes), nullptr, [&](int64_t n) { progress.push_back(n); });
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, ChunkSender::SendDone);
    auto msgs = ch->Messages();
    ASSERT_EQ(msgs.size(), tc.chunks);
    std::vector<uint8_t> joined;
    for (auto& m : msgs) {
      ASSERT_TRUE(m.binary);
      auto c = protocol::DecodeChunk(m.data);
      ASSERT_TRUE(c);
      EXPECT_EQ(c->ID, 258u);
      joined.insert(joined.end(), c->Data.begin(), c->Data.end());
    }
    EXPECT_EQ(joined, bytes);
    ASSERT_EQ(progress.size(), tc.chunks);
    if (!progress.empty()) {
      EXPECT_EQ(progress.back(), int64_t(tc.size));
    }
  }
}

TEST(ChunkSenderTest, WaitsAboveTheMarkUntilTheLowWaterNotification) {
  auto ch = std::make_shared<WatchedChannel>();
  ChunkSender s(ch, 65536);
  ch->buffered = 65537;  // one byte over the mark: no room
  std::vector<uint8_t> bytes(100);
  std::atomic<bool> done{false};
  std::thread sender([&] {
    // An error result turns into SendStopped here, so it fails the comparison instead of being
    // dereferenced.
    EXPECT_EQ(s.Send(1, over(bytes)).value_or(ChunkSender::SendStopped), ChunkSender::SendDone);
    done = true;
  });
  // The sender looked and found no room; a notification that leaves the
  // amount above the mark sends nothing.
  int reads = ch->WaitReads(0);
  s.OnLow();
  // Waits for a second look, which proves the sender woke up and found the amount still too high
  // before the message list is checked.
  ch->WaitReads(reads);
  EXPECT_TRUE(ch->Messages().empty());
  ch->buffered = 65536;  // exactly at the mark: room
  s.OnLow();
  sender.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(ch->Messages().size(), 1u);
}

TEST(ChunkSenderTest, StopCancelAndErrorsEndTheSend) {
  std::vector<uint8_t> bytes(50000);
  {
    auto ch = std::make_shared<WatchedChannel>();
    ChunkSender s(ch);
    // 1048576 is far above the default mark of 65536, so the sender blocks until Stop.
    ch->buffered = 1 << 20;
    std::thread stopper([&] {
      ch->WaitReads(0);
      s.Stop();
    });
    auto out = s.Send(1, over(bytes));
    // Joined before the assertion, since a failing ASSERT returns at once and destroying a
    // joinable thread ends the program.
    stopper.join();
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, ChunkSender::SendStopped);
    // Stop lasts: a later wait returns false without looking at the channel.
    EXPECT_FALSE(s.WaitForRoom());
  }
  {
    auto ch = std::make_shared<FakeChannel>("files");
    ChunkSender s(ch);
    int asked = 0;
    // Cancellation is asked twice per chunk, before the read and before the send. Asks 1 and 2 let
    // the first chunk out, ask 3 allows the second read, and ask 4 cancels before that block is
    // sent.
    auto out = s.Send(1, over(bytes), [&] { return ++asked > 3; });
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, ChunkSender::SendCancelled);
    EXPECT_LE(ch->Messages().size(), 2u);
  }
  {
    auto ch = std::make_shared<FakeChannel>("files");
    ChunkSender s(ch);
    auto out = s.Send(1, [](std::span<uint8_t>) -> base::Result<size_t> {
      return base::Fail("read x: input/output error");
    });
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Message(), "read x: input/output error");
  }
  {
    auto ch = std::make_shared<FakeChannel>("files");
    // The channel refuses the message while the sender is not stopped, so the error is passed on
    // with the "send: " prefix.
    ch->beforeBinary = [] { return base::Status(base::Fail("channel files is not open")); };
    ChunkSender s(ch);
    auto out = s.Send(1, over(bytes));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Message(), "send: channel files is not open");
  }
}

}  // namespace
}  // namespace peer
