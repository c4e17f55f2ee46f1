// How a message from one node reaches another through Redis: pub/sub
// (PUBLISH / SUBSCRIBE) against a stream (XADD / XREAD BLOCK), for one ordered
// pair of ends at a fixed rate on a real redis-server. Prints the latency
// from send to receipt, losses and order for each.
//
//   redis_relay_bench [--rate MSGS_PER_SEC] [--seconds S]
//
// The sender and the receiver are threads with their own blocking hiredis
// connections; each message carries its sequence number and send time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <hiredis/hiredis.h>

#include "command_line.h"
#include "server/testing/redis_process.h"
#include "signal_clients.h"

namespace {

using bench::Clock;

struct Config {
  int rate = 2000;
  int seconds = 5;
};

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

struct Outcome {
  std::vector<double> latencyMs;
  long disordered = 0;
  long sent = 0;
};

// The payload "seq sentNs" into the outcome.
void note(Outcome& o, const char* payload, long long& last) {
  long long seq = 0, sent = 0;
  if (std::sscanf(payload, "%lld %lld", &seq, &sent) != 2) return;
  o.latencyMs.push_back(static_cast<double>(nowNs() - sent) / 1e6);
  if (seq <= last) ++o.disordered;
  last = std::max(last, seq);
}

// Sends rate messages a second for seconds through send(payload).
template <class Send>
long pace(const Config& cfg, Send send) {
  const long total = static_cast<long>(cfg.rate) * cfg.seconds;
  auto start = Clock::now();
  long n = 0;
  while (n < total) {
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    long due = std::min(total, static_cast<long>(elapsed * cfg.rate));
    for (; n < due; ++n)
      send(fmt::format("{} {}", n, nowNs()));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return total;
}

redisContext* dial(uint16_t port) {
  redisContext* c = redisConnect("127.0.0.1", port);
  if (!c || c->err) {
    std::fprintf(stderr, "cannot reach redis-server: %s\n", c ? c->errstr : "out of memory");
    std::exit(1);
  }
  return c;
}

Outcome pubsub(const Config& cfg, uint16_t port) {
  Outcome o;
  redisContext* sub = dial(port);
  redisReply* r = static_cast<redisReply*>(redisCommand(sub, "SUBSCRIBE relay"));
  freeReplyObject(r);
  std::thread receiver([&] {
    long long last = -1;
    const long total = static_cast<long>(cfg.rate) * cfg.seconds;
    // Ends on the last message, or on the "end" sent after it.
    while (static_cast<long>(o.latencyMs.size()) < total) {
      void* reply = nullptr;
      if (redisGetReply(sub, &reply) != REDIS_OK) break;
      auto* m = static_cast<redisReply*>(reply);
      bool end = false;
      if (m->type == REDIS_REPLY_ARRAY && m->elements == 3) {
        end = std::string_view(m->element[2]->str, m->element[2]->len) == "end";
        if (!end) note(o, m->element[2]->str, last);
      }
      freeReplyObject(m);
      if (end) break;
    }
  });
  redisContext* pub = dial(port);
  o.sent = pace(cfg, [&](const std::string& p) {
    freeReplyObject(redisCommand(pub, "PUBLISH relay %b", p.data(), p.size()));
  });
  freeReplyObject(redisCommand(pub, "PUBLISH relay end"));
  receiver.join();
  redisFree(pub);
  redisFree(sub);
  return o;
}

Outcome stream(const Config& cfg, uint16_t port) {
  Outcome o;
  std::thread receiver([&] {
    redisContext* rd = dial(port);
    long long last = -1;
    std::string from = "0";
    const long total = static_cast<long>(cfg.rate) * cfg.seconds;
    bool end = false;
    while (!end && static_cast<long>(o.latencyMs.size()) < total) {
      auto* r = static_cast<redisReply*>(
          redisCommand(rd, "XREAD COUNT 100 BLOCK 0 STREAMS relay %b", from.data(), from.size()));
      if (!r) break;
      // [[relay, [[id, [field, value]], …]]]
      if (r->type == REDIS_REPLY_ARRAY && r->elements == 1) {
        redisReply* entries = r->element[0]->element[1];
        for (size_t i = 0; i < entries->elements; ++i) {
          redisReply* e = entries->element[i];
          from.assign(e->element[0]->str, e->element[0]->len);
          const char* v = e->element[1]->element[1]->str;
          if (std::string_view(v) == "end") {
            end = true;
            break;
          }
          note(o, v, last);
        }
      }
      freeReplyObject(r);
    }
    redisFree(rd);
  });
  redisContext* wr = dial(port);
  o.sent = pace(cfg, [&](const std::string& p) {
    // Capped, as a relay would be: only the receiver's backlog matters.
    freeReplyObject(redisCommand(wr, "XADD relay MAXLEN ~ 10000 * m %b", p.data(), p.size()));
  });
  freeReplyObject(redisCommand(wr, "XADD relay * m end"));
  receiver.join();
  redisFree(wr);
  return o;
}

void print(const char* name, Outcome& o) {
  std::printf(
      "  %-22s %zu of %ld received, out of order %ld; latency p50 %.3f ms, p99 %.3f ms, max "
      "%.3f ms\n",
      name, o.latencyMs.size(), o.sent, o.disordered, bench::percentile(o.latencyMs, 50),
      bench::percentile(o.latencyMs, 99), bench::maxOf(o.latencyMs));
}

}  // namespace

int main(int argc, char** argv) {
  Config cfg;
  base::FlagSet flags("redis_relay_bench");
  flags.Int("rate", &cfg.rate, "messages per second", {.Min = 1});
  flags.Int("seconds", &cfg.seconds, "seconds of sending, each way", {.Min = 1});
  bench::ParseCommandLine(flags, argc, argv);
  auto redis = brenvo::testing::RedisProcess::Start();
  if (!redis) {
    std::fprintf(stderr, "%s\n", redis.error().Message().c_str());
    return 1;
  }
  uint16_t port = (*redis)->Port();
  std::printf("Redis relay, one ordered pair, %d msgs/s for %d s:\n", cfg.rate, cfg.seconds);
  Outcome ps = pubsub(cfg, port);
  print("pub/sub (PUBLISH):", ps);
  Outcome st = stream(cfg, port);
  print("stream (XADD/XREAD):", st);
  return 0;
}
