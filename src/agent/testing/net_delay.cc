// net-delay: holds every packet of an NFQUEUE queue for a fixed time, then
// lets it go, for tests that need a slow link where the kernel has no netem.
// Packets keep their order. Prints "ready" once bound to the queue; ends on
// SIGTERM or SIGINT (packets still held are then released).
//
//   iptables -A OUTPUT -o veth0 -j NFQUEUE --queue-num 7
//   net-delay --queue 7 --ms 100
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>

#include <arpa/inet.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <poll.h>
#include <signal.h>

namespace {

using Clock = std::chrono::steady_clock;

struct Held {
  uint32_t ID;
  Clock::time_point Due;
};

std::deque<Held> held;
std::chrono::milliseconds delay{100};
volatile sig_atomic_t stopping = 0;

int onPacket(nfq_q_handle*, nfgenmsg*, nfq_data* nfa, void*) {
  if (auto* ph = nfq_get_msg_packet_hdr(nfa)) {
    held.push_back({ntohl(ph->packet_id), Clock::now() + delay});
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int queue = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--queue") queue = std::atoi(argv[i + 1]);
    if (flag == "--ms") delay = std::chrono::milliseconds(std::atoi(argv[i + 1]));
  }
  struct sigaction sa {};
  sa.sa_handler = [](int) { stopping = 1; };
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  nfq_handle* h = nfq_open();
  if (!h) {
    std::perror("net-delay: nfq_open");
    return 1;
  }
  nfq_q_handle* qh = nfq_create_queue(h, static_cast<uint16_t>(queue), &onPacket, nullptr);
  if (!qh) {
    std::perror("net-delay: nfq_create_queue");
    return 1;
  }
  // Only the packet's id is needed to release it; a large queue, because a
  // fast sender has many packets in flight over the held time.
  nfq_set_mode(qh, NFQNL_COPY_META, 0);
  nfq_set_queue_maxlen(qh, 65536);
  nfnl_rcvbufsiz(nfq_nfnlh(h), 64 << 20);
  const int fd = nfq_fd(h);
  std::printf("ready\n");
  std::fflush(stdout);

  alignas(8) static char buf[1 << 16];
  while (!stopping) {
    int wait = -1;
    if (!held.empty()) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(held.front().Due - Clock::now());
      wait = static_cast<int>(std::max<int64_t>(0, left.count() + 1));
    }
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    int n = ::poll(&p, 1, wait);
    if (n > 0) {
      for (;;) {
        ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (got <= 0) break;  // ENOBUFS (the kernel dropped some: a lost packet) or drained
        nfq_handle_packet(h, buf, static_cast<int>(got));
      }
    }
    const auto now = Clock::now();
    while (!held.empty() && held.front().Due <= now) {
      nfq_set_verdict(qh, held.front().ID, NF_ACCEPT, 0, nullptr);
      held.pop_front();
    }
  }
  for (const Held& p : held)
    nfq_set_verdict(qh, p.ID, NF_ACCEPT, 0, nullptr);
  nfq_destroy_queue(qh);
  nfq_close(h);
  return 0;
}
