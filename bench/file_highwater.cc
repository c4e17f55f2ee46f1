// How the send buffer's high-water mark of file transfers affects bulk
// throughput and the latency of small input events sent on another channel
// of the same connection during the transfer.
//
// Two peer factories in one process (each with its own network, worker and
// signalling threads, as two processes would have) connect on loopback with
// a "files" and an "input" channel. The sender streams 16388-byte chunk
// messages with the file transfer's rule (send while the buffered amount is
// at most the mark; otherwise wait for the channel's drain callback or 5 ms)
// while another thread sends 100 small input-sized text messages a second,
// each carrying its send time. The receiver records the arrival of every
// byte and every input message.
//
// Run: build/bench/file_highwater [-mib MiB per run, default 64] [-runs runs
// per mark, default 3] [-mark BYTES ..., default 524288 262144 131072 65536
// 32768]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "command_line.h"
#include "rtc/peer.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t chunkLen = 16388;

struct Side {
  std::mutex mu;  // guards candidates
  std::deque<protocol::CandidateInit> candidates;
};

struct Receiver {
  std::atomic<uint64_t> bytes{0};
  std::mutex mu;                  // guards latencies
  std::vector<double> latencies;  // milliseconds
  std::atomic<bool> filesOpen{false}, inputOpen{false};
};

struct Room {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t generation = 0;
  void Bump() {
    {
      std::lock_guard lock(mu);
      ++generation;
    }
    cv.notify_all();
  }
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "file_highwater: {}\n", what);
  std::exit(1);
}

struct Result {
  double mbps = 0;
  double p50 = 0, p95 = 0, p99 = 0, max = 0;
  size_t events = 0;
};

Result run(uint64_t mark, size_t totalBytes) {
  auto fa = peer::Factory::Create({.AllowLoopback = true});
  auto fb = peer::Factory::Create({.AllowLoopback = true});
  if (!fa || !fb) die("factory");
  Side sa, sb;
  Receiver recv;
  Room room;

  auto a = (*fa)->CreateConnection({}, {.OnCandidate = [&](const protocol::CandidateInit& c) {
                                     std::lock_guard lock(sa.mu);
                                     sa.candidates.push_back(c);
                                   }});
  if (!a) die("connection a");
  std::shared_ptr<peer::Connection> aconn = *a;
  // Channels are announced only after the offer is applied, by when weakB is set.
  std::weak_ptr<peer::Connection> weakB;
  auto b = (*fb)->CreateConnection(
      {}, {.OnCandidate =
               [&](const protocol::CandidateInit& c) {
                 std::lock_guard lock(sb.mu);
                 sb.candidates.push_back(c);
               },
           .OnChannel =
               [&](std::shared_ptr<peer::DataChannel> ch) {
                 auto conn = weakB.lock();
                 if (!conn) return;
                 if (ch->Label() == "files") {
                   conn->Attach(ch, {.OnOpen = [&] { recv.filesOpen = true; },
                                     .OnMessage = [&](std::span<const uint8_t> data,
                                                      bool) { recv.bytes += data.size() - 4; }});
                 } else {
                   conn->Attach(
                       ch, {.OnOpen = [&] { recv.inputOpen = true; },
                            .OnMessage =
                                [&](std::span<const uint8_t> data, bool) {
                                  std::string text(data.begin(), data.end());
                                  auto pos = text.find("\"t\":");
                                  if (pos == std::string::npos) return;
                                  int64_t sent = std::strtoll(text.c_str() + pos + 4, nullptr, 10);
                                  int64_t now = Clock::now().time_since_epoch().count();
                                  std::lock_guard lock(recv.mu);
                                  recv.latencies.push_back(static_cast<double>(now - sent) / 1e6);
                                }});
                 }
               }});
  if (!b) die("connection b");
  std::shared_ptr<peer::Connection> bconn = *b;
  weakB = bconn;

  auto files = aconn->CreateChannel("files", {.OnBufferedAmountLow = [&] { room.Bump(); }});
  auto input = aconn->CreateChannel("input", {});
  if (!files || !input) die("channels");

  auto offer = aconn->CreateOffer();
  if (!offer || !aconn->SetLocalDescription("offer", *offer)) die("offer");
  if (!bconn->SetRemoteDescription("offer", *offer)) die("remote offer");
  auto answer = bconn->CreateAnswer();
  if (!answer || !bconn->SetLocalDescription("answer", *answer)) die("answer");
  if (!aconn->SetRemoteDescription("answer", *answer)) die("remote answer");

  auto deadline = Clock::now() + 20s;
  while (!(recv.filesOpen && recv.inputOpen)) {
    if (Clock::now() > deadline) die("channels did not open");
    for (auto [from, to] : {std::pair{&sa, bconn.get()}, std::pair{&sb, aconn.get()}}) {
      std::deque<protocol::CandidateInit> batch;
      {
        std::lock_guard lock(from->mu);
        batch.swap(from->candidates);
      }
      for (auto& c : batch)
        (void)to->AddCandidate(c);
    }
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(200ms);

  std::atomic<bool> done{false};
  std::thread events([&] {
    auto next = Clock::now();
    while (!done) {
      // About the size of a mouse move record on "input".
      std::string msg =
          fmt::format(R"({{"type":"mouse","action":"move","x":0.51234,"y":0.49876,"t":{}}})",
                      Clock::now().time_since_epoch().count());
      (void)(*input)->SendText(msg);
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
  });

  std::vector<uint8_t> chunk(chunkLen, 0x5a);
  auto start = Clock::now();
  size_t sent = 0;
  while (sent < totalBytes) {
    for (;;) {
      uint64_t seen;
      {
        std::lock_guard lock(room.mu);
        seen = room.generation;
      }
      if ((*files)->BufferedAmount() <= mark) break;
      std::unique_lock lock(room.mu);
      room.cv.wait_for(lock, 5ms, [&] { return room.generation != seen; });
    }
    if (!(*files)->SendBinary(chunk)) die("send");
    sent += chunkLen - 4;
  }
  while (recv.bytes < totalBytes) {
    if (Clock::now() - start > 120s) die("transfer stalled");
    std::this_thread::sleep_for(1ms);
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  done = true;
  events.join();
  std::this_thread::sleep_for(100ms);

  Result r;
  r.mbps = static_cast<double>(totalBytes) / 1e6 / secs;
  std::vector<double> lat;
  {
    std::lock_guard lock(recv.mu);
    lat = recv.latencies;
  }
  r.events = lat.size();
  r.p50 = percentile(lat, 0.50);
  r.p95 = percentile(lat, 0.95);
  r.p99 = percentile(lat, 0.99);
  r.max = lat.empty() ? 0 : *std::max_element(lat.begin(), lat.end());
  aconn->Close();
  bconn->Close();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int mibFlag = 64, runs = 3;
  std::vector<uint64_t> marks;
  base::FlagSet flags("file_highwater");
  flags.Int("mib", &mibFlag, "MiB sent per run", {.Min = 1});
  flags.Int("runs", &runs, "runs per mark", {.Min = 1});
  flags.Func(
      "mark", "send-buffer mark in bytes to measure (repeatable)",
      [&marks](std::string_view v) -> base::Status {
        auto n = base::ParseFlagInt(v, {.Min = 1, .Max = INT64_MAX});
        if (!n) return base::Fail(n.error());
        marks.push_back(static_cast<uint64_t>(*n));
        return {};
      },
      "524288, 262144, 131072, 65536 and 32768");
  flags.SetValueName("mark", "BYTES");
  bench::ParseCommandLine(flags, argc, argv);
  if (marks.empty()) marks = {524288, 262144, 131072, 65536, 32768};
  const size_t mib = static_cast<size_t>(mibFlag);
  fmt::print("{} MiB per run in 16388-byte chunks, input events at 100 Hz on a second channel\n",
             mib);
  fmt::print("{:>8} {:>4} {:>8} {:>9} {:>9} {:>9} {:>9} {:>7}\n", "mark", "run", "MB/s", "p50 ms",
             "p95 ms", "p99 ms", "max ms", "events");
  for (uint64_t mark : marks) {
    for (int i = 0; i < runs; ++i) {
      Result r = run(mark, mib << 20);
      fmt::print("{:>8} {:>4} {:>8.1f} {:>9.2f} {:>9.2f} {:>9.2f} {:>9.2f} {:>7}\n", mark, i + 1,
                 r.mbps, r.p50, r.p95, r.p99, r.max, r.events);
      std::fflush(stdout);
    }
  }
}
