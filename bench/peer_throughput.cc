// Data-channel throughput between two processes on loopback: 16388-byte
// messages (a file chunk with its header) sent while the buffered amount is
// at most a high-water mark, for each of two marks. Prints MB/s.
//
// The two processes speak SDP and candidates over a socket pair; the child
// is forked before either side starts any library thread.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "rtc/peer.h"

namespace {

using namespace std::chrono_literals;

constexpr size_t messageSize = 16388;
// 64 MiB is 4095 whole messages and a last one of 4 bytes (4095 * 16388 = 67108860), so a run
// sends exactly 67108864 bytes. The receiver finds the end of a run by this total, so both
// processes must use the same value.
constexpr size_t totalBytes = 64u << 20;

// Framed messages over the socket pair: kind byte, 32-bit length, payload.
struct Pipe {
  int fd;
  // Held for a whole frame, since the candidate callback and the negotiating code may write from
  // different threads and their bytes must not interleave.
  std::mutex writeMu;

  void Write(char kind, const std::string& payload) {
    std::lock_guard lock(writeMu);
    uint32_t n = static_cast<uint32_t>(payload.size());
    std::string frame(1, kind);
    frame.append(reinterpret_cast<const char*>(&n), 4);
    frame += payload;
    for (size_t off = 0; off < frame.size();) {
      ssize_t w = ::write(fd, frame.data() + off, frame.size() - off);
      if (w <= 0) return;
      off += static_cast<size_t>(w);
    }
  }
  bool ReadFull(void* buf, size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
      ssize_t r = ::read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  // False ends the callers' loops, which is how a side notices that the other has closed its end.
  // An empty payload, as with 'd' and 'q', succeeds without reading more.
  bool Read(char& kind, std::string& payload) {
    uint32_t n;
    if (!ReadFull(&kind, 1) || !ReadFull(&n, 4)) return false;
    payload.resize(n);
    return ReadFull(payload.data(), n);
  }
};

// Joins mid, line index and candidate with newlines, as in "0\n0\ncandidate:1". A missing mid is
// sent as the empty string and a missing index as 0. The mid must hold no newline, or the fields
// shift.
std::string encodeCandidate(const protocol::CandidateInit& c) {
  return c.SDPMid.value_or("") + "\n" + std::to_string(c.SDPMLineIndex.value_or(0)) + "\n" +
         c.Candidate;
}

// For "0\n0\ncandidate:1", a is 1 and b is 3, so the index is the one character between them. The
// candidate is all that follows the second newline.
protocol::CandidateInit decodeCandidate(const std::string& s) {
  size_t a = s.find('\n'), b = s.find('\n', a + 1);
  return {s.substr(b + 1), s.substr(0, a),
          static_cast<uint16_t>(std::stoi(s.substr(a + 1, b - a - 1))), std::nullopt};
}

// The receiving side: answers, counts bytes, reports each run's end.
int receiver(Pipe& pipe) {
  auto factory = peer::Factory::Create({.AllowLoopback = true});
  if (!factory) return 1;
  std::shared_ptr<peer::Connection> pc;
  size_t received = 0;
  auto conn = (*factory)->CreateConnection(
      {}, {.OnCandidate =
               [&](const protocol::CandidateInit& c) { pipe.Write('c', encodeCandidate(c)); },
           .OnChannel =
               [&](std::shared_ptr<peer::DataChannel> ch) {
                 pc->Attach(ch, {.OnMessage = [&](std::span<const uint8_t> data, bool) {
                              received += data.size();
                              // The count is never reset: the first run ends at 67108864 and the
                              // second at 134217728, both multiples of totalBytes. No message in
                              // between lands on one, so 'd' goes out once a run, provided no byte
                              // is lost.
                              if (received % totalBytes == 0) pipe.Write('d', "");
                            }});
               }});
  if (!conn) return 1;
  pc = *conn;
  char kind;
  std::string payload;
  while (pipe.Read(kind, payload)) {
    if (kind == 'o') {
      if (!pc->SetRemoteDescription("offer", payload)) return 1;
      auto answer = pc->CreateAnswer();
      if (!answer || !pc->SetLocalDescription("answer", *answer)) return 1;
      pipe.Write('a', *answer);
    } else if (kind == 'c') {
      (void)pc->AddCandidate(decodeCandidate(payload));
    } else if (kind == 'q') {
      break;
    }
  }
  pc->Close();
  return 0;
}

int sender(Pipe& pipe) {
  auto factory = peer::Factory::Create({.AllowLoopback = true});
  if (!factory) return 1;
  std::mutex mu;
  std::condition_variable cv;
  // Shared under mu: the callbacks and the reader thread set these, and the main thread waits on
  // them.
  bool open = false, drained = false;
  int runsDone = 0;
  auto conn =
      (*factory)->CreateConnection({}, {.OnCandidate = [&](const protocol::CandidateInit& c) {
                                     pipe.Write('c', encodeCandidate(c));
                                   }});
  if (!conn) return 1;
  auto pc = *conn;
  auto ch = pc->CreateChannel("files", {.OnOpen =
                                            [&] {
                                              std::lock_guard lock(mu);
                                              open = true;
                                              cv.notify_all();
                                            },
                                        .OnBufferedAmountLow =
                                            [&] {
                                              std::lock_guard lock(mu);
                                              drained = true;
                                              cv.notify_all();
                                            }});
  if (!ch) return 1;
  auto offer = pc->CreateOffer();
  if (!offer || !pc->SetLocalDescription("offer", *offer)) return 1;
  pipe.Write('o', *offer);
  // Takes the child's frames while the main thread sends. It ends when Read fails, as it does once
  // the child has exited.
  std::thread reader([&] {
    char kind;
    std::string payload;
    while (pipe.Read(kind, payload)) {
      if (kind == 'a') {
        (void)pc->SetRemoteDescription("answer", payload);
      } else if (kind == 'c') {
        (void)pc->AddCandidate(decodeCandidate(payload));
      } else if (kind == 'd') {
        std::lock_guard lock(mu);
        ++runsDone;
        cv.notify_all();
      }
    }
  });
  {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 20s, [&] { return open; })) {
      std::fprintf(stderr, "channel did not open\n");
      return 1;
    }
  }
  std::vector<uint8_t> msg(messageSize, 0x5A);
  int run = 0;
  for (uint64_t mark : {uint64_t{524288}, uint64_t{65536}}) {
    auto start = std::chrono::steady_clock::now();
    for (size_t sent = 0; sent < totalBytes;) {
      size_t n = std::min(messageSize, totalBytes - sent);
      // Send while the buffered amount is at most the mark; otherwise wait
      // for the channel to report that it drained.
      while ((*ch)->BufferedAmount() > mark) {
        std::unique_lock lock(mu);
        // A drain reported between the check above and this reset is forgotten, so the wait is
        // capped at 5 ms and the loop looks at the amount again.
        drained = false;
        cv.wait_for(lock, 5ms, [&] { return drained; });
      }
      // The check comes before the send, so the buffered amount can pass the mark by one message:
      // up to 65536 + 16388 = 81924.
      if (!(*ch)->SendBinary(std::span<const uint8_t>(msg.data(), n))) {
        std::fprintf(stderr, "send failed\n");
        return 1;
      }
      sent += n;
    }
    ++run;
    std::unique_lock lock(mu);
    // The time runs until the receiver reports the run, not until the last send returns, so data
    // still buffered is counted. runsDone adds up over both runs, hence the comparison with run.
    cv.wait_for(lock, 120s, [&] { return runsDone >= run; });
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // MB is 10^6 bytes here, while the size is in MiB: 64 MiB in 0.50 s prints as 134.2 MB/s.
    std::printf("high-water %6llu: %zu MiB in %.2f s = %.1f MB/s\n",
                static_cast<unsigned long long>(mark), totalBytes >> 20, secs,
                static_cast<double>(totalBytes) / secs / 1e6);
  }
  // The child leaves its loop on 'q' and exits, which closes its end of the socket; the reader
  // then sees the end of the stream and join returns. Joining first would leave both sides waiting
  // in read.
  pipe.Write('q', "");
  ::shutdown(pipe.fd, SHUT_WR);
  reader.join();
  pc->Close();
  return 0;
}

}  // namespace

int main() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    Pipe p{fds[1], {}};
    _exit(receiver(p));
  }
  // With this copy left open, the reader would see no end of stream after the child exits, and
  // join would hang.
  close(fds[1]);
  Pipe p{fds[0], {}};
  int rc = sender(p);
  int status = 0;
  waitpid(pid, &status, 0);
  return rc;
}
