#include "server/listener.h"

#include <array>
#include <atomic>
#include <functional>
#include <optional>
#include <span>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>

#include "base/log.h"
#include "server/cluster.h"
#include "server/hub.h"
#include "server/proxy_header.h"
#include "server/router.h"
#include "server/web_site.h"

namespace signal_server {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr size_t maxRequestHeader = 8 * 1024;
constexpr auto statsInterval = std::chrono::seconds(60);
// How long a cluster node waits for Redis before it serves its own numbers alone.
constexpr auto clusterStartWait = std::chrono::seconds(3);

// Counters for the periodic log line.
struct Counters {
  std::atomic<uint64_t> accepted{0};
  std::atomic<uint64_t> overTotal{0};
  std::atomic<uint64_t> overAddress{0};
  std::atomic<uint64_t> firstMessageTimeouts{0};
  std::atomic<uint64_t> rateLimited{0};
  std::atomic<uint64_t> oversized{0};
  std::atomic<uint64_t> malformed{0};
  std::atomic<uint64_t> slowReaders{0};
  std::atomic<uint64_t> paused{0};          // messages held back by the rate limit
  std::atomic<uint64_t> dropped{0};         // others' messages a receiver had no room for
  std::atomic<uint64_t> proxyUntrusted{0};  // from an address not in --trusted-proxy
  std::atomic<uint64_t> proxyInvalid{0};    // no valid PROXY header in time
};

// One connection's token bucket: MaxRate tokens a second, bursts of twice
// that. Messages and ping/pong frames each take one. Frames already read are
// handled even with the bucket empty, so the balance can fall below zero;
// reading waits until it is back. Only touched on the connection's strand.
class Bucket {
 public:
  explicit Bucket(int rate) : rate_(rate) {}

  // Takes a token; returns how long to hold back before going on.
  Clock::duration Take(Clock::time_point now) {
    if (rate_ <= 0) return {};
    refill(now);
    if (tokens_ >= 1.0) {
      tokens_ -= 1.0;
      held_ = false;  // a break in the throttling
      return {};
    }
    tokens_ -= 1.0;
    return Wait(now);
  }

  // How long reading must wait for the balance to be back at zero.
  Clock::duration Wait(Clock::time_point now) {
    if (rate_ <= 0) return {};
    refill(now);
    if (tokens_ >= 0) return {};
    if (!held_) {
      held_ = true;
      heldSince_ = now;
    }
    std::chrono::duration<double> wait(-tokens_ / rate_);
    return std::chrono::ceil<Clock::duration>(wait);
  }

  // Held back without a break for at least limit.
  bool HeldFor(Clock::time_point now, Clock::duration limit) const {
    return held_ && now - heldSince_ >= limit;
  }

 private:
  void refill(Clock::time_point now) {
    double capacity = 2.0 * rate_;
    if (!started_) {
      tokens_ = capacity;
      started_ = true;
    } else {
      std::chrono::duration<double> dt = now - last_;
      tokens_ = std::min(capacity, tokens_ + dt.count() * rate_);
    }
    last_ = now;
  }

  const int rate_;
  bool started_ = false;
  double tokens_ = 0;
  Clock::time_point last_{};
  bool held_ = false;
  Clock::time_point heldSince_{};
};

// A TCP socket whose reads wait while its connection's bucket is below zero.
// It sits under TLS and WebSocket, so ping and pong frames, which the
// WebSocket layer answers inside its reads, are held back as messages are.
class PacedSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using next_layer_type = tcp::socket;
  using lowest_layer_type = tcp::socket::lowest_layer_type;

  explicit PacedSocket(tcp::socket socket)
      : socket_(std::move(socket)), timer_(socket_.get_executor()) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  next_layer_type& next_layer() { return socket_; }
  lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }

  // Reads wait on bucket; one held back for maxHeld fails instead.
  void Pace(Bucket* bucket, Clock::duration maxHeld) {
    bucket_ = bucket;
    maxHeld_ = maxHeld;
  }
  // Bytes read off the socket before the session began (after a PROXY
  // header); reads return them first, so TLS and HTTP see an intact stream.
  void Preload(std::string bytes) {
    preload_ = std::move(bytes);
    preloadUsed_ = 0;
  }
  // A read failed for being held back too long.
  bool HeldTooLong() const { return heldTooLong_; }
  // Ends a wait in progress (the read fails).
  void CancelWait() { timer_.cancel(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return net::async_compose<Token, void(beast::error_code, size_t)>(
        ReadOp<Buffers>{*this, buffers}, token, socket_);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return socket_.async_write_some(buffers, std::forward<Token>(token));
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    if (size_t n = takePreload(buffers)) {
      ec = {};
      return n;
    }
    return socket_.read_some(buffers, ec);
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    return socket_.write_some(buffers, ec);
  }

 private:
  template <class Buffers>
  struct ReadOp {
    PacedSocket& s;
    Buffers buffers;
    enum { Start, Waiting, Reading } state = Start;

    template <class Self>
    void operator()(Self& self, beast::error_code ec = {}, size_t n = 0) {
      switch (state) {
        case Start: {
          if (size_t got = s.takePreload(buffers)) {
            // Completes through the executor: never inside the initiating call.
            state = Reading;
            return net::post(s.socket_.get_executor(),
                             beast::bind_front_handler(std::move(self), beast::error_code{}, got));
          }
          Clock::time_point now = Clock::now();
          Clock::duration wait = s.bucket_ ? s.bucket_->Wait(now) : Clock::duration{};
          if (wait > Clock::duration{}) {
            if (s.bucket_->HeldFor(now, s.maxHeld_)) {
              s.heldTooLong_ = true;
              wait = {};  // fail through the timer: never complete inside the call
            }
            state = Waiting;
            s.timer_.expires_after(wait);
            return s.timer_.async_wait(std::move(self));
          }
          state = Reading;
          return s.socket_.async_read_some(buffers, std::move(self));
        }
        case Waiting:
          if (ec) return self.complete(ec, 0);
          if (s.heldTooLong_) return self.complete(net::error::connection_aborted, 0);
          state = Reading;
          return s.socket_.async_read_some(buffers, std::move(self));
        case Reading:
          return self.complete(ec, n);
      }
    }
  };

  template <class Buffers>
  size_t takePreload(const Buffers& buffers) {
    if (preloadUsed_ >= preload_.size()) return 0;
    size_t n = net::buffer_copy(buffers, net::buffer(preload_) + preloadUsed_);
    preloadUsed_ += n;
    if (preloadUsed_ == preload_.size()) {
      preload_.clear();
      preload_.shrink_to_fit();
      preloadUsed_ = 0;
    }
    return n;
  }

  tcp::socket socket_;
  net::steady_timer timer_;
  std::string preload_;
  size_t preloadUsed_ = 0;
  Bucket* bucket_ = nullptr;
  Clock::duration maxHeld_{};
  bool heldTooLong_ = false;
};

// The WebSocket layer tears a PacedSocket down as the socket under it.
template <class Handler>
void async_teardown(beast::role_type role, PacedSocket& s, Handler&& handler) {
  websocket::async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}
inline void teardown(beast::role_type role, PacedSocket& s, beast::error_code& ec) {
  websocket::teardown(role, s.next_layer(), ec);
}

// Connection counts per source and in all.
class Admission {
 public:
  Admission(int maxTotal, int maxPerKey) : maxTotal_(maxTotal), maxPerKey_(maxPerKey) {}

  enum Verdict { VerdictAdmitted, VerdictOverTotal, VerdictOverAddress };

  Verdict Admit(const std::string& key) {
    std::lock_guard lock(mu_);
    if (total_ >= maxTotal_) return VerdictOverTotal;
    int& n = perKey_[key];
    if (maxPerKey_ > 0 && n >= maxPerKey_) return VerdictOverAddress;
    ++n;
    ++total_;
    return VerdictAdmitted;
  }

  void Release(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = perKey_.find(key);
    if (it != perKey_.end() && --it->second <= 0) perKey_.erase(it);
    --total_;
  }

 private:
  const int maxTotal_;
  const int maxPerKey_;
  std::mutex mu_;  // guards total_, perKey_
  int total_ = 0;
  std::unordered_map<std::string, int> perKey_;
};

// IPv4 (also when mapped into IPv6) per address, IPv6 per /56: one host
// commonly holds a whole /64, and one subscriber a /56.
std::string sourceKey(const tcp::endpoint& remote) {
  auto addr = remote.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v4()) return addr.to_string();
  auto bytes = addr.to_v6().to_bytes();
  std::string key = "v6:";
  for (size_t i = 0; i < 7; ++i)
    key += fmt::format("{:02x}", bytes[i]);
  return key;
}

net::ip::address toAddress(const ProxyAddress& a) {
  if (a.V6) return net::ip::address_v6(a.Bytes);
  return net::ip::address_v4({a.Bytes[0], a.Bytes[1], a.Bytes[2], a.Bytes[3]});
}

ProxyAddress fromAddress(const net::ip::address& addr) {
  ProxyAddress a;
  if (addr.is_v4()) {
    auto b = addr.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), a.Bytes.begin());
  } else {
    a.V6 = true;
    a.Bytes = addr.to_v6().to_bytes();
  }
  return a;
}

std::string formatEndpoint(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// What all sessions share. Outlives every session (see Server::Impl).
struct Shared {
  Options options;
  Hub hub;
  // The hub alone, or the hub within a cluster (set before serving).
  std::shared_ptr<Router> router;
  std::shared_ptr<Cluster> cluster;
  Admission admission;
  Counters counters;
  std::optional<ssl::context> tls;
  // The web page; absent with -web=false.
  std::optional<web::Site> site;

  Shared(const Options& opts, std::shared_ptr<BindingStore> bindings)
      : options(opts),
        hub(HubOptions{.Ice = opts.Ice,
                       .MaxFailedConnects = opts.Limit.MaxFailedConnects,
                       .MaxFailedPerNumber = opts.Limit.MaxFailedPerNumber,
                       .MaxConnectsPerNumber = opts.Limit.MaxConnectsPerNumber,
                       .Bindings = std::move(bindings)}),
        admission(opts.Limit.MaxConnections, opts.Limit.MaxPerAddress) {
    if (opts.ServeWeb) site.emplace(web::Files(), opts.Path, !opts.TLSCert.empty());
  }
};

// One client connection. NextLayer is PacedSocket or ssl::stream<PacedSocket>.
//
// Every handler runs on the connection's strand, so the members below need
// no lock. The session lives as long as an operation of its own is pending
// or the hub holds it; it leaves the hub when it ends.
template <class NextLayer>
class Session : public Endpoint, public std::enable_shared_from_this<Session<NextLayer>> {
  static constexpr bool isTLS = !std::is_same_v<NextLayer, PacedSocket>;
  using Request = http::request<http::empty_body>;

 public:
  // preload: bytes already read off the socket that belong to the stream.
  template <class... Args>
  Session(Shared& shared, std::string key, std::string preload, Args&&... args)
      : shared_(shared),
        sourceKey_(std::move(key)),
        ws_(std::forward<Args>(args)...),
        deadline_(ws_.get_executor()),
        pause_(ws_.get_executor()),
        bucket_(shared.options.Limit.MaxRate) {
    paced().Pace(&bucket_, shared.options.Limit.MaxThrottled);
    if (!preload.empty()) paced().Preload(std::move(preload));
  }

  ~Session() override { shared_.admission.Release(sourceKey_); }

  void Start() {
    firstDeadline_ = Clock::now() + shared_.options.Limit.FirstMessageTimeout;
    armDeadline(firstDeadline_);
    if constexpr (isTLS) {
      ws_.next_layer().async_handshake(ssl::stream_base::server,
                                       [self = this->shared_from_this()](beast::error_code ec) {
                                         if (ec) return self->finish();
                                         self->readRequest();
                                       });
    } else {
      readRequest();
    }
  }

  void Deliver(std::string message) override {
    net::post(ws_.get_executor(),
              [self = this->shared_from_this(), m = std::move(message)]() mutable {
                self->enqueue(std::move(m), true);
              });
  }

 private:
  PacedSocket& paced() {
    if constexpr (isTLS) {
      return ws_.next_layer().next_layer();
    } else {
      return ws_.next_layer();
    }
  }

  // ---- HTTP: the upgrade request or a health check.

  void readRequest() {
    parser_ = std::make_unique<http::request_parser<http::empty_body>>();
    parser_->header_limit(maxRequestHeader);
    parser_->body_limit(0);
    http::async_read(
        ws_.next_layer(), buf_, *parser_,
        [self = this->shared_from_this()](beast::error_code ec, size_t) { self->onRequest(ec); });
  }

  void onRequest(beast::error_code ec) {
    if (ec) return finish();
    request_ = std::make_unique<Request>(parser_->release());
    parser_.reset();
    std::string_view target = request_->target();
    std::string_view path = target.substr(0, target.find('?'));
    if (path == shared_.options.Path && websocket::is_upgrade(*request_)) {
      // A browser names the page it runs; another site's page may not dial
      // numbers with its visitor's address.
      std::optional<std::string_view> origin;
      if (auto it = request_->find(http::field::origin); it != request_->end()) {
        origin = it->value();
      }
      if (!web::OriginAllowed(origin, (*request_)[http::field::host], isTLS,
                              shared_.options.AllowedOrigins)) {
        return respond(http::status::forbidden, "origin not allowed\n");
      }
      return acceptWebSocket();
    }
    const bool get = request_->method() == http::verb::get;
    const bool head = request_->method() == http::verb::head;
    if (path == "/healthz" && get) {
      return respond(http::status::ok, "ok\n");
    }
    if (path == shared_.options.Path)
      return respond(http::status::upgrade_required, "WebSocket only\n");
    if (shared_.site && (get || head)) {
      if (auto reply = shared_.site->Get(target, (*request_)[http::field::if_none_match])) {
        return respondPage(*reply, head);
      }
    }
    respond(http::status::not_found, "not found\n");
  }

  // A file of the web page (a 200 or a 304).
  void respondPage(const web::Reply& reply, bool head) {
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(reply.Status), request_->version());
    res->set(http::field::server, "brenvo-signal");
    for (const auto& [name, value] : reply.Headers)
      res->set(name, value);
    if (!head) res->body() = reply.Body;
    res->prepare_payload();
    if (head) res->content_length(reply.Body.size());
    writeResponse(std::move(res));
  }

  void respond(http::status status, std::string_view body) {
    auto res = std::make_shared<http::response<http::string_body>>(status, request_->version());
    res->set(http::field::server, "brenvo-signal");
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->set(http::field::cache_control, "no-store");
    res->body() = body;
    res->prepare_payload();
    writeResponse(std::move(res));
  }

  // Writes res and closes: one request a connection keeps the limits per
  // connection simple, and a page loads only a few files.
  void writeResponse(std::shared_ptr<http::response<http::string_body>> res) {
    res->keep_alive(false);
    request_.reset();
    writing_ = true;
    writeStarted_ = Clock::now();
    armDeadline(writeStarted_ + shared_.options.Limit.WriteTimeout);
    http::async_write(
        ws_.next_layer(), *res, [self = this->shared_from_this(), res](beast::error_code, size_t) {
          self->writing_ = false;
          beast::error_code ignored;
          beast::get_lowest_layer(self->ws_).shutdown(tcp::socket::shutdown_send, ignored);
          self->finish();
        });
  }

  void acceptWebSocket() {
    const Limits& lim = shared_.options.Limit;
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = lim.WriteTimeout;
    timeouts.idle_timeout =
        lim.IdleTimeout.count() > 0
            ? std::chrono::duration_cast<websocket::stream_base::duration>(lim.IdleTimeout)
            : websocket::stream_base::none();
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "brenvo-signal"); }));
    ws_.read_message_max(lim.MaxMessage);
    // Ping and pong frames take tokens as messages do; a flood of them then
    // holds reading back like any other.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) return;
      (void)bucket_.Take(Clock::now());
      // An agent's keep-alive keeps its registration alive on other nodes.
      if (bound_ && attached_) shared_.router->KeepAlive(address_);
    });
    ws_.auto_fragment(false);
    ws_.text(true);
    ws_.async_accept(*request_, [self = this->shared_from_this()](beast::error_code ec) {
      self->request_.reset();
      if (ec) return self->finish();
      // Upgrade done: drop what the HTTP exchange needed.
      self->buf_.clear();
      self->buf_.shrink_to_fit();
      self->address_ = self->shared_.router->Attach(self, self->sourceKey_);
      self->attached_ = true;
      self->readMessage();
    });
  }

  // ---- WebSocket messages in.

  void readMessage() {
    ws_.async_read(buf_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      self->onMessage(ec);
    });
  }

  void onMessage(beast::error_code ec) {
    if (ec) {
      if (ec == websocket::error::message_too_big) ++shared_.counters.oversized;
      if (paced().HeldTooLong()) ++shared_.counters.rateLimited;
      return finish();
    }
    if (closing_) return finish();
    Clock::time_point now = Clock::now();
    Clock::duration wait = bucket_.Take(now);
    if (wait > Clock::duration{}) {
      // Over the rate: hold this message (and so reading) back rather than
      // drop the connection; only one that never lets up is closed.
      if (bucket_.HeldFor(now, shared_.options.Limit.MaxThrottled)) {
        ++shared_.counters.rateLimited;
        return closeGracefully(websocket::close_code::policy_error);
      }
      ++shared_.counters.paused;
      pause_.expires_after(wait);
      pause_.async_wait([self = this->shared_from_this()](beast::error_code wec) {
        if (wec) return self->finish();
        self->handleMessage();
      });
      return;
    }
    handleMessage();
  }

  void handleMessage() {
    if (closing_) return finish();
    std::string_view text(static_cast<const char*>(buf_.data().data()), buf_.size());
    auto sig = protocol::DecodeSignal(text);
    buf_.consume(buf_.size());
    if (buf_.capacity() > 4096) buf_.shrink_to_fit();
    if (!sig) {
      ++shared_.counters.malformed;
      return closeGracefully(websocket::close_code::bad_payload);
    }
    // Reading resumes once the outcome is in: a connection's signals are
    // handled one at a time, in order.
    shared_.router->Handle(
        address_, std::move(*sig), [self = this->shared_from_this()](Outcome out) mutable {
          net::dispatch(self->ws_.get_executor(),
                        [self, out = std::move(out)]() mutable { self->apply(std::move(out)); });
        });
  }

  void apply(Outcome out) {
    // Ended while the outcome was on its way (it left the hub then, so what
    // was worked out for it is moot).
    if (finished_ || closing_) return;
    if (out.Bound) bound_ = true;
    for (Delivery& d : out.Deliveries) {
      if (d.To.get() == this) {
        enqueue(std::move(d.Message), false);
      } else {
        d.To->Deliver(std::move(d.Message));
      }
    }
    if (out.CloseSender) return closeGracefully(websocket::close_code::normal);
    readMessage();
  }

  // ---- Messages out, one at a time, in queue order.

  // fromOthers: caused by another connection ("peer", relayed types).
  void enqueue(std::string message, bool fromOthers) {
    if (closing_ || finished_) return;
    // A client that stops reading must not make the server hold unbounded
    // data for it. What others send it is dropped then: cutting it off would
    // let anyone who can reach it end its connection.
    size_t limit = 4 * shared_.options.Limit.MaxMessage;
    if (queuedBytes_ + message.size() > limit) {
      if (fromOthers) {
        ++shared_.counters.dropped;
        return;
      }
      ++shared_.counters.slowReaders;
      return abort();
    }
    queuedBytes_ += message.size();
    queue_.push_back(std::move(message));
    if (!writing_) writeNext();
  }

  void writeNext() {
    writing_ = true;
    writeStarted_ = Clock::now();
    armDeadline(writeStarted_ + shared_.options.Limit.WriteTimeout);
    ws_.async_write(
        net::buffer(queue_[queueHead_]),
        [self = this->shared_from_this()](beast::error_code ec, size_t) { self->onWritten(ec); });
  }

  void onWritten(beast::error_code ec) {
    writing_ = false;
    if (ec) return abort();
    queuedBytes_ -= queue_[queueHead_].size();
    ++queueHead_;
    if (queueHead_ < queue_.size()) return writeNext();
    queue_.clear();
    queueHead_ = 0;
    if (queue_.capacity() > 16) queue_.shrink_to_fit();
    if (closeAfterWrites_) startClose();
  }

  // ---- Ending.

  // Stops reading, sends what is queued, then the close frame.
  void closeGracefully(websocket::close_code code) {
    closing_ = true;
    closeAfterWrites_ = true;
    closeCode_ = code;
    leaveHub();
    if (!writing_) startClose();
  }

  void startClose() {
    closeAfterWrites_ = false;
    writing_ = true;
    writeStarted_ = Clock::now();
    armDeadline(writeStarted_ + shared_.options.Limit.WriteTimeout);
    ws_.async_close(closeCode_, [self = this->shared_from_this()](beast::error_code) {
      self->writing_ = false;
      self->finish();
    });
  }

  // Cuts the connection with a reset; pending operations end with errors.
  // A plain close would leave the kernel holding what a client that stopped
  // reading has not taken, and that client waiting on a connection that
  // quietly went away once the kernel gave up on it.
  void abort() {
    closing_ = true;
    leaveHub();
    pause_.cancel();
    paced().CancelWait();
    beast::error_code ignored;
    auto& socket = beast::get_lowest_layer(ws_);
    socket.set_option(net::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
  }

  void finish() {
    if (finished_) return;
    finished_ = true;
    closing_ = true;
    leaveHub();
    deadline_.cancel();
    pause_.cancel();
    paced().CancelWait();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
    queue_.clear();
    queue_.shrink_to_fit();
  }

  void leaveHub() {
    if (!attached_) return;
    attached_ = false;
    shared_.router->Detach(address_);
  }

  // ---- One timer for the first-message and write deadlines.

  void armDeadline(Clock::time_point at) {
    if (finished_) return;
    if (timerArmed_ && deadline_.expiry() <= at) return;
    timerArmed_ = true;
    deadline_.expires_at(at);
    deadline_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (ec == net::error::operation_aborted) return;
      self->onDeadline();
    });
  }

  void onDeadline() {
    timerArmed_ = false;
    if (finished_) return;
    Clock::time_point now = Clock::now();
    if (!bound_ && now >= firstDeadline_) {
      ++shared_.counters.firstMessageTimeouts;
      return abort();
    }
    auto writeDue = writeStarted_ + shared_.options.Limit.WriteTimeout;
    if (writing_ && now >= writeDue) {
      ++shared_.counters.slowReaders;
      return abort();
    }
    if (!bound_) armDeadline(firstDeadline_);
    if (writing_) armDeadline(writeDue);
  }

  Shared& shared_;
  const std::string sourceKey_;
  websocket::stream<NextLayer, false> ws_;
  net::steady_timer deadline_;
  beast::flat_buffer buf_;

  std::unique_ptr<http::request_parser<http::empty_body>> parser_;
  std::unique_ptr<Request> request_;

  std::string address_;
  bool attached_ = false;
  bool bound_ = false;
  bool closing_ = false;
  bool finished_ = false;
  bool closeAfterWrites_ = false;
  websocket::close_code closeCode_ = websocket::close_code::normal;

  std::vector<std::string> queue_;
  size_t queueHead_ = 0;
  size_t queuedBytes_ = 0;
  bool writing_ = false;
  Clock::time_point writeStarted_{};

  bool timerArmed_ = false;
  Clock::time_point firstDeadline_{};

  net::steady_timer pause_;  // holds a message back for the rate limit
  Bucket bucket_;
};

using PlainSession = Session<PacedSocket>;
using TLSSession = Session<ssl::stream<PacedSocket>>;

// Reads the PROXY header a trusted proxy puts first, then hands the socket on
// with the client's address and whatever followed the header. A connection
// without a valid header within the first-message timeout is closed.
class ProxyReader : public std::enable_shared_from_this<ProxyReader> {
 public:
  // Called on the socket's strand with the client's address (the proxy's own
  // for LOCAL and unknown families) and the bytes after the header.
  using Done = std::function<void(tcp::socket, net::ip::address, std::string)>;

  ProxyReader(Shared& shared, tcp::socket socket, net::ip::address peer, Done done)
      : shared_(shared),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        peer_(peer),
        done_(std::move(done)) {}

  void Start() {
    timer_.expires_after(shared_.options.Limit.FirstMessageTimeout);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->finished_) return;
      beast::error_code ignored;
      self->socket_.close(ignored);  // the pending read fails
    });
    read();
  }

 private:
  void read() {
    socket_.async_read_some(
        net::buffer(buf_.data() + have_, buf_.size() - have_),
        [self = shared_from_this()](beast::error_code ec, size_t n) { self->onRead(ec, n); });
  }

  void onRead(beast::error_code ec, size_t n) {
    if (ec) return fail();
    have_ += n;
    ProxyParse p = ParseProxyHeader(std::span(buf_.data(), have_));
    if (p.Status == ProxyParse::NeedMore && have_ < buf_.size()) return read();
    if (p.Status != ProxyParse::Done) return fail();
    finished_ = true;
    timer_.cancel();
    net::ip::address client = peer_;
    if (p.Header.Command == ProxyCommand::Proxy && p.Header.Family != ProxyFamily::Unspecified)
      client = toAddress(p.Header.Source);
    std::string rest(reinterpret_cast<const char*>(buf_.data()) + p.Header.Length,
                     have_ - p.Header.Length);
    done_(std::move(socket_), client, std::move(rest));
  }

  void fail() {
    finished_ = true;
    timer_.cancel();
    ++shared_.counters.proxyInvalid;
    beast::error_code ignored;
    socket_.close(ignored);
  }

  Shared& shared_;
  tcp::socket socket_;
  net::steady_timer timer_;
  net::ip::address peer_;
  Done done_;
  std::array<uint8_t, maxProxyHeader> buf_{};
  size_t have_ = 0;
  bool finished_ = false;
};

}  // namespace

std::string SourceKey(std::string_view address) {
  beast::error_code ec;
  auto addr = net::ip::make_address(std::string(address), ec);
  if (ec) return "";
  return sourceKey(tcp::endpoint(addr, 0));
}

// Destruction order matters: the io_context (declared after shared) goes
// first and takes the sessions its pending handlers hold with it, while the
// hub, the counters and the TLS context are still there.
struct Server::Impl {
  Shared shared;
  net::io_context ioc;
  tcp::acceptor acceptor;
  net::signal_set signals;
  net::steady_timer retryTimer;
  net::steady_timer statsTimer;
  net::steady_timer readyTimer;
  tcp::endpoint local;
  std::atomic<bool> stopped{false};
  std::string lastStats;  // only touched by the stats timer and after Run's threads end
  std::string lastClusterStats;

  Impl(const Options& opts, std::shared_ptr<BindingStore> bindings)
      : shared(opts, std::move(bindings)),
        ioc(opts.Threads),
        acceptor(net::make_strand(ioc)),
        signals(ioc),
        retryTimer(acceptor.get_executor()),
        statsTimer(ioc),
        readyTimer(ioc) {}

  void accept() {
    acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
      onAccept(ec, std::move(socket));
    });
  }

  void onAccept(beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors or memory: pause instead of spinning.
      static std::atomic<int> logged{0};
      if (logged.fetch_add(1) % 1000 == 0) base::Logf("signal: accept: {}", ec.message());
      retryTimer.expires_after(std::chrono::milliseconds(100));
      retryTimer.async_wait([this](beast::error_code wec) {
        if (!wec) accept();
      });
      return;
    }
    admit(std::move(socket));
    accept();
  }

  void admit(tcp::socket socket) {
    beast::error_code ec;
    tcp::endpoint remote = socket.remote_endpoint(ec);
    if (ec) return;
    if (shared.options.ProxyProtocol) return readProxyHeader(std::move(socket), remote.address());
    start(std::move(socket), sourceKey(remote), {});
  }

  void readProxyHeader(tcp::socket socket, net::ip::address peer) {
    ProxyAddress from = fromAddress(peer);
    bool trusted = false;
    for (const Cidr& c : shared.options.TrustedProxies)
      trusted = trusted || c.Contains(from);
    if (!trusted) {
      ++shared.counters.proxyUntrusted;
      return;  // the socket closes as it goes out of scope
    }
    std::make_shared<ProxyReader>(shared, std::move(socket), peer,
                                  [this](tcp::socket s, net::ip::address client, std::string rest) {
                                    start(std::move(s), sourceKey(tcp::endpoint(client, 0)),
                                          std::move(rest));
                                  })
        ->Start();
  }

  // Admits the connection under key and starts its session; preload holds
  // bytes of the stream already read.
  void start(tcp::socket socket, std::string key, std::string preload) {
    beast::error_code ec;
    switch (shared.admission.Admit(key)) {
      case Admission::VerdictOverTotal:
        ++shared.counters.overTotal;
        return;  // the socket closes as it goes out of scope
      case Admission::VerdictOverAddress:
        ++shared.counters.overAddress;
        return;
      case Admission::VerdictAdmitted:
        break;
    }
    ++shared.counters.accepted;
    socket.set_option(tcp::no_delay(true), ec);
    if (shared.tls) {
      std::make_shared<TLSSession>(shared, std::move(key), std::move(preload), std::move(socket),
                                   *shared.tls)
          ->Start();
    } else {
      std::make_shared<PlainSession>(shared, std::move(key), std::move(preload), std::move(socket))
          ->Start();
    }
  }

  void scheduleStats() {
    statsTimer.expires_after(statsInterval);
    statsTimer.async_wait([this](beast::error_code ec) {
      if (ec) return;
      logStats(false);
      scheduleStats();
    });
  }

  void logStats(bool always) {
    Hub::Stats hs = shared.hub.GetStats();
    const Counters& c = shared.counters;
    std::string line = fmt::format(
        "signal: {} connections, {} numbers registered, {} key bindings; since start: {} "
        "accepted, refused {} over the total and {} over the per-address limit, closed {} "
        "without a first message in time, {} held over the message rate too long, {} oversized, "
        "{} undecodable, {} not reading; {} messages held back by the rate, {} dropped for a "
        "receiver behind; {} failed connect attempts, {} refused registrations, {} connects over "
        "the per-number rate, {} numbers locked after failed passwords, {} relayed messages "
        "dropped for their direction",
        hs.Connections, hs.Numbers, hs.KeyBindings, c.accepted.load(), c.overTotal.load(),
        c.overAddress.load(), c.firstMessageTimeouts.load(), c.rateLimited.load(),
        c.oversized.load(), c.malformed.load(), c.slowReaders.load(), c.paused.load(),
        c.dropped.load(), hs.FailedConnects, hs.RefusedRegisters, hs.OverConnectLimit,
        hs.NumberLockouts, hs.WrongDirection);
    if (shared.options.ProxyProtocol) {
      line += fmt::format("; {} closed without a valid proxy header, {} from untrusted proxies",
                          c.proxyInvalid.load(), c.proxyUntrusted.load());
    }
    if (always || line != lastStats) base::Log(line);
    lastStats = std::move(line);
    std::string cluster = shared.router->StatsLine();
    if (!cluster.empty() && (always || cluster != lastClusterStats)) base::Log(cluster);
    lastClusterStats = std::move(cluster);
  }

  void stop() {
    if (stopped.exchange(true)) return;
    net::post(acceptor.get_executor(), [this] {
      beast::error_code ignored;
      acceptor.close(ignored);
      ioc.stop();
    });
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  if (!impl_) return;
  if (impl_->shared.cluster) impl_->shared.cluster->Close();
  impl_->shared.hub.DetachAll();
  // Its Redis sockets belong to the io_context, which goes before the rest
  // of Shared: what still holds the cluster then are handlers the io_context
  // destroys.
  impl_->shared.router.reset();
  impl_->shared.cluster.reset();
}

base::Result<std::unique_ptr<Server>> Server::Listen(const Options& options) {
  std::shared_ptr<BindingStore> bindings;
  std::shared_ptr<SharedBindingStore> shared;
  if (options.Redis) {
    shared = std::make_shared<SharedBindingStore>();
    bindings = shared;
  } else if (options.BindingsFile && !options.BindingsFile->empty()) {
    auto store = FileBindingStore::Open(*options.BindingsFile, WallClock::now());
    if (!store) return base::Fail(store.error());
    bindings = std::move(*store);
  } else {
    base::Log("signal: number bindings are kept in memory only");
  }
  auto impl = std::make_unique<Impl>(options, std::move(bindings));
  if (options.Redis) {
    impl->shared.cluster =
        Cluster::New(impl->ioc, impl->shared.hub, shared,
                     ClusterOptions{.Redis = *options.Redis,
                                    .NodeID = options.NodeID,
                                    .MaxFailedConnects = options.Limit.MaxFailedConnects});
    impl->shared.router = impl->shared.cluster;
  } else {
    impl->shared.router = std::make_shared<LocalRouter>(impl->shared.hub);
  }

  if (!options.TLSCert.empty()) {
    impl->shared.tls.emplace(ssl::context::tls_server);
    ssl::context& ctx = *impl->shared.tls;
    beast::error_code ec;
    ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                        ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                        ssl::context::single_dh_use,
                    ec);
    // Idle connections give their TLS record buffers back.
    SSL_CTX_set_mode(ctx.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    ctx.use_certificate_chain_file(options.TLSCert, ec);
    if (ec)
      return base::Fail(base::Errorf("load certificate {}: {}", options.TLSCert, ec.message()));
    ctx.use_private_key_file(options.TLSKey, ssl::context::pem, ec);
    if (ec) return base::Fail(base::Errorf("load key {}: {}", options.TLSKey, ec.message()));
    if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
      return base::Fail(
          base::Errorf("key {} does not match certificate {}", options.TLSKey, options.TLSCert));
    }
  }

  beast::error_code ec;
  tcp::endpoint want(net::ip::make_address(options.ListenHost, ec), options.ListenPort);
  if (ec)
    return base::Fail(base::Errorf("listen address {}: {}", options.ListenHost, ec.message()));
  tcp::acceptor& acc = impl->acceptor;
  auto fail = [&](std::string_view what) {
    return base::Fail(base::Error(
        fmt::format("listen on {}: {}: {}", formatEndpoint(want), what, ec.message()), ec));
  };
  if (acc.open(want.protocol(), ec); ec) return fail("open");
  if (acc.set_option(net::socket_base::reuse_address(true), ec); ec) return fail("reuse address");
  if (acc.bind(want, ec); ec) return fail("bind");
  if (acc.listen(net::socket_base::max_listen_connections, ec); ec) return fail("listen");
  impl->local = acc.local_endpoint(ec);
  if (ec) return fail("local address");
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::string Server::Address() const {
  return formatEndpoint(impl_->local);
}

uint16_t Server::Port() const {
  return impl_->local.port();
}

void Server::Run() {
  Impl& im = *impl_;
  im.signals.add(SIGINT);
  im.signals.add(SIGTERM);
  im.signals.async_wait([&im](beast::error_code ec, int) {
    if (!ec) im.stop();
  });
  base::Logf("signal: listening on {} ({}, path {})", Address(), im.shared.tls ? "wss" : "ws",
             im.shared.options.Path);
  if (im.shared.cluster) {
    // Connections wait in the backlog until the cluster can look numbers
    // up; a Redis that is down at start delays this node only so long.
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto startAccepting = [&im, started](bool late) {
      if (started->exchange(true)) return;
      if (late) base::Log("signal: redis has not answered; serving this node's own numbers");
      net::post(im.acceptor.get_executor(), [&im] { im.accept(); });
    };
    im.shared.cluster->Start([startAccepting] { startAccepting(false); });
    im.readyTimer.expires_after(clusterStartWait);
    im.readyTimer.async_wait([startAccepting](beast::error_code ec) {
      if (!ec) startAccepting(true);
    });
  } else {
    im.accept();
  }
  im.scheduleStats();

  std::vector<std::thread> threads;
  for (int i = 1; i < im.shared.options.Threads; ++i) {
    threads.emplace_back([&im] { im.ioc.run(); });
  }
  im.ioc.run();
  for (auto& t : threads)
    t.join();
  im.logStats(true);
  base::Log("signal: stopped");
}

void Server::Stop() {
  impl_->stop();
}

}  // namespace signal_server
