/*
 * Runs a real WebSocket server and a CONNECT proxy on loopback ports, each with an io_context on a
 * thread of its own. An accepted socket passes through the optional TLS handshake and the HTTP
 * upgrade, and then reaches the test through a queue that Accept pops. Sockets and outgoing
 * messages are touched on the io thread, so calls from a test thread post their work there;
 * results come back through queues, promises, atomics or values under a mutex. The destructors
 * close the listening sockets on that thread and wait for it.
 */
#include "signalling/testing/test_server.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace signalling::testserver {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using boost::system::error_code;

std::string bioString(BIO* bio) {
  // The pointer leads into the BIO's own memory, so the bytes are copied out before the caller
  // frees the BIO.
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// An io_context on a thread of its own.
struct ioThread {
  net::io_context ioc;
  // Keeps run() from returning while no operation is pending.
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  // Declared last, so that ioc and work are built before the thread starts to use them.
  std::thread thread{[this] { ioc.run(); }};

  ~ioThread() {
    work.reset();
    // Handlers still queued are not run; they are destroyed with ioc after the join, which
    // releases the connections they hold.
    ioc.stop();
    thread.join();
  }
};

// A queue of values handed from the io thread to a test thread.
template <typename T>
class queue {
 public:
  void Push(T v) {
    std::lock_guard lock(mu);
    items.push_back(std::move(v));
    cv.notify_all();
  }
  void Close() {
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
  }
  std::optional<T> Pop(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, timeout, [&] { return !items.empty() || closed; })) return std::nullopt;
    // Items pushed before Close are still handed out; nothing comes back only once the queue is
    // both closed and empty.
    if (items.empty()) return std::nullopt;
    T v = std::move(items.front());
    items.pop_front();
    return v;
  }
  bool WaitClosed(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return closed; });
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> items;
  bool closed = false;
};

// One server-side connection over a plain or TLS stream. It has to be owned by a shared_ptr,
// because each pending read or write holds one to itself, which keeps the object alive until its
// handler has run.
template <typename Stream>
class connImpl : public TestServer::Conn, public std::enable_shared_from_this<connImpl<Stream>> {
 public:
  connImpl(net::io_context& ioc, Stream stream) : ioc(ioc), ws(std::move(stream)) {}

  std::optional<std::string> Next(std::chrono::milliseconds timeout) override {
    return messages.Pop(timeout);
  }

  size_t Unread() override {
    // Asked on the io thread, which owns the socket.
    std::promise<size_t> n;
    // Capturing n by reference works because the caller blocks until it is set. For the same
    // reason this must not be called on the io thread, which would wait for itself.
    net::post(ioc, [this, &n] {
      error_code ec;
      // Counts bytes waiting in the TCP socket: still encrypted under TLS, and without what was
      // already read into buf.
      size_t avail = beast::get_lowest_layer(ws).available(ec);
      n.set_value(ec ? 0 : avail);
    });
    return n.get_future().get();
  }

  void Send(std::string message, bool binary) override {
    net::post(ioc, [self = this->shared_from_this(), message = std::move(message), binary] {
      self->outbox.emplace_back(std::move(message), binary);
      // A message stays at the front until its write has finished, so a size of 1 means that no
      // write is running. A second Send finds a size of 2 and leaves its message to the handler in
      // writeNext; a WebSocket stream allows only one async_write at a time.
      if (self->outbox.size() == 1) self->writeNext();
    });
  }

  void Drop() override {
    net::post(ioc, [self = this->shared_from_this()] {
      error_code ec;
      // Closes the TCP socket without a WebSocket close frame, so the peer sees the connection
      // break off.
      beast::get_lowest_layer(self->ws).close(ec);
    });
  }

  bool WaitClosed(std::chrono::milliseconds timeout) override {
    // The queue is closed by a failed read, so a connection with no read pending does not notice
    // that the peer has left.
    return messages.WaitClosed(timeout);
  }

  int Pings() override {
    std::lock_guard lock(pingMu);
    return pings;
  }

  bool WaitPings(int n, std::chrono::milliseconds timeout) override {
    std::unique_lock lock(pingMu);
    return pingCv.wait_for(lock, timeout, [&] { return pings >= n; });
  }

  // Looked at after each message, so a read that is already pending can still deliver one more.
  void StopReading() override { reading = false; }

  // Io thread: the handshake is done.
  void Start(bool read) {
    ws.read_message_max(64 << 20);
    // Beast calls this from within a read, so pings are counted only while the connection is
    // reading.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::ping) return;
      std::lock_guard lock(pingMu);
      pings++;
      pingCv.notify_all();
    });
    // Without a read the peer's data piles up in the socket, where Unread can see it.
    if (read) readNext();
  }

  Stream& Socket() { return ws.next_layer(); }
  websocket::stream<Stream>& WS() { return ws; }

 private:
  void readNext() {
    ws.async_read(buf, [self = this->shared_from_this()](error_code ec, size_t) {
      if (ec) {
        self->messages.Close();
        return;
      }
      self->messages.Push(beast::buffers_to_string(self->buf.data()));
      // Must follow the copy above; bytes left in buf would become the start of the next message.
      self->buf.consume(self->buf.size());
      if (self->reading) self->readNext();
    });
  }

  void writeNext() {
    // The references stay valid during the write although Send may append, since push_back on a
    // deque does not move its elements.
    auto& [msg, binary] = outbox.front();
    ws.binary(binary);
    ws.async_write(net::buffer(msg), [self = this->shared_from_this()](error_code ec, size_t) {
      if (ec) {
        self->outbox.clear();
        return;
      }
      self->outbox.pop_front();
      if (!self->outbox.empty()) self->writeNext();
    });
  }

  net::io_context& ioc;
  websocket::stream<Stream> ws;
  beast::flat_buffer buf;
  std::deque<std::pair<std::string, bool>> outbox;  // io thread only
  queue<std::string> messages;
  std::atomic<bool> reading{true};
  std::mutex pingMu;  // guards pings
  std::condition_variable pingCv;
  int pings = 0;
};

using plainConn = connImpl<tcp::socket>;
using tlsConn = connImpl<ssl::stream<tcp::socket>>;

// The WebSocket server behind TestServer. acceptNext takes sockets in a loop, upgrade turns them
// into connections, and accepted hands those to the test.
class testServer final : public TestServer {
 public:
  explicit testServer(Options o) : opts(std::move(o)) {
    if (opts.TLS) {
      sslCtx.use_certificate_chain(net::buffer(opts.Cert.CertPEM));
      sslCtx.use_private_key(net::buffer(opts.Cert.KeyPEM), ssl::context::pem);
    }
    // Port 0 lets the system pick a free port, which is read back after the bind. The socket
    // listens before the constructor returns, so a client can connect at once.
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.set_option(net::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    net::post(io.ioc, [this] { acceptNext(); });
  }

  ~testServer() override {
    std::promise<void> done;
    // Runs on the io thread because silent and closers belong to it. The wait below keeps done and
    // the members alive until the closing has finished.
    net::post(io.ioc, [&] {
      error_code ec;
      acceptor.close(ec);
      for (auto& s : silent)
        s.close(ec);
      for (auto& close : closers)
        close();
      done.set_value();
    });
    done.get_future().wait();
  }

  uint16_t Port() const override { return port; }

  std::string URL() const override {
    // The TLS form uses localhost, the common name that MakeSelfSignedCert writes.
    return fmt::format("{}://{}:{}{}", opts.TLS ? "wss" : "ws",
                       opts.TLS ? "localhost" : "127.0.0.1", port, opts.Path);
  }

  std::shared_ptr<Conn> Accept(std::chrono::milliseconds timeout) override {
    // Null when no connection finished its upgrade in time.
    return accepted.Pop(timeout).value_or(nullptr);
  }

  int Connections() override { return connections.load(); }

 private:
  void acceptNext() {
    acceptor.async_accept([this](error_code ec, tcp::socket sock) {
      // Closing the acceptor ends the loop here.
      if (ec) return;
      // Counts TCP connections, so ones that stay silent or fail the handshake or upgrade are
      // included.
      connections++;
      if (opts.Mode == BehaviourSilent) {
        // Keeping the socket holds the connection open without an answer; letting it go would
        // close it.
        silent.push_back(std::move(sock));
      } else if (opts.TLS) {
        auto c =
            std::make_shared<tlsConn>(io.ioc, ssl::stream<tcp::socket>(std::move(sock), sslCtx));
        // The handler's copy of c keeps the connection alive during the handshake. The next accept
        // is started without waiting for this, so a stalled client does not hold up others.
        c->Socket().async_handshake(ssl::stream_base::server, [this, c](error_code hec) {
          if (!hec) upgrade(c);
        });
      } else {
        upgrade(std::make_shared<plainConn>(io.ioc, std::move(sock)));
      }
      acceptNext();
    });
  }

  template <typename C>
  void upgrade(std::shared_ptr<C> c) {
    auto buf = std::make_shared<beast::flat_buffer>();
    auto req = std::make_shared<http::request<http::string_body>>();
    // The request is read here rather than by the WebSocket stream, so that the path can be
    // checked and a wrong one answered with 404.
    http::async_read(c->Socket(), *buf, *req, [this, c, buf, req](error_code ec, size_t) {
      if (ec) return;
      if (req->target() != opts.Path || !websocket::is_upgrade(*req)) {
        auto res = std::make_shared<http::response<http::string_body>>(http::status::not_found, 11);
        res->body() = "not here\n";
        res->prepare_payload();
        http::async_write(c->Socket(), *res, [c, res](error_code, size_t) {});
        return;
      }
      // A weak pointer, so this list does not keep finished connections alive. It is added before
      // the WebSocket accept, so the destructor also reaches a connection that is halfway through
      // it.
      closers.push_back([weak = std::weak_ptr<C>(c)] {
        if (auto conn = weak.lock()) {
          error_code ignored;
          beast::get_lowest_layer(conn->WS()).close(ignored);
        }
      });
      c->WS().async_accept(*req, [this, c, req](error_code aec) {
        if (aec) return;
        // Start comes before Push, so the size limit and the ping counter are in place when the
        // test receives the connection.
        c->Start(opts.Mode == BehaviourNormal);
        accepted.Push(c);
      });
    });
  }

  Options opts;
  ssl::context sslCtx{ssl::context::tls_server};
  ioThread io;
  tcp::acceptor acceptor{io.ioc};
  uint16_t port = 0;
  std::vector<tcp::socket> silent;             // io thread only
  std::vector<std::function<void()>> closers;  // io thread only
  queue<std::shared_ptr<Conn>> accepted;
  std::atomic<int> connections{0};
};

// An HTTP proxy that records each request line and serves CONNECT. A request goes through handle,
// which either answers with an error or connects to the target and starts one pipe per direction.
class testProxy final : public TestProxy {
 public:
  explicit testProxy(Options o) : opts(std::move(o)) {
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.bind(ep);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    net::post(io.ioc, [this] { acceptNext(); });
  }

  ~testProxy() override {
    std::promise<void> done;
    net::post(io.ioc, [&] {
      error_code ec;
      // Only the acceptor is closed here; open tunnels are held by their handlers and go when the
      // io_context is destroyed.
      acceptor.close(ec);
      done.set_value();
    });
    done.get_future().wait();
  }

  uint16_t Port() const override { return port; }
  std::string URL() const override { return fmt::format("http://127.0.0.1:{}", port); }

  std::vector<std::string> Requests() override {
    std::lock_guard lock(mu);
    return requests;
  }

 private:
  // The state of one client, shared by the handlers working on it and gone with the last of them.
  // The buffers live here because asynchronous operations refer to them without copying.
  struct tunnel {
    explicit tunnel(net::io_context& ioc, tcp::socket c) : client(std::move(c)), server(ioc) {}
    tcp::socket client;
    tcp::socket server;
    beast::flat_buffer buf;
    http::request_parser<http::empty_body> parser;
    std::string reply;
  };

  void acceptNext() {
    acceptor.async_accept([this](error_code ec, tcp::socket sock) {
      if (ec) return;
      auto t = std::make_shared<tunnel>(io.ioc, std::move(sock));
      // Ends the parse at the header, so bytes sent after it stay in buf for the tunnel.
      t->parser.skip(true);
      http::async_read_header(t->client, t->buf, t->parser, [this, t](error_code rec, size_t) {
        if (!rec) handle(t);
      });
      acceptNext();
    });
  }

  void handle(std::shared_ptr<tunnel> t) {
    const auto& req = t->parser.get();
    {
      std::lock_guard lock(mu);
      // Recorded before the checks, so refused requests are listed too.
      requests.push_back(fmt::format("{} {} HTTP/1.1", std::string_view(req.method_string()),
                                     std::string_view(req.target())));
    }
    if (!opts.RequireAuth.empty() &&
        std::string_view(req[http::field::proxy_authorization]) != "Basic " + opts.RequireAuth) {
      reply(t, "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    std::string target(req.target());
    auto colon = target.rfind(':');
    if (req.method() != http::verb::connect || colon == std::string::npos) {
      reply(t, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"),
                     static_cast<uint16_t>(std::stoi(target.substr(colon + 1))));
    t->server.async_connect(ep, [this, t](error_code cec) {
      if (cec) {
        reply(t, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        return;
      }
      t->reply = "HTTP/1.1 200 Connection established\r\n\r\n";
      net::async_write(t->client, net::buffer(t->reply), [t](error_code wec, size_t) {
        if (wec) return;
        // Whatever the client sent after its header goes first.
        auto early = std::make_shared<std::string>(beast::buffers_to_string(t->buf.data()));
        // The pipes start only once this is written, because later client bytes would otherwise
        // overtake the early ones. When there are none, the empty write simply completes.
        net::async_write(t->server, net::buffer(*early), [t, early](error_code eec, size_t) {
          if (eec) return;
          pipe(t, t->client, t->server);
          pipe(t, t->server, t->client);
        });
      });
    });
  }

  // Copies one direction. The next read starts after the chunk is written, so a slow receiver
  // slows the sender down. The socket references stay valid because they are members of t, which
  // each handler holds.
  static void pipe(std::shared_ptr<tunnel> t, tcp::socket& from, tcp::socket& to) {
    auto chunk = std::make_shared<std::array<char, 16384>>();
    from.async_read_some(net::buffer(*chunk), [t, &from, &to, chunk](error_code ec, size_t n) {
      if (ec) {
        error_code ignored;
        // Passes the end of data on in this direction only; the other pipe can keep running.
        to.shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      net::async_write(to, net::buffer(*chunk, n), [t, &from, &to, chunk](error_code wec, size_t) {
        if (wec) {
          error_code ignored;
          from.close(ignored);
          return;
        }
        pipe(t, from, to);
      });
    });
  }

  void reply(std::shared_ptr<tunnel> t, std::string text) {
    t->reply = std::move(text);
    net::async_write(t->client, net::buffer(t->reply), [t](error_code, size_t) {
      error_code ignored;
      // Tells the client that nothing follows the error reply.
      t->client.shutdown(tcp::socket::shutdown_send, ignored);
    });
  }

  Options opts;
  ioThread io;
  tcp::acceptor acceptor{io.ioc};
  uint16_t port = 0;
  std::mutex mu;  // guards requests
  std::vector<std::string> requests;
};

}  // namespace

TestCert MakeSelfSignedCert(const std::string& altNames) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) throw std::runtime_error("EVP_EC_gen failed");
  X509* x = X509_new();
  // The field counts from zero, so 2 means version 3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Starting an hour back tolerates a clock that is slightly behind; the certificate ends 24 hours
  // from now.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer and subject are the same name, as a self-signed certificate needs.
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, altNames.c_str()},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    // Adds a copy, so ext is still owned here and freed below.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Comes after all the fields and extensions are set, since the signature covers them.
  X509_sign(x, key, EVP_sha256());

  TestCert out;
  BIO* certBio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(certBio, x);
  out.CertPEM = bioString(certBio);
  BIO_free(certBio);
  BIO* keyBio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(keyBio, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.KeyPEM = bioString(keyBio);
  BIO_free(keyBio);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

// Binds a port chosen by the system and releases it on return, so nothing listens there unless
// another program takes it in the meantime.
uint16_t UnusedPort() {
  net::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

std::unique_ptr<TestServer> TestServer::Start() {
  return Start(Options{});
}

std::unique_ptr<TestServer> TestServer::Start(Options opts) {
  return std::make_unique<testServer>(std::move(opts));
}

std::unique_ptr<TestProxy> TestProxy::Start() {
  return Start(Options{});
}

std::unique_ptr<TestProxy> TestProxy::Start(Options opts) {
  return std::make_unique<testProxy>(std::move(opts));
}

}  // namespace signalling::testserver
