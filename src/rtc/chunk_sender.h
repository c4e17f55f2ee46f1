// Sending a file's bytes on the "files" channel under flow control, the same
// way on both ends of a session.
//
// The rule: send while the channel's buffered amount is at most the high-water
// mark, otherwise wait for the channel's low-water notification (the channel's
// low threshold is set to the mark, so the wait ends exactly when sending may
// resume; there is no polling). The mark is local buffering only; the peer
// sees nothing of it. A small mark keeps small messages on the same connection
// (input, listings) from queueing behind bulk data.
//
// Threads: Send runs on a worker of the caller's, never on the library's
// thread (it blocks). OnLow is called from the channel's OnBufferedAmountLow,
// Stop from anywhere.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "base/error.h"
#include "rtc/peer.h"

namespace peer {

// Where both ends keep the files channel's buffered amount.
inline constexpr uint64_t FileHighWater = 65536;

class ChunkSender {
 public:
  // Sets ch's low threshold to highWater.
  ChunkSender(std::shared_ptr<DataChannel> ch, uint64_t highWater = FileHighWater);

  // Wire to the channel's OnBufferedAmountLow.
  void OnLow();
  // Ends every wait for good: Send returns SendStopped. Idempotent.
  void Stop();
  bool Stopped() const;

  // Blocks until the channel has room (true) or Stop was called (false).
  bool WaitForRoom();

  enum Outcome { SendDone, SendStopped, SendCancelled };
  using Reader = std::function<base::Result<size_t>(std::span<uint8_t> into)>;
  // Sends chunks of transfer id read by read (0 bytes: the end) until the end,
  // Stop or cancelled() (asked before each chunk). progress(total) follows
  // each chunk handed to the channel. Errors: the reader's, unwrapped, or the
  // channel's with the prefix "send: ".
  base::Result<Outcome> Send(uint32_t id, const Reader& read,
                             const std::function<bool()>& cancelled = nullptr,
                             const std::function<void(int64_t)>& progress = nullptr);

  DataChannel& Channel() const { return *ch; }

 private:
  const std::shared_ptr<DataChannel> ch;
  const uint64_t highWater;
  mutable std::mutex mu;  // guards generation and stopped
  std::condition_variable cv;
  uint64_t generation = 0;  // bumped by each low-water notification
  bool stopped = false;
};

}  // namespace peer
