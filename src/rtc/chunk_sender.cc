/*
 * Reads one block at a time behind a chunk header, waits until the channel has room, then hands
 * header and data over as one message. OnLow and Stop change state under the mutex and wake the
 * waiter, which looks at the buffered amount again after each new generation. The stopped flag is
 * never cleared, so a stopped sender cannot be used again.
 */
#include "rtc/chunk_sender.h"

#include <algorithm>
#include <array>

#include "protocol/files.h"

namespace peer {

ChunkSender::ChunkSender(std::shared_ptr<DataChannel> channel, uint64_t mark)
    : ch(std::move(channel)), highWater(mark) {
  ch->SetBufferedAmountLowThreshold(highWater);
}

void ChunkSender::OnLow() {
  {
    std::lock_guard lock(mu);
    generation++;
  }
  cv.notify_all();
}

void ChunkSender::Stop() {
  {
    std::lock_guard lock(mu);
    stopped = true;
  }
  cv.notify_all();
}

bool ChunkSender::Stopped() const {
  std::lock_guard lock(mu);
  return stopped;
}

bool ChunkSender::WaitForRoom() {
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard lock(mu);
      if (stopped) return false;
      seen = generation;
    }
    // Read with no lock held. A drain to the mark after this read bumps the
    // generation, so the wait below cannot miss it.
    if (ch->BufferedAmount() <= highWater) return true;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stopped || generation != seen; });
  }
}

base::Result<ChunkSender::Outcome> ChunkSender::Send(uint32_t id, const Reader& read,
                                                     const std::function<bool()>& cancelled,
                                                     const std::function<void(int64_t)>& progress) {
  std::array<uint8_t, protocol::ChunkHeaderLen + protocol::FileChunkSize> msg;
  auto header = protocol::EncodeChunkHeader(id);
  std::copy(header.begin(), header.end(), msg.begin());
  // The reader writes straight after the header, which is encoded once and reused for each chunk.
  const std::span<uint8_t> block(msg.data() + protocol::ChunkHeaderLen, protocol::FileChunkSize);
  int64_t total = 0;
  for (;;) {
    if (Stopped()) return SendStopped;
    if (cancelled && cancelled()) return SendCancelled;
    auto n = read(block);
    if (!n) return base::Fail(n.error());
    // An empty source therefore sends no message at all.
    if (*n == 0) return SendDone;
    if (!WaitForRoom()) return SendStopped;
    // The wait may have been long, so cancellation is asked again before the block goes out.
    if (cancelled && cancelled()) return SendCancelled;
    auto st = ch->SendBinary(std::span<const uint8_t>(msg.data(), protocol::ChunkHeaderLen + *n));
    if (!st) {
      // A send that fails once Stop was called counts as stopped, not as an error.
      if (Stopped()) return SendStopped;
      return base::Fail(base::Wrap(st.error(), "send"));
    }
    total += static_cast<int64_t>(*n);
    if (progress) progress(total);
  }
}

}  // namespace peer
