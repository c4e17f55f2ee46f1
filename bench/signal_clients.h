// Pieces the brenvo-signal load harnesses share: asynchronous WebSocket
// clients (ws:// or wss://) with a write queue and a read loop, the loop
// runner, the relayed "ice" payload, percentiles and a process's memory.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include "protocol/signal.h"

namespace bench {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
namespace ssl = net::ssl;
using Clock = std::chrono::steady_clock;
using PlainStream = websocket::stream<tcp::socket>;
using TLSStream = websocket::stream<ssl::stream<tcp::socket>>;

// Resident set size of a process in KiB, from /proc.
inline long rssKiB(pid_t pid) {
  // When the process is gone the file does not open, getline fails at once and the result is -1,
  // the same as for a status without a VmRSS line.
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    // The 6 skips "VmRSS:"; strtol passes over the blanks and stops at the unit, so "VmRSS:   5120
    // kB" gives 5120.
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Each connection takes a descriptor, so this lifts the soft limit to the hard one, which needs no
// privilege. A failure is ignored and the old limit stays.
inline void raiseFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// One client connection with a write queue and a read loop.
class Conn {
 public:
  virtual ~Conn() = default;
  std::function<void(const protocol::Signal&)> OnMessage;
  // Called when dialling, reading or writing fails; it can run before Dial returns if binding to
  // Source fails, so set it before dialling.
  std::function<void(beast::error_code)> OnFail;
  // True from the finished WebSocket handshake until the first failure.
  bool Alive = false;
  // Kept by the harnesses, not by the connection: set on an agent's first "ok", it tells a failed
  // registration from a later drop.
  bool Registered = false;
  // Local address to dial from; several loopback addresses give several
  // ephemeral port ranges toward one server port.
  std::optional<net::ip::address> Source;

  // onOpen runs once the WebSocket handshake is done and is the earliest point at which Send may
  // be called.
  virtual void Dial(const tcp::endpoint& ep, std::string host, std::function<void()> onOpen) = 0;
  virtual void Send(std::string msg) = 0;
};

// Stream is websocket::stream over tcp::socket or over ssl::stream.
template <class Stream>
class ConnOf : public Conn, public std::enable_shared_from_this<ConnOf<Stream>> {
 public:
  // The arguments go to the stream: an io_context, and for TLS an ssl context too.
  template <class... Args>
  explicit ConnOf(Args&&... args) : ws_(std::forward<Args>(args)...) {}

  void Dial(const tcp::endpoint& ep, std::string host, std::function<void()> onOpen) override {
    // Each pending handler holds a shared_ptr to the connection, so it outlives its operations
    // even if the caller lets go. The object must therefore be made with make_shared.
    auto self = this->shared_from_this();
    if (Source) {
      auto& sock = beast::get_lowest_layer(ws_);
      beast::error_code ec;
      sock.open(ep.protocol(), ec);
      // The port is picked at connect time, per destination, not at bind.
      if (!ec)
        sock.set_option(
            net::detail::socket_option::boolean<IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT>(true), ec);
      if (!ec) sock.bind(tcp::endpoint(*Source, 0), ec);
      if (ec) return fail(ec);
    }
    beast::get_lowest_layer(ws_).async_connect(ep, [self, host, onOpen](beast::error_code ec) {
      if (ec) return self->fail(ec);
      beast::error_code ignored;
      // Without this, small messages could wait for earlier ones to be acknowledged, and that wait
      // would show up as relay latency.
      beast::get_lowest_layer(self->ws_).set_option(tcp::no_delay(true), ignored);
      // Decided at compile time because a plain socket has no TLS handshake to call.
      if constexpr (std::is_same_v<Stream, TLSStream>) {
        self->ws_.next_layer().async_handshake(ssl::stream_base::client,
                                               [self, host, onOpen](beast::error_code tec) {
                                                 if (tec) return self->fail(tec);
                                                 self->upgrade(host, onOpen);
                                               });
      } else {
        self->upgrade(host, onOpen);
      }
    });
  }

  void Send(std::string msg) override {
    out_.push_back(std::move(msg));
    // Beast allows one write at a time per stream; while one runs, its handler picks up what was
    // queued here.
    if (!writing_) writeNext();
  }

 private:
  void upgrade(const std::string& host, std::function<void()> onOpen) {
    ws_.async_handshake(host, "/ws",
                        [self = this->shared_from_this(), onOpen](beast::error_code hec) {
                          if (hec) return self->fail(hec);
                          self->Alive = true;
                          self->ws_.text(true);
                          self->read();
                          onOpen();
                        });
  }

  void fail(beast::error_code ec) {
    // A broken connection can fail both its read and its write; only the first gets through, so
    // the harnesses count it once.
    if (!Alive && failed_) return;
    Alive = false;
    failed_ = true;
    if (OnFail) OnFail(ec);
  }

  void read() {
    ws_.async_read(buf_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->fail(ec);
      std::string_view text(static_cast<const char*>(self->buf_.data().data()), self->buf_.size());
      auto sig = protocol::DecodeSignal(text);
      // The text is a view into buf_, so it is decoded before the bytes are released.
      self->buf_.consume(self->buf_.size());
      // A message that does not decode is skipped and reading goes on.
      if (sig && self->OnMessage) self->OnMessage(*sig);
      self->read();
    });
  }

  void writeNext() {
    writing_ = true;
    // The buffer only points at the string, so the message stays at the front until the write
    // ends; push_back on a deque does not move it.
    ws_.async_write(net::buffer(out_.front()),
                    [self = this->shared_from_this()](beast::error_code ec, size_t) {
                      self->writing_ = false;
                      if (ec) return self->fail(ec);
                      self->out_.pop_front();
                      if (!self->out_.empty()) self->writeNext();
                    });
  }

  Stream ws_;
  beast::flat_buffer buf_;
  std::deque<std::string> out_;
  bool writing_ = false;
  bool failed_ = false;
};

// Runs the loop until done() holds or the time limit passes.
inline bool runUntil(net::io_context& ioc, const std::function<bool()>& done,
                     std::chrono::seconds limit) {
  auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    ioc.run_for(std::chrono::milliseconds(10));
    // A loop that runs out of work stops, and later run_for calls would return at once without a
    // restart.
    if (ioc.stopped()) ioc.restart();
  }
  return true;
}

// A realistic candidate whose sdpMid carries the harness's tag.
inline std::string candidateFor(std::string_view tag) {
  // The tag goes in unescaped and must hold no quote, since tagOf stops at the first one.
  return fmt::format(
      R"({{"candidate":"candidate:842163049 1 udp 1677729535 203.0.113.7 46154 typ srflx raddr 0.0.0.0 rport 0 generation 0","sdpMLineIndex":0,"sdpMid":"{}","usernameFragment":"abcd"}})",
      tag);
}

// The tag candidateFor put in, up to its closing quote.
inline std::string_view tagOf(std::string_view candidate) {
  // For "sdpMid":"0.17.5" this returns 0.17.5, as a view into the argument; without the key it is
  // empty.
  constexpr std::string_view key = "\"sdpMid\":\"";
  auto at = candidate.find(key);
  if (at == std::string_view::npos) return {};
  candidate.remove_prefix(at + key.size());
  return candidate.substr(0, candidate.find('"'));
}

// Takes the sample at index p% of the size, rounded down and capped at the last: of 10 samples,
// p50 is index 5 and p99 index 9. It reorders v, and an empty v gives 0.
inline double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  size_t k = std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

inline double maxOf(const std::vector<double>& v) {
  return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end());
}

}  // namespace bench
