/*
 * Records what is sent and lets a test thread wait for it. Both send methods go through record,
 * which appends a copy of the bytes under mu and then notifies cv; the waits and the snapshot
 * getters read the same list under the same lock.
 */
#include "rtc/testing/fake_channel.h"

namespace peer::testing {

uint64_t FakeChannel::BufferedAmount() const {
  ++bufferedReads;
  return buffered.load();
}

base::Status FakeChannel::SendText(std::string_view text) {
  return record(false, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

base::Status FakeChannel::SendBinary(std::span<const uint8_t> data) {
  return record(true, data);
}

std::vector<FakeChannel::Sent> FakeChannel::Messages() const {
  std::lock_guard lock(mu);
  return sent;
}

std::vector<std::string> FakeChannel::Texts() const {
  std::lock_guard lock(mu);
  std::vector<std::string> out;
  for (auto& s : sent) {
    if (!s.binary) out.emplace_back(s.data.begin(), s.data.end());
  }
  return out;
}

bool FakeChannel::WaitCount(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, timeout, [&] { return sent.size() >= n; });
}

bool FakeChannel::WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Counted before pred runs, so a send that lands while pred is running already differs from
    // seen and the wait below returns at once.
    size_t seen;
    {
      std::lock_guard lock(mu);
      seen = sent.size();
    }
    if (pred()) return true;
    std::unique_lock lock(mu);
    if (!cv.wait_until(lock, deadline, [&] { return sent.size() != seen; })) return false;
  }
}

base::Status FakeChannel::record(bool binary, std::span<const uint8_t> data) {
  // Called without mu held, so the hook can block or read Messages without stopping other threads.
  if (binary && beforeBinary) {
    if (auto st = beforeBinary(); !st) return st;
  }
  {
    std::lock_guard lock(mu);
    sent.push_back({binary, std::vector<uint8_t>(data.begin(), data.end())});
    // Set under the same lock as the append, so a waiter woken by this message also finds the new
    // amount.
    if (binary && bufferedAfterSend != 0) buffered = bufferedAfterSend.load();
  }
  cv.notify_all();
  return {};
}

}  // namespace peer::testing
