/*
 * Gives blocking callers a WebSocket connection on top of asynchronous Asio and Beast. Each
 * connection has its own Impl, with an io_context and one thread that does the socket work; a
 * public call posts a function there through run and waits for the result. Dial parses the URL,
 * picks a proxy and runs the dial coroutine, which goes through look-up, TCP, an optional CONNECT
 * tunnel, optional TLS and the upgrade. Time-outs, cancellation and Close share one mechanism:
 * closeNow closes the sockets, the pending operation fails, and its handler reports the real
 * reason from a flag.
 */
#include "signalling/websocket.h"

#include <atomic>
#include <cctype>
#include <exception>
#include <future>
#include <thread>
#include <utility>
#include <variant>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/url.h"

namespace signalling {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using boost::system::error_code;

using PlainWS = websocket::stream<tcp::socket>;
using TlsWS = websocket::stream<ssl::stream<tcp::socket>>;

base::Error fromCode(std::string_view context, const error_code& ec) {
  std::string msg = ec.message();
  for (char& c : msg)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return base::Error(fmt::format("{}: {}", context, msg), std::error_code(ec));
}

bool isTLS(const base::URL& u) {
  return u.Scheme == "wss";
}

std::string base64(std::string_view in) {
  // Every 3 input bytes, or part of 3, give 4 characters, and EVP_EncodeBlock also writes a
  // closing NUL, hence the extra byte. For 5 bytes that is 4 * (7 / 3) + 1 = 9; the call returns
  // 8, and the resize cuts the NUL off.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string hostPortText(const base::URL& hp) {
  // A colon in the host means an IPv6 address, which needs brackets to keep the port apart: "::1"
  // and 443 give "[::1]:443".
  if (hp.Host.find(':') != std::string::npos) return fmt::format("[{}]:{}", hp.Host, hp.Port);
  return fmt::format("{}:{}", hp.Host, hp.Port);
}

}  // namespace

base::Result<base::URL> ParseServerURL(std::string_view raw) {
  auto u = base::ParseURL(raw);
  if (!u) {
    if (base::Is(u.error(), base::ErrURLNoScheme)) return base::Fail("malformed ws or wss URL");
    return base::Fail(base::Wrap(u.error(), "malformed ws or wss URL"));
  }
  if (u->Scheme != "ws" && u->Scheme != "wss")
    return base::Fail(base::Errorf("malformed ws or wss URL: scheme \"{}\"", u->Scheme));
  // The upgrade request built in dial carries no Authorization header, so credentials are refused
  // here instead of being dropped silently.
  if (u->UserInfo)
    return base::Fail("malformed ws or wss URL: credentials in the URL are not supported");
  return u;
}

base::Result<base::URL> ParseProxyURL(std::string_view raw) {
  auto u = base::ParseURL(raw);
  if (!u && base::Is(u.error(), base::ErrURLNoScheme))
    u = base::ParseURL("http://" + std::string(raw));
  if (!u) return base::Fail(base::Wrap(u.error(), "proxy"));
  // connectProxy writes its request to the bare TCP socket, so a proxy that expects TLS could not
  // be spoken to.
  if (u->Scheme != "http")
    return base::Fail(base::Errorf("proxy: unsupported scheme \"{}\"", u->Scheme));
  return u;
}

// Owns the io thread and all that runs on it. Members are destroyed in reverse order, so ioc must
// stay ahead of the resolver, sockets and streams that refer to it.
struct WebSocket::Impl {
  net::io_context ioc;
  // Keeps ioc.run() from returning while no operation is pending, such as between two calls.
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  std::thread thread;

  // Everything below is touched only on the io thread.
  std::unique_ptr<ssl::context> sslCtx;  // outlives the TLS stream
  tcp::resolver resolver{ioc};
  // Holds the TCP connection through look-up, connect and CONNECT; dial then moves it into ws.
  tcp::socket dialSock{ioc};
  // Stays monostate until dial has a connected (and, with a proxy, tunnelled) socket to wrap.
  std::variant<std::monostate, PlainWS, TlsWS> ws;
  beast::flat_buffer readBuf;
  bool dialTimedOut = false;
  bool dialCancelled = false;
  bool dialFinished = false;

  // These two flags are set and cleared on the callers' threads, not the io thread, and so are
  // atomic.
  std::atomic<bool> writing{false};
  std::atomic<bool> reading{false};

  Impl() {
    // Started in the body, not the initialiser list, so that every member exists before the thread
    // can touch one.
    thread = std::thread([this] { ioc.run(); });
  }

  ~Impl() {
    work.reset();
    // Handlers still queued are dropped, not run. The join must come before the members go away,
    // since the thread may be in the middle of a handler that uses them.
    ioc.stop();
    thread.join();
  }

  // Runs start(done) on the io thread and waits for done(result).
  template <typename T, typename Start>
  T run(Start start) {
    // The promise is shared because done gets copied into timers and completion handlers. It must
    // be called exactly once: a second set_value would throw on the io thread.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    net::post(ioc, [start = std::move(start), promise]() mutable {
      start([promise](T v) { promise->set_value(std::move(v)); });
    });
    // Must not be reached on the io thread, which would then wait for a function that only it can
    // run.
    return future.get();
  }

  // Closes whatever socket is current; pending operations end at once.
  void closeNow() {
    // Errors are ignored on purpose: closing a socket that is already closed, moved away or not
    // yet opened does no harm, so this can run at any stage and more than once.
    error_code ec;
    resolver.cancel();
    dialSock.close(ec);
    std::visit(
        [&](auto& s) {
          // Closes the TCP socket beneath any TLS and WebSocket layers, so neither a TLS
          // close_notify nor a close frame is sent. The monostate case has nothing to close.
          if constexpr (!std::is_same_v<std::decay_t<decltype(s)>, std::monostate>)
            beast::get_lowest_layer(s).close(ec);
        },
        ws);
  }

  bool open() {
    return std::visit(
        [](auto& s) {
          if constexpr (std::is_same_v<std::decay_t<decltype(s)>, std::monostate>) {
            return false;
          } else {
            return beast::get_lowest_layer(s).is_open();
          }
        },
        ws);
  }

  net::awaitable<base::Status> dial(base::URL u, std::string proxy, DialOptions opts);
  net::awaitable<base::Status> connectProxy(const base::URL& p, const base::URL& u);
};

// Asks the proxy, over the connected dialSock, for a tunnel to u. The references stay valid
// because dial awaits this call and holds both URLs in its own frame.
net::awaitable<base::Status> WebSocket::Impl::connectProxy(const base::URL& p, const base::URL& u) {
  error_code ec;
  std::string target = hostPortText(u);
  http::request<http::empty_body> req{http::verb::connect, target, 11};
  req.set(http::field::host, target);
  if (p.UserInfo && !p.UserInfo->empty()) {
    const std::string& auth = *p.UserInfo;
    // Split first, decode after, so an escaped colon is not taken for the separator. "me:p%40w"
    // gives "me" and "p@w", sent as base64 of "me:p@w". Without a colon the whole text is the user
    // and the password is empty.
    auto colon = auth.find(':');
    std::string user = base::PercentDecode(auth.substr(0, colon));
    std::string pass =
        colon == std::string::npos ? "" : base::PercentDecode(auth.substr(colon + 1));
    req.set(http::field::proxy_authorization, "Basic " + base64(user + ":" + pass));
  }
  co_await http::async_write(dialSock, req, net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return base::Fail(fromCode("proxy: write CONNECT", ec));
  beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a CONNECT answer has no body
  co_await http::async_read_header(dialSock, buf, parser,
                                   net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return base::Fail(fromCode("proxy: read CONNECT response", ec));
  const auto& res = parser.get();
  if (res.result() != http::status::ok) {
    co_return base::Fail(
        base::Errorf("proxy: CONNECT {} {}", res.result_int(), std::string_view(res.reason())));
  }
  // Reading the header may pull in bytes that follow it. They would be lost with this local
  // buffer, leaving the next layer a stream with a hole at its start. In both TLS and WebSocket
  // the client speaks first, so none are due yet.
  if (buf.size() != 0) co_return base::Fail("proxy: data before the tunnel opened");
  co_return base::Status{};
}

// Takes its arguments by value, since they must live in the coroutine's frame across each
// suspension. Errors arrive in ec through redirect_error instead of being thrown.
net::awaitable<base::Status> WebSocket::Impl::dial(base::URL u, std::string proxy,
                                                   DialOptions opts) {
  error_code ec;
  std::optional<base::URL> via;
  if (!proxy.empty()) {
    auto p = ParseProxyURL(proxy);
    if (!p) co_return base::Fail(p.error());
    via = *p;
  }
  // With a proxy only the proxy's name is looked up here; the server's name travels in the CONNECT
  // request for the proxy to resolve.
  const base::URL& first = via ? *via : u;
  auto endpoints = co_await resolver.async_resolve(first.Host, std::to_string(first.Port),
                                                   net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return base::Fail(fromCode(fmt::format("dial tcp: lookup {}", first.Host), ec));
  co_await net::async_connect(dialSock, endpoints, net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return base::Fail(fromCode(fmt::format("dial tcp {}", hostPortText(first)), ec));
  dialSock.set_option(tcp::no_delay(true), ec);

  if (via) {
    auto st = co_await connectProxy(*via, u);
    if (!st) co_return st;
  }

  websocket::response_type res;
  // Must be applied before the upgrade, because the decorator edits that request. With
  // auto_fragment off, a message goes out as one frame.
  auto configure = [&](auto& s) {
    s.read_message_max(opts.ReadLimit);
    s.auto_fragment(false);
    s.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(http::field::user_agent, "BrenvoConnect"); }));
  };

  if (!isTLS(u)) {
    auto& s = ws.emplace<PlainWS>(std::move(dialSock));
    configure(s);
    co_await s.async_handshake(res, u.Authority, u.Target,
                               net::redirect_error(net::use_awaitable, ec));
  } else {
    sslCtx = std::make_unique<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(sslCtx->native_handle(), TLS1_2_VERSION);
    sslCtx->set_default_verify_paths(ec);
    if (!opts.ExtraRootCertsPEM.empty()) {
      sslCtx->add_certificate_authority(net::buffer(opts.ExtraRootCertsPEM), ec);
      if (ec) co_return base::Fail(fromCode("tls: extra root certificates", ec));
    }
    // Without this an OpenSSL client would finish the handshake with an untrusted certificate. The
    // context has to be complete before the stream is built, as the new SSL object copies its
    // settings.
    sslCtx->set_verify_mode(ssl::verify_peer);
    auto& s = ws.emplace<TlsWS>(std::move(dialSock), *sslCtx);
    SSL* native = s.next_layer().native_handle();
    error_code notAddress;
    net::ip::make_address(u.Host, notAddress);
    if (!notAddress) {
      // An address: the certificate must name it; no SNI for addresses.
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), u.Host.c_str());
    } else {
      SSL_set_tlsext_host_name(native, u.Host.c_str());
      // Refuses patterns such as "w*.example.com"; a whole-label "*.example.com" still matches.
      SSL_set_hostflags(native, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      // A valid chain alone does not show whose certificate it is; this ties verification to the
      // host dialled.
      if (SSL_set1_host(native, u.Host.c_str()) != 1)
        co_return base::Fail(base::Errorf("tls: invalid host name \"{}\"", u.Host));
    }
    co_await s.next_layer().async_handshake(ssl::stream_base::client,
                                            net::redirect_error(net::use_awaitable, ec));
    if (ec) {
      // The handshake's own error is generic, so a certificate problem is looked up separately.
      // X509_V_OK here means that the failure lay elsewhere.
      long verify = SSL_get_verify_result(native);
      if (verify != X509_V_OK) {
        co_return base::Fail(base::Error(
            fmt::format("tls: certificate not trusted: {}", X509_verify_cert_error_string(verify)),
            std::error_code(ec)));
      }
      co_return base::Fail(fromCode("tls: handshake", ec));
    }
    configure(s);
    co_await s.async_handshake(res, u.Authority, u.Target,
                               net::redirect_error(net::use_awaitable, ec));
  }
  // The server answered with HTTP but did not upgrade; res holds that answer, so a 404 reads "bad
  // handshake (HTTP 404)".
  if (ec == websocket::error::upgrade_declined) {
    co_return base::Fail(base::Error(
        fmt::format("websocket: bad handshake (HTTP {})", res.result_int()), std::error_code(ec)));
  }
  if (ec) co_return base::Fail(fromCode("websocket: handshake", ec));
  co_return base::Status{};
}

WebSocket::WebSocket(std::unique_ptr<Impl> i) : impl(std::move(i)) {}

WebSocket::~WebSocket() {
  Close();
}

base::Result<std::unique_ptr<WebSocket>> WebSocket::Dial(std::string_view rawURL,
                                                         const DialOptions& opts) {
  auto u = ParseServerURL(rawURL);
  if (!u) return base::Fail(u.error());
  ProxySettings proxies = opts.Proxy ? *opts.Proxy : ProxySettings::FromEnvironment();
  std::string proxy = proxies.ProxyFor(isTLS(*u), u->Host, u->Port);

  auto impl = std::make_unique<Impl>();
  Impl* im = impl.get();
  std::optional<base::OnceSignal::WakerID> waker;
  if (opts.Cancel != nullptr) {
    // The waker may fire on another thread, so it only posts; the flags and sockets are then
    // touched on the io thread.
    waker = opts.Cancel->AddWaker([im] {
      net::post(im->ioc, [im] {
        // A cancel that was queued just as the dial ended must not close a connection already
        // handed to the caller.
        if (im->dialFinished) return;
        im->dialCancelled = true;
        im->closeNow();
      });
    });
  }

  auto dialed = im->run<base::Status>([im, u = *u, proxy, opts](auto done) {
    auto timer = std::make_shared<net::steady_timer>(im->ioc);
    timer->expires_after(opts.HandshakeTimeout);
    timer->async_wait([im](error_code ec) {
      // Cancelling the timer gives an error code here, but a timer that had already expired still
      // arrives without one; dialFinished catches that case.
      if (ec || im->dialFinished) return;
      im->dialTimedOut = true;
      im->closeNow();
    });
    net::co_spawn(
        im->ioc, im->dial(u, proxy, opts),
        [im, timer, done, timeout = opts.HandshakeTimeout](std::exception_ptr e, base::Status st) {
          timer->cancel();
          im->dialFinished = true;
          // The flags come before the coroutine's own result, which after closeNow is just an
          // aborted operation. If both are set, the time-out wins.
          if (im->dialTimedOut) {
            st = base::Fail(
                base::Error(fmt::format("websocket: opening handshake timed out after {}",
                                        base::FormatDuration(timeout)),
                            std::make_error_code(std::errc::timed_out)));
          } else if (im->dialCancelled) {
            st = base::Fail(base::Error("websocket: dial cancelled",
                                        std::make_error_code(std::errc::operation_canceled)));
          } else if (e) {
            try {
              std::rethrow_exception(e);
            } catch (const std::exception& ex) {
              st = base::Fail(base::Errorf("websocket: {}", ex.what()));
            }
          }
          if (!st) im->closeNow();
          done(std::move(st));
        });
  });
  // The waker holds a bare pointer to Impl, so it must be gone before a failed dial destroys Impl
  // on return.
  if (waker) opts.Cancel->RemoveWaker(*waker);
  if (!dialed) return base::Fail(dialed.error());
  return std::unique_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

// Shared path for messages and pings. Whichever ends first, the operation or the timer, complete
// alone calls done, so the result is set once.
base::Status WebSocket::write(bool ping, std::string_view text, base::Duration timeout) {
  // The losing caller returns without clearing the flag, which still belongs to the write in
  // progress.
  if (impl->writing.exchange(true)) return base::Fail("websocket: concurrent write");
  auto payload = std::make_shared<std::string>(text);
  Impl* im = impl.get();
  auto st = im->run<base::Status>([im, ping, payload, timeout](auto done) {
    if (!im->open()) {
      done(base::Fail("websocket: use of closed connection"));
      return;
    }
    struct writeState {
      bool finished = false;
      bool timedOut = false;
    };
    auto state = std::make_shared<writeState>();
    auto timer = std::make_shared<net::steady_timer>(im->ioc);
    timer->expires_after(timeout);
    timer->async_wait([im, state](error_code ec) {
      if (ec || state->finished) return;
      state->timedOut = true;
      im->closeNow();
    });
    // Holding payload keeps the bytes alive until the operation ends. The default argument lets
    // one handler serve async_ping, which passes only an error code, and async_write, which also
    // passes a size.
    auto complete = [state, timer, done, payload, ping](error_code ec, size_t = 0) {
      state->finished = true;
      timer->cancel();
      const char* what = ping ? "write ping" : "write";
      // Checked before ec, since a missed deadline closes the socket and ec would then show only
      // an aborted operation.
      if (state->timedOut) {
        done(base::Fail(base::Error(fmt::format("{}: i/o timeout", what),
                                    std::make_error_code(std::errc::timed_out))));
      } else if (ec) {
        done(base::Fail(fromCode(what, ec)));
      } else {
        done({});
      }
    };
    std::visit(
        [&](auto& s) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(s)>, std::monostate>) {
            if (ping) {
              s.async_ping({}, complete);
            } else {
              s.text(true);
              s.async_write(net::buffer(*payload), complete);
            }
          }
        },
        im->ws);
  });
  impl->writing = false;
  return st;
}

base::Status WebSocket::WriteText(std::string_view text, base::Duration timeout) {
  return write(false, text, timeout);
}

base::Status WebSocket::WritePing(base::Duration timeout) {
  return write(true, {}, timeout);
}

// Has no deadline of its own: it blocks until a message arrives, the connection fails or Close is
// called.
base::Result<std::string> WebSocket::Read() {
  if (impl->reading.exchange(true)) return base::Fail("websocket: concurrent read");
  Impl* im = impl.get();
  auto r = im->run<base::Result<std::string>>([im](auto done) {
    if (!im->open()) {
      done(base::Fail("websocket: use of closed connection"));
      return;
    }
    std::visit(
        [&](auto& s) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(s)>, std::monostate>) {
            s.async_read(im->readBuf, [im, done, &s](error_code ec, size_t) {
              // The peer's close frame ended the connection; its code goes into the text, as in
              // "close 1000 received".
              if (ec == websocket::error::closed) {
                done(base::Fail(
                    base::Error(fmt::format("websocket: close {} received", s.reason().code),
                                std::error_code(ec))));
              } else if (ec == websocket::error::message_too_big) {
                done(base::Fail(base::Error(
                    fmt::format("read: message over the limit of {} bytes", s.read_message_max()),
                    std::error_code(ec))));
              } else if (ec) {
                done(base::Fail(fromCode("read", ec)));
              } else {
                std::string msg = beast::buffers_to_string(im->readBuf.data());
                // async_read appends to the buffer, so without this "ab" followed by "cd" would be
                // returned as "abcd".
                im->readBuf.consume(im->readBuf.size());
                done(std::move(msg));
              }
            });
          }
        },
        im->ws);
  });
  impl->reading = false;
  return r;
}

void WebSocket::Close() {
  Impl* im = impl.get();
  // Posted like any other call, so it cannot cut into a running handler. A blocked Read or write
  // sees its operation fail and returns an error; closing again is harmless.
  im->run<bool>([im](auto done) {
    im->closeNow();
    done(true);
  });
}

}  // namespace signalling
