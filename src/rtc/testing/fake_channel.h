// A peer::DataChannel for tests: it keeps every message sent on it and
// reports whatever buffered amount the test sets, so that flow control can be
// driven to exact values a real connection cannot be made to hold. It knows
// nothing of what the messages mean; tests decode them themselves.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rtc/peer.h"

namespace peer::testing {

class FakeChannel : public DataChannel {
 public:
  // One message, as it was handed to SendText or SendBinary.
  struct Sent {
    bool binary = false;
    std::vector<uint8_t> data;
  };

  explicit FakeChannel(std::string label) : label(std::move(label)) {}

  const std::string& Label() const override { return label; }
  // Always open: the tests drive the ends of their transfers themselves.
  ChannelState State() const override { return ChannelState::Open; }
  uint64_t BufferedAmount() const override;
  void SetBufferedAmountLowThreshold(uint64_t bytes) override { lowThreshold = bytes; }
  base::Status SendText(std::string_view text) override;
  base::Status SendBinary(std::span<const uint8_t> data) override;
  void Close() override {}

  // What was sent, in order.
  std::vector<Sent> Messages() const;
  // The text messages only, in order.
  std::vector<std::string> Texts() const;
  // Waits until at least n messages were sent.
  bool WaitCount(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until pred holds, trying it first and again after each send. pred
  // runs without the channel's lock (it may read Messages or Texts), and
  // sends made while it runs are taken together, so a slow pred over many
  // messages does not hold the senders up.
  bool WaitUntil(const std::function<bool()>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // What BufferedAmount reports.
  std::atomic<uint64_t> buffered{0};
  // When not 0, the buffered amount each binary send leaves behind.
  std::atomic<uint64_t> bufferedAfterSend{0};
  // What the sender set with SetBufferedAmountLowThreshold.
  std::atomic<uint64_t> lowThreshold{0};
  // How often a sender looked at the buffered amount: a sender that has
  // looked is in its wait or past it.
  mutable std::atomic<int> bufferedReads{0};
  // Runs before each binary send (set before anything sends); an error from
  // it fails the send, which then records nothing.
  std::function<base::Status()> beforeBinary;

 private:
  base::Status record(bool binary, std::span<const uint8_t> data);

  const std::string label;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<Sent> sent;  // under mu
};

}  // namespace peer::testing
