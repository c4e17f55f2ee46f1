// WebRTC peer connections and data channels behind a small interface of our
// own. This folder is the only one that includes libwebrtc headers.
//
// Threads: every callback (candidates, connection state, channel open,
// message, close, buffered amount) arrives on the factory's signalling thread.
// Keep callbacks short and never block in them: hand long work to a task of
// your own. The blocking calls below (CreateOffer, SetRemoteDescription, ...)
// wait for that thread, so they fail instead of deadlocking when called from
// it. Send, BufferedAmount, State and Close may be called from any thread,
// including inside callbacks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "protocol/signal.h"

namespace peer {

enum class ConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };
// "new", "connecting", "connected", "disconnected", "failed", "closed".
std::string_view StateName(ConnectionState state);

enum class ChannelState { Connecting, Open, Closing, Closed };

struct ChannelCallbacks {
  std::function<void()> OnOpen;
  // data holds the message; binary tells a binary message from a text one.
  std::function<void(std::span<const uint8_t> data, bool binary)> OnMessage;
  std::function<void()> OnClose;
  // The buffered amount fell from above the channel's low threshold to the
  // threshold or below. Senders waiting for room wait for this, no polling.
  std::function<void()> OnBufferedAmountLow;
};

class DataChannel {
 public:
  virtual ~DataChannel() = default;
  virtual const std::string& Label() const = 0;
  virtual ChannelState State() const = 0;
  // Bytes queued by Send and not yet handed to the transport.
  virtual uint64_t BufferedAmount() const = 0;
  // Where OnBufferedAmountLow fires; 0 until set.
  virtual void SetBufferedAmountLowThreshold(uint64_t bytes) = 0;
  virtual base::Status SendText(std::string_view text) = 0;
  virtual base::Status SendBinary(std::span<const uint8_t> data) = 0;
  // Sends the messages in order, stopping at the first that fails. One
  // trip to the library's thread for all of them: a frame of small tiles
  // sent one by one pays a thread hand-off per message.
  virtual base::Status SendBinaryAll(std::span<const std::span<const uint8_t>> messages) {
    for (std::span<const uint8_t> m : messages) {
      if (base::Status st = SendBinary(m); !st) return st;
    }
    return {};
  }
  virtual void Close() = 0;
};

struct CandidateTypes {
  std::string Local;  // "host", "srflx", "prflx" or "relay"
  std::string Remote;
};

struct ConnectionCallbacks {
  // One local candidate; nothing is reported for the end of gathering.
  std::function<void(const protocol::CandidateInit&)> OnCandidate;
  std::function<void(ConnectionState)> OnState;
  // A channel the other side created. Set its callbacks with Attach before
  // returning: messages cannot arrive until this callback has returned.
  std::function<void(std::shared_ptr<DataChannel>)> OnChannel;
};

class Connection {
 public:
  virtual ~Connection() = default;

  // An ordered, reliable channel negotiated in-band.
  virtual base::Result<std::shared_ptr<DataChannel>> CreateChannel(const std::string& label,
                                                                   ChannelCallbacks callbacks) = 0;
  // Sets the callbacks of a channel received through OnChannel.
  virtual void Attach(const std::shared_ptr<DataChannel>& channel, ChannelCallbacks callbacks) = 0;

  virtual base::Result<std::string> CreateOffer() = 0;
  virtual base::Result<std::string> CreateAnswer() = 0;
  virtual base::Status SetLocalDescription(std::string_view type, const std::string& sdp) = 0;
  virtual base::Status SetRemoteDescription(std::string_view type, const std::string& sdp) = 0;
  virtual base::Status AddCandidate(const protocol::CandidateInit& candidate) = 0;

  // The types of the selected candidate pair, once connected.
  virtual base::Result<CandidateTypes> SelectedPair() = 0;

  // Closes every channel and the connection. The first call reports Closed
  // through OnState (on the calling thread) unless that was reported already;
  // later calls do nothing. No callback runs after Close returns, except that
  // one.
  virtual void Close() = 0;
};

// How long the library's signalling thread spent in our observers (every
// callback above runs inside one), over all connections of the process since
// the last reset. For benchmarks: that thread is shared, so the longest stay
// is the longest stall any connection saw because of us.
struct CallbackBusy {
  std::chrono::nanoseconds Longest{0};
  std::string Where;  // the observer method (and channel) of the longest stay
  // The most CPU time the thread itself spent in one stay, and where.
  std::chrono::nanoseconds LongestCPU{0};
  std::string WhereCPU;
  uint64_t Count = 0;
  uint64_t Over1ms = 0;  // stays longer than 1 ms
  uint64_t Over5ms = 0;  // and than 5 ms
};
CallbackBusy CallbackBusyStats();
void ResetCallbackBusyStats();

struct FactoryOptions {
  // Gather candidates on loopback interfaces too (tests on 127.0.0.1).
  bool AllowLoopback = false;
};

// Owns the network, worker and signalling threads. Connections keep their
// factory alive.
class Factory {
 public:
  virtual ~Factory() = default;

  static base::Result<std::shared_ptr<Factory>> Create(FactoryOptions options = {});
  // The process-wide factory, made at first use with the options given to
  // ConfigureShared before that.
  static base::Result<std::shared_ptr<Factory>> Shared();
  static void ConfigureShared(FactoryOptions options);

  // Servers with a user name get their credentials; the others none.
  virtual base::Result<std::shared_ptr<Connection>> CreateConnection(
      const protocol::IceSettings& ice, ConnectionCallbacks callbacks) = 0;
};

}  // namespace peer
