// Several real brenvo-signal nodes sharing one real redis-server, optionally
// behind a real haproxy (TCP mode), for tests and benchmarks.
//
// Include as "server/testing/signal_cluster.h"; link signal_cluster. Nodes
// are named node0, node1, … (--node-id), listen on free loopback ports and
// die with the test process; so do Redis and haproxy.
//
//   auto c = brenvo::testing::SignalCluster::Start({.Nodes = 3, .Haproxy = true});
//   ASSERT_TRUE(c) << c.error().Message();
//   dial((*c)->NodeURL(0));  // one node
//   dial((*c)->URL());       // through haproxy
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "base/error.h"
#include "server/testing/redis_process.h"
#include "server/testing/signal_server_process.h"

namespace brenvo::testing {

// haproxy in TCP mode in front of some loopback ports, health-checking each
// with GET /healthz every 200 ms.
class HaproxyProcess {
 public:
  struct Options {
    std::vector<uint16_t> Backends;
    // Prefix each connection with a PROXY v2 header (send-proxy-v2).
    bool SendProxy = false;
    // Per haproxy process; it needs two descriptors a connection.
    int MaxConn = 4000;
    // 0: a free port. Several processes may share one: haproxy binds with
    // SO_REUSEPORT and the kernel spreads connections over them.
    uint16_t Port = 0;
    // Health checks failed in a row before a node counts as down, and how
    // long one may take (0: the 200 ms interval). A loaded machine answers
    // late; with every node down haproxy closes new connections.
    int CheckFall = 1;
    int CheckTimeoutMs = 0;
  };
  static base::Result<std::unique_ptr<HaproxyProcess>> Start(Options options);
  uint16_t Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  ~HaproxyProcess();

  HaproxyProcess(const HaproxyProcess&) = delete;
  HaproxyProcess& operator=(const HaproxyProcess&) = delete;

 private:
  HaproxyProcess(pid_t pid, uint16_t port, std::string dir) : pid_(pid), port_(port), dir_(dir) {}
  pid_t pid_;
  uint16_t port_;
  std::string dir_;
};

class SignalCluster {
 public:
  struct Options {
    int Nodes = 3;
    bool Haproxy = false;
    // haproxy processes sharing the front port, each with HaproxyMaxConn: one
    // process carries at most about half the open-file limit in connections.
    int HaproxyProcesses = 1;
    int HaproxyMaxConn = 4000;
    int HaproxyCheckFall = 1;
    int HaproxyCheckTimeoutMs = 0;
    // Appended to every node's command line.
    std::vector<std::string> NodeArgs;
  };
  static base::Result<std::unique_ptr<SignalCluster>> Start(Options options);

  // Through haproxy (Haproxy set): ws://127.0.0.1:PORT/ws.
  std::string URL() const;
  std::string NodeURL(int i) const;
  RedisProcess& Redis() { return *redis_; }
  SignalServerProcess* Node(int i) { return nodes_[static_cast<size_t>(i)].get(); }
  // The first haproxy process, or null.
  HaproxyProcess* Haproxy() { return haproxies_.empty() ? nullptr : haproxies_.front().get(); }
  const std::vector<std::unique_ptr<HaproxyProcess>>& HaproxyProcesses() const {
    return haproxies_;
  }

  // SIGKILLs node i and reaps it.
  void KillNode(int i);
  // The index of the node whose record in Redis holds number, if any.
  std::optional<int> NodeHolding(const std::string& number) const;

 private:
  SignalCluster() = default;
  std::unique_ptr<RedisProcess> redis_;
  std::vector<std::unique_ptr<SignalServerProcess>> nodes_;
  std::vector<std::unique_ptr<HaproxyProcess>> haproxies_;
};

}  // namespace brenvo::testing
