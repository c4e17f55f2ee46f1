// Load harness for brenvo-signal nodes sharing one Redis, behind haproxy:
// registers N agents through haproxy (so they spread over the nodes), then
// connects viewers straight to a node other than the one holding their agent
// and has them send "ice" at a fixed total rate; then the same with viewers
// on their agent's own node. Prints the relay latency of both, messages lost
// and out of order, each node's resident memory per connection, Redis memory
// per registration and the time to register everyone.
//
//   signal_cluster_load [--nodes N] [--agents A] [--viewers V] [--rate R]
//                       [--seconds S] [--haproxies H] [--client-processes C]
//
// One process cannot hold more than the open-file limit in connections, so
// the agents live in C forked processes, each dialling from its own loopback
// address (127.0.0.2, 127.0.0.3, …) so that no source address runs out of
// ephemeral ports toward the one front port; H haproxy processes share that
// port. The viewers live in this process. Latency is measured between
// processes on the monotonic clock, which all of them share.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "command_line.h"
#include "protocol/signal.h"
#include "server/testing/signal_cluster.h"
#include "signal_clients.h"

namespace {

using namespace bench;  // NOLINT: the shared client pieces

struct Config {
  int nodes = 3;
  int agents = 30000;
  int viewers = 100;
  int rate = 2000;  // messages per second, all viewers of a phase together
  int seconds = 10;
  int haproxies = 5;
  int haproxyMaxConn = 8000;
  int clientProcesses = 3;
  int nodeThreads = 1;
};

base::FlagSet makeFlags(Config& cfg) {
  base::FlagSet f("signal_cluster_load");
  f.Int("nodes", &cfg.nodes, "brenvo-signal nodes", {.Min = 2});
  f.Int("agents", &cfg.agents, "agents registered through haproxy", {.Min = 1});
  f.Int("viewers", &cfg.viewers, "viewers in each phase (cross-node, then same-node)", {.Min = 1});
  f.Int("rate", &cfg.rate, "\"ice\" messages per second, all viewers of a phase together",
        {.Min = 1});
  f.Int("seconds", &cfg.seconds, "seconds of sending in each phase", {.Min = 1});
  f.Int("haproxies", &cfg.haproxies, "haproxy processes sharing the front port", {.Min = 1});
  f.Int("haproxy-maxconn", &cfg.haproxyMaxConn, "connections per haproxy process", {.Min = 1});
  f.Int("client-processes", &cfg.clientProcesses,
        "processes holding the agents, each from its own loopback address", {.Min = 1});
  f.Int("node-threads", &cfg.nodeThreads, "network threads of each node", {.Min = 0});
  return f;
}

std::string numberOf(int agent) {
  return fmt::format("{}", 100000000 + agent);
}

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Sockets a process holds, from /proc.
int socketsOf(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    std::error_code lec;
    if (std::filesystem::read_symlink(e.path(), lec).string().starts_with("socket:")) ++n;
  }
  return n;
}

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// One line from a blocking descriptor, without its newline; empty at the end.
std::string readLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n')
    line += c;
  return line;
}

// What a phase's agents received.
struct Received {
  std::vector<double> latencyMs;
  long disordered = 0;
};

// The agents [first, last), in a forked process talking to the parent over
// ctl: registers them through front from source and reports "R registered
// failed"; then answers each viewer with an offer and records each "ice"
// ("phase.seq.sentNs"). "Q" asks for the count received, "E" for the
// latencies ("L phase n ms…", then "D out-of-order dropped") and ends it.
[[noreturn]] void agentProcess(int ctl, uint16_t front, int first, int last,
                               net::ip::address source) {
  net::io_context ioc(1);
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), front);
  std::string host = fmt::format("127.0.0.1:{}", front);
  const int count = last - first;
  std::vector<std::shared_ptr<Conn>> agents;
  agents.reserve(static_cast<size_t>(count));
  std::vector<long long> lastSeq(static_cast<size_t>(count), -1);
  Received got[2];
  int registered = 0, failures = 0, dropped = 0, inFlight = 0, next = first;
  constexpr int window = 200;

  std::function<void()> dialMore = [&] {
    while (inFlight < window && next < last) {
      int i = next++;
      ++inFlight;
      auto a = std::make_shared<ConnOf<PlainStream>>(ioc);
      a->Source = source;
      agents.push_back(a);
      a->OnFail = [&, a = a.get()](beast::error_code ec) {
        if (a->Registered) {
          ++dropped;
          return;
        }
        // The first few reasons, for whoever runs it.
        if (++failures <= 3) std::fprintf(stderr, "agent failed: %s\n", ec.message().c_str());
        --inFlight;
        dialMore();
      };
      a->OnMessage = [&, i, a = a.get()](const protocol::Signal& sig) {
        if (sig.Type == "ok" && !a->Registered) {
          a->Registered = true;
          ++registered;
          --inFlight;
          dialMore();
        } else if (sig.Type == "peer") {
          a->Send(protocol::EncodeSignal({.Type = "offer", .To = sig.From, .SDP = "v=0"}));
        } else if (sig.Type == "ice") {
          int64_t arrived = nowNs();
          std::string tag(tagOf(sig.Candidate));
          int phase = 0;
          long long seq = 0;
          long long sent = 0;
          if (std::sscanf(tag.c_str(), "%d.%lld.%lld", &phase, &seq, &sent) != 3 || phase < 0 ||
              phase > 1)
            return;
          auto& r = got[phase];
          r.latencyMs.push_back(static_cast<double>(arrived - sent) / 1e6);
          auto& prev = lastSeq[static_cast<size_t>(i - first)];
          if (seq <= prev) ++r.disordered;
          prev = std::max(prev, seq);
        }
      };
      a->Dial(ep, host, [a = a.get(), i] {
        a->Send(protocol::EncodeSignal({.Type = "register", .Role = "agent", .ID = numberOf(i)}));
      });
    }
  };
  dialMore();
  runUntil(
      ioc, [&] { return registered + failures >= count; }, std::chrono::seconds(600));
  writeAll(ctl, fmt::format("R {} {}\n", registered, registered < count ? count - registered : 0));

  net::posix::stream_descriptor control(ioc, ctl);
  net::streambuf in;
  bool end = false;
  std::function<void()> readControl = [&] {
    net::async_read_until(control, in, '\n', [&](beast::error_code ec, size_t) {
      if (ec) {
        end = true;
        return;
      }
      std::istream is(&in);
      std::string cmd;
      std::getline(is, cmd);
      if (cmd == "Q") {
        writeAll(ctl, fmt::format("C {}\n", got[0].latencyMs.size() + got[1].latencyMs.size()));
      } else if (cmd == "E") {
        for (int p = 0; p < 2; ++p) {
          std::string line = fmt::format("L {} {}", p, got[p].latencyMs.size());
          for (double ms : got[p].latencyMs)
            line += fmt::format(" {:.4f}", ms);
          writeAll(ctl, line + "\n");
        }
        writeAll(ctl, fmt::format("D {} {} {}\n", got[0].disordered, got[1].disordered, dropped));
        end = true;
        return;
      }
      readControl();
    });
  };
  readControl();
  runUntil(
      ioc, [&] { return end; }, std::chrono::hours(1));
  ::_exit(0);
}

// Reads "INFO memory"'s used_memory, in bytes.
long long usedMemory(brenvo::testing::RedisProcess& redis) {
  auto info = redis.Run({"INFO", "memory"});
  if (!info) return -1;
  auto at = info->find("used_memory:");
  return at == std::string::npos ? -1 : std::atoll(info->c_str() + at + 12);
}

struct Child {
  pid_t pid;
  int ctl;
};

}  // namespace

int main(int argc, char** argv) {
  Config cfg;
  base::FlagSet flags = makeFlags(cfg);
  bench::ParseCommandLine(flags, argc, argv);
  if (2 * cfg.viewers > cfg.agents) {
    std::fprintf(stderr, "-agents must be at least twice -viewers\n%s", flags.Usage().c_str());
    return 2;
  }
  raiseFileLimit();

  // haproxy hands every connection over from 127.0.0.1, so the per-address
  // limit is lifted; the per-connection rate only when a viewer needs it.
  int perViewerRate = (cfg.rate + cfg.viewers - 1) / cfg.viewers;
  std::vector<std::string> nodeArgs = {"--max-per-address", "0",
                                       "--max-connections", "19000",
                                       "--threads",         fmt::format("{}", cfg.nodeThreads)};
  if (perViewerRate > 40)
    nodeArgs.insert(nodeArgs.end(), {"--max-rate", fmt::format("{}", perViewerRate * 2)});
  auto cluster = brenvo::testing::SignalCluster::Start({.Nodes = cfg.nodes,
                                                        .Haproxy = true,
                                                        .HaproxyProcesses = cfg.haproxies,
                                                        .HaproxyMaxConn = cfg.haproxyMaxConn,
                                                        // Busy nodes answer checks late.
                                                        .HaproxyCheckFall = 3,
                                                        .HaproxyCheckTimeoutMs = 1000,
                                                        .NodeArgs = nodeArgs});
  if (!cluster) {
    std::fprintf(stderr, "%s\n", cluster.error().Message().c_str());
    return 1;
  }
  auto& c = **cluster;
  auto& redis = c.Redis();
  const auto nodeCount = static_cast<size_t>(cfg.nodes);
  std::vector<long> rss0(nodeCount), rss1(nodeCount);
  std::vector<int> sock0(nodeCount), sock1(nodeCount);
  for (size_t n = 0; n < nodeCount; ++n) {
    rss0[n] = rssKiB(c.Node(static_cast<int>(n))->Pid());
    sock0[n] = socketsOf(c.Node(static_cast<int>(n))->Pid());
  }
  long long redis0 = usedMemory(redis);

  // Agents, in child processes.
  std::vector<Child> children;
  auto t0 = Clock::now();
  for (int k = 0; k < cfg.clientProcesses; ++k) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 1;
    int first = static_cast<int>(static_cast<long long>(cfg.agents) * k / cfg.clientProcesses);
    int last = static_cast<int>(static_cast<long long>(cfg.agents) * (k + 1) / cfg.clientProcesses);
    auto source = net::ip::make_address(fmt::format("127.0.0.{}", 2 + k));
    pid_t pid = ::fork();
    if (pid < 0) return 1;
    if (pid == 0) {
      ::close(sv[0]);
      for (auto& ch : children)
        ::close(ch.ctl);
      agentProcess(sv[1], c.Haproxy()->Port(), first, last, source);
    }
    ::close(sv[1]);
    children.push_back({pid, sv[0]});
  }
  int registered = 0, failed = 0;
  for (auto& ch : children) {
    int r = 0, f = 0;
    std::sscanf(readLine(ch.ctl).c_str(), "R %d %d", &r, &f);
    registered += r;
    failed += f;
  }
  double registerSecs = std::chrono::duration<double>(Clock::now() - t0).count();

  // Each registered agent holds one socket on some node; wait for them all.
  auto settleUntil = Clock::now() + std::chrono::seconds(30);
  for (;;) {
    int held = 0;
    for (size_t n = 0; n < nodeCount; ++n) {
      sock1[n] = socketsOf(c.Node(static_cast<int>(n))->Pid());
      held += sock1[n] - sock0[n];
    }
    if (held >= registered || Clock::now() >= settleUntil) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (size_t n = 0; n < nodeCount; ++n)
    rss1[n] = rssKiB(c.Node(static_cast<int>(n))->Pid());
  long long redis1 = usedMemory(redis);
  auto keyUsage = redis.Run({"MEMORY", "USAGE", "brenvo:num:" + numberOf(0)});
  auto dbSize = redis.Run({"DBSIZE"});

  // Where each agent is, from Redis.
  std::vector<int> holder(static_cast<size_t>(cfg.agents), -1);
  std::vector<int> perNode(nodeCount, 0);
  constexpr int batch = 1000;
  for (int b = 0; b < cfg.agents; b += batch) {
    std::vector<std::string> cmd = {"MGET"};
    for (int i = b; i < std::min(cfg.agents, b + batch); ++i)
      cmd.push_back("brenvo:num:" + numberOf(i));
    auto v = redis.Run(cmd);
    if (!v) continue;
    size_t pos = 0;
    for (int i = b; i < std::min(cfg.agents, b + batch) && pos <= v->size(); ++i) {
      size_t nl = v->find('\n', pos);
      std::string_view rec(v->data() + pos, (nl == std::string::npos ? v->size() : nl) - pos);
      pos = nl == std::string::npos ? v->size() + 1 : nl + 1;
      if (rec.starts_with("node")) {
        int n = std::atoi(std::string(rec.substr(4)).c_str());
        if (n >= 0 && n < cfg.nodes) {
          holder[static_cast<size_t>(i)] = n;
          ++perNode[static_cast<size_t>(n)];
        }
      }
    }
  }

  // Two phases: 0, each viewer on a node other than its agent's; 1, on the
  // agent's own node. Agents are picked evenly over the client processes.
  net::io_context ioc(1);
  struct Phase {
    size_t sent = 0;
    size_t received = 0;
    int viewersReady = 0;
    int viewerFailures = 0;
    double sendSecs = 0;
    Received got;
    std::vector<std::string> agentAddr;  // per viewer, once the agent's offer came
  } phases[2];
  std::vector<std::shared_ptr<Conn>> allViewers;
  const int stride = cfg.agents / (2 * cfg.viewers);
  for (int p = 0; p < 2; ++p) {
    auto& ph = phases[p];
    std::vector<std::shared_ptr<Conn>> viewers;
    auto& agentAddr = ph.agentAddr;
    agentAddr.resize(static_cast<size_t>(cfg.viewers));
    for (int j = 0; j < cfg.viewers; ++j) {
      int agent = (2 * j + p) * stride;
      int home = holder[static_cast<size_t>(agent)];
      int node = home < 0 ? 0 : p == 0 ? (home + 1) % cfg.nodes : home;
      auto v = std::make_shared<ConnOf<PlainStream>>(ioc);
      viewers.push_back(v);
      v->OnFail = [&ph](beast::error_code) { ++ph.viewerFailures; };
      v->OnMessage = [&ph, &agentAddr, j](const protocol::Signal& sig) {
        if (sig.Type == "offer" && agentAddr[static_cast<size_t>(j)].empty()) {
          agentAddr[static_cast<size_t>(j)] = sig.From;
          ++ph.viewersReady;
        }
      };
      uint16_t port = c.Node(node)->Port();
      v->Dial(tcp::endpoint(net::ip::make_address("127.0.0.1"), port),
              fmt::format("127.0.0.1:{}", port), [v = v.get(), agent] {
                v->Send(protocol::EncodeSignal(
                    {.Type = "connect", .ID = numberOf(agent), .Name = "bench"}));
              });
    }
    runUntil(
        ioc, [&] { return ph.viewersReady + ph.viewerFailures >= cfg.viewers; },
        std::chrono::seconds(60));

    const size_t total = static_cast<size_t>(cfg.rate) * static_cast<size_t>(cfg.seconds);
    size_t due = 0;
    auto start = Clock::now();
    net::steady_timer ticker(ioc);
    std::function<void()> tick = [&] {
      double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      size_t now = std::min(total, static_cast<size_t>(elapsed * cfg.rate));
      for (; due < now; ++due) {
        size_t j = due % static_cast<size_t>(cfg.viewers);
        if (!viewers[j]->Alive || agentAddr[j].empty()) continue;
        viewers[j]->Send(protocol::EncodeSignal(
            {.Type = "ice",
             .To = agentAddr[j],
             .Candidate = candidateFor(fmt::format("{}.{}.{}", p, ph.sent++, nowNs()))}));
      }
      if (due < total) {
        ticker.expires_after(std::chrono::microseconds(500));
        ticker.async_wait([&](beast::error_code ec) {
          if (!ec) tick();
        });
      }
    };
    tick();
    runUntil(
        ioc, [&] { return due >= total; }, std::chrono::seconds(cfg.seconds + 5));
    // Then until the agents have everything, asking them every 50 ms.
    auto drainUntil = Clock::now() + std::chrono::seconds(10);
    size_t before = p == 0 ? 0 : phases[0].received;
    for (;;) {
      size_t all = 0;
      for (auto& ch : children) {
        writeAll(ch.ctl, "Q\n");
        all += std::strtoull(readLine(ch.ctl).c_str() + 2, nullptr, 10);
      }
      ph.received = all - before;
      if (ph.received >= ph.sent || Clock::now() >= drainUntil) break;
      ioc.run_for(std::chrono::milliseconds(50));
      if (ioc.stopped()) ioc.restart();
    }
    ph.sendSecs = std::chrono::duration<double>(Clock::now() - start).count();
    allViewers.insert(allViewers.end(), viewers.begin(), viewers.end());
  }

  long disordered[2] = {0, 0};
  int dropped = 0;
  for (auto& ch : children) {
    writeAll(ch.ctl, "E\n");
    for (int p = 0; p < 2; ++p) {
      std::string line = readLine(ch.ctl);
      const char* s = line.c_str();
      char* end = nullptr;
      std::strtol(s + 2, &end, 10);         // phase
      long n = std::strtol(end, &end, 10);  // samples
      for (long i = 0; i < n; ++i)
        phases[p].got.latencyMs.push_back(std::strtod(end, &end));
    }
    long d0 = 0, d1 = 0;
    int dr = 0;
    std::sscanf(readLine(ch.ctl).c_str(), "D %ld %ld %d", &d0, &d1, &dr);
    disordered[0] += d0;
    disordered[1] += d1;
    dropped += dr;
    ::close(ch.ctl);
    ::waitpid(ch.pid, nullptr, 0);
  }

  std::printf(
      "brenvo-signal cluster load (ws): %d nodes over Redis behind %d haproxy processes, %d "
      "agents from %d processes, %d viewers a phase, %d msgs/s for %d s, node threads %d\n",
      cfg.nodes, cfg.haproxies, cfg.agents, cfg.clientProcesses, cfg.viewers, cfg.rate, cfg.seconds,
      cfg.nodeThreads);
  std::printf("  registered through haproxy: %d of %d in %.1f s (%d failed), %d dropped later\n",
              registered, cfg.agents, registerSecs, failed, dropped);
  for (size_t n = 0; n < nodeCount; ++n) {
    int conns = sock1[n] - sock0[n];
    std::printf(
        "  node%zu: %5d registrations, %5d connections, RSS %ld -> %ld KiB, %.2f KiB per "
        "connection\n",
        n, perNode[n], conns, rss0[n], rss1[n],
        static_cast<double>(rss1[n] - rss0[n]) / std::max(1, conns));
  }
  std::printf(
      "  redis: used_memory %.1f -> %.1f MiB, %.0f bytes per registration (%s keys); MEMORY "
      "USAGE brenvo:num:%s = %s bytes\n",
      static_cast<double>(redis0) / 1048576.0, static_cast<double>(redis1) / 1048576.0,
      static_cast<double>(redis1 - redis0) / std::max(1, registered),
      dbSize ? dbSize->c_str() : "?", numberOf(0).c_str(), keyUsage ? keyUsage->c_str() : "?");
  const char* names[2] = {"cross-node", "same-node "};
  bool ok = registered == cfg.agents;
  for (int p = 0; p < 2; ++p) {
    auto& ph = phases[p];
    auto& lat = ph.got.latencyMs;
    long lost = static_cast<long>(ph.sent) - static_cast<long>(lat.size());
    std::printf(
        "  %s relay: %d of %d viewers ready, %zu of %zu sent received in %.1f s, lost %ld, out "
        "of order %ld; latency p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
        names[p], ph.viewersReady, cfg.viewers, lat.size(), ph.sent, ph.sendSecs, lost,
        disordered[p], percentile(lat, 50), percentile(lat, 99), maxOf(lat));
    ok = ok && lost == 0 && disordered[p] == 0 && ph.viewersReady == cfg.viewers;
  }
  std::printf("  %s\n", ok ? "nothing lost, order kept" : "LOSSES OR DISORDER");
  allViewers.clear();
  ioc.stop();
  return ok ? 0 : 1;
}
