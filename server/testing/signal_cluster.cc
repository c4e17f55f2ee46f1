/*
 * Brings up a test cluster: one Redis, several signal server nodes that use it and, if asked,
 * haproxy processes in front of them. SignalCluster::Start keeps that order because each stage
 * needs addresses from the one before: nodes get the Redis URL, haproxy gets the node ports.
 * HaproxyProcess::Start writes a config into its own folder, forks haproxy on the keeper thread
 * and sends requests through it until one succeeds. Each running process belongs to an object, so
 * an early return stops what was already started. The cluster's members are destroyed in reverse
 * order: haproxy, nodes, then Redis.
 */
#include "server/testing/signal_cluster.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "server/testing/keeper_thread.h"

namespace brenvo::testing {
namespace {

uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// One GET /healthz through port: true once a node behind it answers "ok".
bool healthy(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Each recv gives up after 2 s, so a peer that accepts and stays silent cannot block the retry
  // loop in HaproxyProcess::Start for good.
  timeval tv{.tv_sec = 2, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    constexpr std::string_view req =
        "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    // haproxy may close the connection at once while no node is up; MSG_NOSIGNAL turns the SIGPIPE
    // this could raise into a plain error.
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      std::string got;
      char buf[512];
      // The request asks for Connection: close, so the end of the stream marks the end of the
      // answer.
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
        got.append(buf, static_cast<size_t>(n));
      ok = got.starts_with("HTTP/1.1 200");
    }
  }
  ::close(fd);
  return ok;
}

// Blocks until the child is gone. An error other than EINTR ends the loop, for instance when there
// is no such child.
void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

base::Result<std::unique_ptr<HaproxyProcess>> HaproxyProcess::Start(Options options) {
  if (::access("/usr/sbin/haproxy", X_OK) != 0)
    return base::Fail("haproxy is not installed (/usr/sbin/haproxy)");
  const uint16_t port = options.Port != 0 ? options.Port : freePort();
  // Processes sharing a port each need their own folder.
  static std::atomic<int> started{0};
  // With pid 1234 and port 40001 the first folder name ends in 1234-40001-0, and a second process
  // on the same port gets 1234-40001-1.
  std::string dir =
      fmt::format("{}/brenvo-haproxy-{}-{}-{}", std::filesystem::temp_directory_path().string(),
                  ::getpid(), port, started++);
  std::filesystem::create_directories(dir);
  // The numbered placeholders follow the argument order below: {0} is MaxConn and appears twice,
  // {2} is the PROXY suffix, {3} the optional check timeout line and {4} the failure count, at
  // least 1. The one-hour timeouts keep idle WebSocket connections from being cut. With CheckFall
  // 3, a node goes down after three failed checks in a row, and rise 1 brings it back after a
  // single good one.
  std::string cfg = fmt::format(
      "global\n"
      "  maxconn {0}\n"
      "defaults\n"
      "  mode tcp\n"
      "  timeout connect 2s\n"
      "  timeout client 1h\n"
      "  timeout server 1h\n"
      "  timeout tunnel 1h\n"
      "  retries 3\n"
      "  option redispatch\n"
      "listen signal\n"
      "  bind 127.0.0.1:{1}\n"
      "  balance roundrobin\n"
      "  option httpchk GET /healthz\n"
      "{3}"
      "  default-server inter 200ms fall {4} rise 1 maxconn {0}{2}\n",
      options.MaxConn, port, options.SendProxy ? " send-proxy-v2" : "",
      options.CheckTimeoutMs > 0 ? fmt::format("  timeout check {}ms\n", options.CheckTimeoutMs)
                                 : "",
      std::max(1, options.CheckFall));
  // Server names follow the position in Backends: ports 40001 and 40002 become node0 and node1.
  for (size_t i = 0; i < options.Backends.size(); ++i)
    cfg += fmt::format("  server node{} 127.0.0.1:{} check\n", i, options.Backends[i]);
  const std::string path = dir + "/haproxy.cfg";
  // The temporary stream closes at the end of this statement, so the file is written out before
  // haproxy reads it.
  std::ofstream(path) << cfg;

  // errno belongs to a thread, and the fork happens on the keeper thread, so its value is carried
  // over in this variable.
  int forkErr = 0;
  pid_t pid = OnKeeperThread([&]() -> pid_t {
    pid_t child = ::fork();
    if (child == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::execl("/usr/sbin/haproxy", "haproxy", "-db", "-q", "-f", path.c_str(), nullptr);
      ::_exit(127);
    }
    if (child < 0) forkErr = errno;
    return child;
  });
  if (pid < 0) return base::Fail(base::Error::FromErrno(forkErr));
  // From here h owns the process and the folder, and the error returns below clean up both.
  auto h = std::unique_ptr<HaproxyProcess>(new HaproxyProcess(pid, port, dir));
  // Ready once a request through it reaches a node.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!healthy(port)) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      // waitpid has just reaped the child, so the destructor must not signal or wait for that pid;
      // it still removes the folder.
      h->pid_ = -1;
      return base::Fail("haproxy exited at start");
    }
    if (std::chrono::steady_clock::now() >= deadline)
      return base::Fail("haproxy did not pass a request to a node within 20 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return h;
}

HaproxyProcess::~HaproxyProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    reap(pid_);
  }
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

base::Result<std::unique_ptr<SignalCluster>> SignalCluster::Start(Options options) {
  auto c = std::unique_ptr<SignalCluster>(new SignalCluster());
  auto r = RedisProcess::Start();
  if (!r) return base::Fail(r.error());
  c->redis_ = std::move(*r);
  std::vector<uint16_t> ports;
  for (int i = 0; i < options.Nodes; ++i) {
    std::vector<std::string> args = {"--redis", c->redis_->URL(), "--node-id",
                                     fmt::format("node{}", i)};
    args.insert(args.end(), options.NodeArgs.begin(), options.NodeArgs.end());
    auto n = SignalServerProcess::Start(std::move(args));
    if (!n) return base::Fail(n.error());
    ports.push_back((*n)->Port());
    c->nodes_.push_back(std::move(*n));
  }
  if (options.Haproxy) {
    // Zero lets the first haproxy choose a port; later ones are given that same port and share it.
    uint16_t front = 0;
    for (int i = 0; i < std::max(1, options.HaproxyProcesses); ++i) {
      auto h = HaproxyProcess::Start({.Backends = ports,
                                      .MaxConn = options.HaproxyMaxConn,
                                      .Port = front,
                                      .CheckFall = options.HaproxyCheckFall,
                                      .CheckTimeoutMs = options.HaproxyCheckTimeoutMs});
      if (!h) return base::Fail(h.error());
      front = (*h)->Port();
      c->haproxies_.push_back(std::move(*h));
    }
  }
  return c;
}

std::string SignalCluster::URL() const {
  return fmt::format("ws://127.0.0.1:{}/ws", haproxies_.empty() ? 0 : haproxies_.front()->Port());
}

// Node i must still be running, since KillNode leaves its slot empty.
std::string SignalCluster::NodeURL(int i) const {
  return nodes_[static_cast<size_t>(i)]->URL();
}

void SignalCluster::KillNode(int i) {
  auto& n = nodes_[static_cast<size_t>(i)];
  if (!n) return;
  ::kill(n->Pid(), SIGKILL);
  // The slot stays in the vector as null, so the other nodes keep their indexes.
  n.reset();  // reaps it
}

std::optional<int> SignalCluster::NodeHolding(const std::string& number) const {
  auto v = redis_->Run({"GET", "brenvo:num:" + number});
  // A missing key comes back as "(nil)", which fails the prefix test.
  if (!v || !v->starts_with("node")) return std::nullopt;
  // Skips the four letters of "node"; atoi stops at the first character that is no digit, so
  // "node12" gives 12.
  return std::atoi(v->c_str() + 4);
}

}  // namespace brenvo::testing
