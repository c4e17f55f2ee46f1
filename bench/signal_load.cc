// Load harness for brenvo-signal: starts the real server process on loopback,
// registers N agents, connects M viewers to the first M of them, then has the
// viewers send "ice" messages to their agents at a fixed total rate and
// measures how long each takes to arrive. Prints the connections held, the
// server's resident memory per connection and the relay latency.
//
//   signal_load [--agents N] [--viewers M] [--rate MSGS_PER_SEC] [--seconds S]
//               [--server-threads T] [--tls]
//
// --tls serves wss:// with a self-signed certificate made by the openssl tool.
//
// Everything runs on one thread of this process (Asio, asynchronous Beast
// clients); the server runs with its own thread pool.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "command_line.h"
#include "protocol/signal.h"
#include "server/testing/signal_server_process.h"
#include "signal_clients.h"

namespace {

using namespace bench;  // NOLINT: the shared client pieces

struct Config {
  int agents = 10000;
  int viewers = 100;
  int rate = 2000;  // messages per second, all viewers together
  int seconds = 5;
  int serverThreads = 2;
  bool tls = false;
};

base::FlagSet makeFlags(Config& cfg) {
  base::FlagSet f("signal_load");
  f.Int("agents", &cfg.agents, "agents registered", {.Min = 1});
  f.Int("viewers", &cfg.viewers, "viewers, each connected to one agent (at most -agents)",
        {.Min = 1});
  f.Int("rate", &cfg.rate, "\"ice\" messages per second, all viewers together", {.Min = 1});
  f.Int("seconds", &cfg.seconds, "seconds of sending", {.Min = 1});
  f.Int("server-threads", &cfg.serverThreads, "network threads of the server", {.Min = 0});
  f.Bool("tls", &cfg.tls, "serve wss:// with a self-signed certificate");
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  Config cfg;
  base::FlagSet flags = makeFlags(cfg);
  bench::ParseCommandLine(flags, argc, argv);
  if (cfg.viewers > cfg.agents) {
    std::fprintf(stderr, "-viewers must not exceed -agents\n%s", flags.Usage().c_str());
    return 2;
  }
  raiseFileLimit();

  // One source address holds every connection here, so the per-address limit
  // is lifted; the per-connection message rate stays at its default unless a
  // viewer has to send faster than that.
  int perViewerRate = (cfg.rate + cfg.viewers - 1) / cfg.viewers;
  std::vector<std::string> args = {
      "--max-per-address", "0",
      "--max-connections", fmt::format("{}", cfg.agents + cfg.viewers + 100),
      "--threads",         fmt::format("{}", cfg.serverThreads)};
  if (perViewerRate > 40) {
    args.insert(args.end(), {"--max-rate", fmt::format("{}", perViewerRate * 2)});
  }
  std::filesystem::path certDir;
  if (cfg.tls) {
    certDir = std::filesystem::temp_directory_path() / fmt::format("signal-load-{}", ::getpid());
    std::filesystem::create_directories(certDir);
    std::string cert = (certDir / "cert.pem").string(), key = (certDir / "key.pem").string();
    std::string cmd = fmt::format(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout {} -out {} "
        "2>/dev/null",
        key, cert);
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "openssl could not make a certificate\n");
      return 1;
    }
    args.insert(args.end(), {"--tls-cert", cert, "--tls-key", key});
  }
  auto server = brenvo::testing::SignalServerProcess::Start(args);
  if (cfg.tls) std::filesystem::remove_all(certDir);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().Message().c_str());
    return 1;
  }
  pid_t pid = (*server)->Pid();
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), (*server)->Port());
  std::string host = fmt::format("127.0.0.1:{}", ep.port());

  net::io_context ioc(1);
  ssl::context tlsCtx(ssl::context::tls_client);
  tlsCtx.set_verify_mode(ssl::verify_none);  // loopback, our own throw-away certificate
  auto newConn = [&]() -> std::shared_ptr<Conn> {
    if (cfg.tls) return std::make_shared<ConnOf<TLSStream>>(ioc, tlsCtx);
    return std::make_shared<ConnOf<PlainStream>>(ioc);
  };
  long rssBefore = rssKiB(pid);

  // Agents: register with a window of dials in flight.
  std::vector<std::shared_ptr<Conn>> agents;
  std::vector<std::string> viewerOf(static_cast<size_t>(cfg.agents));  // viewer address per agent
  int registered = 0, failures = 0, inFlight = 0, next = 0;
  constexpr int window = 200;
  size_t total = static_cast<size_t>(cfg.rate) * static_cast<size_t>(cfg.seconds);
  std::vector<Clock::time_point> sentAt(total);
  std::vector<double> latencyMs;
  latencyMs.reserve(total);
  size_t received = 0;

  auto t0 = Clock::now();
  std::function<void()> dialMore = [&] {
    while (inFlight < window && next < cfg.agents) {
      int i = next++;
      ++inFlight;
      auto a = newConn();
      agents.push_back(a);
      std::string number = fmt::format("{}", 100000000 + i);
      a->OnFail = [&, a = a.get()](beast::error_code) {
        ++failures;
        if (!a->Registered) {
          --inFlight;
          dialMore();
        }
      };
      a->OnMessage = [&, i, a = a.get()](const protocol::Signal& sig) {
        if (sig.Type == "ok" && !a->Registered) {
          a->Registered = true;
          ++registered;
          --inFlight;
          dialMore();
        } else if (sig.Type == "peer") {
          viewerOf[static_cast<size_t>(i)] = sig.From;
          // The server passes a viewer's messages on only once the agent
          // has made it an offer.
          a->Send(protocol::EncodeSignal({.Type = "offer", .To = sig.From, .SDP = "v=0"}));
        } else if (sig.Type == "ice") {
          size_t seq = std::strtoull(std::string(tagOf(sig.Candidate)).c_str(), nullptr, 10);
          if (seq < total) {
            latencyMs.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - sentAt[seq]).count());
            ++received;
          }
        }
      };
      a->Dial(ep, host, [a = a.get(), number] {
        a->Send(protocol::EncodeSignal({.Type = "register", .Role = "agent", .ID = number}));
      });
    }
  };
  dialMore();
  bool allRegistered = runUntil(
      ioc, [&] { return registered + failures >= cfg.agents; }, std::chrono::seconds(300));
  double registerSecs = std::chrono::duration<double>(Clock::now() - t0).count();
  // Let the server settle before measuring it.
  runUntil(
      ioc, [] { return false; }, std::chrono::seconds(1));
  long rssAgents = rssKiB(pid);

  // Viewers: one per agent for the first M agents.
  std::vector<std::shared_ptr<Conn>> viewers;
  std::vector<std::string> agentAddr(static_cast<size_t>(cfg.viewers));
  int ready = 0, viewerFailures = 0;
  for (int j = 0; j < cfg.viewers; ++j) {
    auto v = newConn();
    viewers.push_back(v);
    v->OnFail = [&](beast::error_code) { ++viewerFailures; };
    v->OnMessage = [&, j](const protocol::Signal& sig) {
      if (sig.Type == "offer") {
        agentAddr[static_cast<size_t>(j)] = sig.From;
        ++ready;
      }
    };
    std::string number = fmt::format("{}", 100000000 + j);
    v->Dial(ep, host, [v = v.get(), number] {
      v->Send(protocol::EncodeSignal({.Type = "connect", .ID = number, .Name = "bench"}));
    });
  }
  runUntil(
      ioc, [&] { return ready + viewerFailures >= cfg.viewers; }, std::chrono::seconds(60));

  // Relay at the given rate, round-robin over the viewers.
  size_t sent = 0;
  auto start = Clock::now();
  net::steady_timer ticker(ioc);
  std::function<void()> tick = [&] {
    auto now = Clock::now();
    double elapsed = std::chrono::duration<double>(now - start).count();
    size_t due = std::min(total, static_cast<size_t>(elapsed * cfg.rate));
    while (sent < due) {
      size_t j = sent % static_cast<size_t>(cfg.viewers);
      if (viewers[j]->Alive && !agentAddr[j].empty()) {
        sentAt[sent] = Clock::now();
        viewers[j]->Send(
            protocol::EncodeSignal({.Type = "ice",
                                    .To = agentAddr[j],
                                    .Candidate = candidateFor(fmt::format("{}", sent))}));
      }
      ++sent;
    }
    if (sent < total) {
      ticker.expires_after(std::chrono::microseconds(500));
      ticker.async_wait([&](beast::error_code ec) {
        if (!ec) tick();
      });
    }
  };
  tick();
  runUntil(
      ioc, [&] { return sent >= total && received >= total; },
      std::chrono::seconds(cfg.seconds + 5));
  double sendSecs = std::chrono::duration<double>(Clock::now() - start).count();
  long rssEnd = rssKiB(pid);

  int agentsHeld = static_cast<int>(
      std::count_if(agents.begin(), agents.end(), [](auto& a) { return a->Alive; }));
  int viewersHeld = static_cast<int>(
      std::count_if(viewers.begin(), viewers.end(), [](auto& v) { return v->Alive; }));
  double perConn =
      static_cast<double>(rssAgents - rssBefore) / static_cast<double>(std::max(1, registered));

  std::printf(
      "brenvo-signal load (%s): %d agents, %d viewers, %d msgs/s for %d s, server threads %d\n",
      cfg.tls ? "wss" : "ws", cfg.agents, cfg.viewers, cfg.rate, cfg.seconds, cfg.serverThreads);
  std::printf("  registered agents:        %d of %d in %.1f s%s (%d failed)\n", registered,
              cfg.agents, registerSecs, allRegistered ? "" : " (time limit hit)", failures);
  std::printf("  connections held at end:  %d (%d agents + %d viewers)\n", agentsHeld + viewersHeld,
              agentsHeld, viewersHeld);
  std::printf("  server RSS:               %ld KiB idle, %ld KiB with agents, %ld KiB at end\n",
              rssBefore, rssAgents, rssEnd);
  std::printf("  server RSS per agent:     %.2f KiB (target <= 30)\n", perConn);
  std::printf("  relayed:                  %zu of %zu sent in %.1f s\n", received, sent, sendSecs);
  std::printf(
      "  relay latency:            p50 %.3f ms, p99 %.3f ms, max %.3f ms (target p99 <= 5)\n",
      percentile(latencyMs, 50), percentile(latencyMs, 99), maxOf(latencyMs));
  bool ok = registered == cfg.agents && received == total && perConn <= 30 &&
            percentile(latencyMs, 99) <= 5;
  std::printf("  %s\n", ok ? "within targets" : "OUTSIDE TARGETS");

  // Close the clients before the server goes.
  agents.clear();
  viewers.clear();
  ioc.stop();
  return 0;
}
