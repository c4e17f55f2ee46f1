/*
 * A blocking WebSocket client for tests, built on Beast's asynchronous operations so that its
 * waits can have a deadline. Dial resolves, connects, sends an optional preamble, does the TLS and
 * WebSocket handshakes and starts a read that renews itself after each message. There is no thread
 * of its own: handlers run on the caller's thread inside runUntil, so a write or ping may also
 * take in messages. These queue in the inbox until a read call fetches them. The first read error
 * is kept, ends reading and is reported once the inbox is empty.
 */
#include "server/testing/websocket_client.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <variant>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <sys/socket.h>

#include "base/url.h"

namespace brenvo::testing {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

using PlainWS = websocket::stream<tcp::socket>;
using TLSWS = websocket::stream<ssl::stream<tcp::socket>>;

// ws:// or wss:// with the port written out: the tests always know it.
base::Result<base::URL> parseURL(std::string_view url) {
  auto u = base::ParseURL(url);
  // A missing scheme gets the same message as a wrong one, so it is tested before the general
  // parse error.
  if ((!u && base::Is(u.error(), base::ErrURLNoScheme)) ||
      (u && u->Scheme != "ws" && u->Scheme != "wss"))
    return base::Fail(base::Errorf("url {}: want ws:// or wss://", url));
  if (!u) return base::Fail(base::Wrapf(u.error(), "url {}", url));
  if (!u->HasPort) return base::Fail(base::Errorf("url {}: no port", url));
  return u;
}

base::Error fromCode(beast::error_code ec, std::string_view what) {
  // The different ways a connection can end become ErrClosed, so a test can check for one error.
  // operation_aborted is among them because closing the socket on this side cancels the pending
  // read with that code.
  if (ec == net::error::eof || ec == websocket::error::closed ||
      ec == net::error::connection_reset || ec == net::error::broken_pipe ||
      ec == net::error::operation_aborted) {
    return base::Wrap(base::Error(ErrClosed), fmt::format("{}: {}", what, ec.message()));
  }
  return base::Error(fmt::format("{}: {}", what, ec.message()),
                     std::error_code(ec.value(), std::generic_category()));
}

}  // namespace

// ioc and tlsCtx stand before ws because the streams are built on them and members are destroyed
// in reverse order. The read handler captures this, so an Impl must keep its address; it is held
// by unique_ptr and only the pointer moves.
struct WebSocketClient::Impl {
  net::io_context ioc;
  std::optional<ssl::context> tlsCtx;
  std::variant<std::unique_ptr<PlainWS>, std::unique_ptr<TLSWS>> ws;

  beast::flat_buffer buf;
  // A Beast stream allows one outstanding read at a time; this flag makes repeated startRead calls
  // harmless.
  bool reading = false;
  std::deque<std::string> inbox;
  // Once set it stays set: no further read starts, and write fails at once.
  std::optional<beast::error_code> readError;

  template <class F>
  decltype(auto) visit(F&& f) {
    // Lets one generic lambda serve both the plain and the TLS stream; decltype(auto) keeps the
    // reference that socket() returns.
    return std::visit([&](auto& p) -> decltype(auto) { return f(*p); }, ws);
  }

  tcp::socket& socket() {
    return visit([](auto& s) -> tcp::socket& { return beast::get_lowest_layer(s); });
  }

  void startRead() {
    if (reading || readError) return;
    reading = true;
    visit([&](auto& s) {
      s.async_read(buf, [this](beast::error_code ec, size_t) {
        // Cleared before the startRead call below, which would otherwise return without doing
        // anything.
        reading = false;
        if (ec) {
          readError = ec;
          return;
        }
        inbox.push_back(beast::buffers_to_string(buf.data()));
        // Without this the next message would be appended to the current one.
        buf.consume(buf.size());
        startRead();
      });
    });
  }

  // Runs handlers until done() or the deadline; true when done() held.
  template <class Pred>
  bool runUntil(Pred done, Clock::time_point deadline) {
    // An io_context that ran out of work is stopped and runs nothing more until restarted. The
    // loop does the same when that happens between two handlers.
    ioc.restart();
    // The condition is tested before the clock, so one that already holds succeeds even after the
    // deadline.
    while (!done()) {
      auto now = Clock::now();
      if (now >= deadline) return false;
      if (ioc.run_one_for(deadline - now) == 0 && ioc.stopped()) ioc.restart();
    }
    return true;
  }

  base::Status write(std::string_view text, bool binary = false) {
    if (readError) return base::Fail(fromCode(*readError, "write"));
    bool done = false;
    beast::error_code result;
    visit([&](auto& s) {
      // The frame type is a setting of the stream that outlasts a message, so each write sets it.
      s.binary(binary);
      s.async_write(net::buffer(text), [&](beast::error_code ec, size_t) {
        result = ec;
        done = true;
      });
    });
    if (!runUntil([&] { return done; }, Clock::now() + std::chrono::seconds(10))) {
      // The handler refers to done and result in this frame. Closing the socket aborts the write,
      // and the second run gives the handler up to a second to finish before they go.
      socket().close();
      runUntil([&] { return done; }, Clock::now() + std::chrono::seconds(1));
      return base::Fail("write: timed out");
    }
    if (result) return base::Fail(fromCode(result, "write"));
    return {};
  }
};

WebSocketClient::WebSocketClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocketClient::~WebSocketClient() {
  if (!impl_) return;
  beast::error_code ignored;
  // Closes the TCP connection without a WebSocket close frame.
  impl_->socket().close(ignored);
}

base::Result<std::unique_ptr<WebSocketClient>> WebSocketClient::Dial(std::string_view url,
                                                                     DialOptions options) {
  auto parsed = parseURL(url);
  if (!parsed) return base::Fail(parsed.error());
  auto impl = std::make_unique<Impl>();
  if (parsed->Scheme == "wss") {
    impl->tlsCtx.emplace(ssl::context::tls_client);
    // With a CAFile the server's certificate must chain to it; without one any certificate is
    // accepted, self-signed ones included.
    if (!options.CAFile.empty()) {
      beast::error_code ec;
      impl->tlsCtx->load_verify_file(options.CAFile, ec);
      if (ec) return base::Fail(base::Errorf("load {}: {}", options.CAFile, ec.message()));
      impl->tlsCtx->set_verify_mode(ssl::verify_peer);
    } else {
      impl->tlsCtx->set_verify_mode(ssl::verify_none);
    }
    impl->ws = std::make_unique<TLSWS>(impl->ioc, *impl->tlsCtx);
  } else {
    impl->ws = std::make_unique<PlainWS>(impl->ioc);
  }

  // Stays valid after impl is moved into the client at the end, since the object itself does not
  // move.
  Impl& im = *impl;
  // One deadline for all the steps: with a Timeout of 5 s, a connect that takes 2 s leaves 3 s for
  // the handshakes.
  auto deadline = Clock::now() + options.Timeout;
  bool done = false;
  beast::error_code result;
  std::string step = "connect";
  tcp::resolver resolver(im.ioc);
  beast::error_code ec;
  auto endpoints = resolver.resolve(parsed->Host, std::to_string(parsed->Port), ec);
  if (ec) return base::Fail(base::Errorf("resolve {}: {}", parsed->Host, ec.message()));

  // Call it once after starting each step. It waits for that step's handler to set done, then
  // resets done for the next step. On a timeout it closes the socket and lets the aborted handler
  // run, because the handlers write to locals of Dial.
  auto wait = [&](std::string_view what) -> base::Status {
    if (!im.runUntil([&] { return done; }, deadline)) {
      beast::error_code ignored;
      im.socket().close(ignored);
      im.runUntil([&] { return done; }, Clock::now() + std::chrono::seconds(1));
      return base::Fail(base::Errorf("dial {}: {}: timed out", url, what));
    }
    done = false;
    if (result) return base::Fail(base::Wrapf(fromCode(result, what), "dial {}", url));
    return {};
  };

  net::async_connect(im.socket(), endpoints, [&](beast::error_code e, const tcp::endpoint&) {
    result = e;
    done = true;
  });
  if (auto st = wait("connect"); !st) return base::Fail(st.error());
  // Sends small messages at once instead of letting the kernel gather them; a failure here is
  // ignored.
  im.socket().set_option(tcp::no_delay(true), ec);
  if (!options.Preamble.empty()) {
    // Held back until the next write, so the server's first read takes the
    // preamble together with what follows and must keep the rest.
    std::string_view left = options.Preamble;
    // send may take only part of the text, so the rest is sent again. It goes straight to the
    // socket because the preamble must come before any TLS or HTTP bytes.
    while (!left.empty()) {
      ssize_t n =
          ::send(im.socket().native_handle(), left.data(), left.size(), MSG_MORE | MSG_NOSIGNAL);
      if (n < 0)
        return base::Fail(base::Errorf("dial {}: preamble: {}", url, std::strerror(errno)));
      left.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Only wss has this layer; it must be up before the WebSocket upgrade, which travels inside it.
  if (auto* tls = std::get_if<std::unique_ptr<TLSWS>>(&im.ws)) {
    (*tls)->next_layer().async_handshake(ssl::stream_base::client, [&](beast::error_code e) {
      result = e;
      done = true;
    });
    if (auto st = wait("tls handshake"); !st) return base::Fail(st.error());
  }
  const std::string& host = parsed->Authority;
  im.visit([&](auto& s) {
    s.async_handshake(host, parsed->Target, [&](beast::error_code e) {
      result = e;
      done = true;
    });
  });
  if (auto st = wait("websocket handshake"); !st) return base::Fail(st.error());
  im.visit([](auto& s) { s.text(true); });
  // Beast answers pings and notices a close while a read is pending, so one is kept open from here
  // on.
  im.startRead();
  return std::unique_ptr<WebSocketClient>(new WebSocketClient(std::move(impl)));
}

base::Status WebSocketClient::Send(const protocol::Signal& sig) {
  return impl_->write(protocol::EncodeSignal(sig));
}

base::Status WebSocketClient::SendText(std::string_view text) {
  return impl_->write(text);
}

base::Status WebSocketClient::Ping() {
  Impl& im = *impl_;
  bool done = false;
  beast::error_code result;
  // Completes when the ping frame has been written; it does not wait for the pong.
  im.visit([&](auto& s) {
    s.async_ping({}, [&](beast::error_code ec) {
      result = ec;
      done = true;
    });
  });
  if (!im.runUntil([&] { return done; }, Clock::now() + std::chrono::seconds(5))) {
    return base::Fail("ping: timed out");
  }
  if (result) return base::Fail(fromCode(result, "ping"));
  return {};
}

base::Result<std::string> WebSocketClient::ReadText(std::chrono::milliseconds timeout) {
  Impl& im = *impl_;
  // Does nothing if a read is already pending or reading has ended with an error.
  im.startRead();
  im.runUntil([&] { return !im.inbox.empty() || im.readError.has_value(); },
              Clock::now() + timeout);
  // The inbox comes before the error, so messages that arrived ahead of a close are still
  // delivered, in order.
  if (!im.inbox.empty()) {
    std::string msg = std::move(im.inbox.front());
    im.inbox.pop_front();
    return msg;
  }
  if (im.readError) return base::Fail(fromCode(*im.readError, "read"));
  // A timeout leaves the read pending, and a message that comes later goes to the next call. With
  // a zero timeout only what is already queued is returned.
  return base::Fail(base::Error(ErrReadTimeout));
}

base::Result<protocol::Signal> WebSocketClient::Read(std::chrono::milliseconds timeout) {
  auto text = ReadText(timeout);
  if (!text) return base::Fail(text.error());
  auto sig = protocol::DecodeSignal(*text);
  // The message has already left the inbox, so its text goes into the error.
  if (!sig) return base::Fail(base::Wrapf(sig.error(), "decode {}", *text));
  return sig;
}

// True only if the connection ended with no message waiting. A message, queued before or arriving
// meanwhile, ends the wait with false and stays in the inbox, so read the expected ones first.
bool WebSocketClient::WaitClosed(std::chrono::milliseconds timeout) {
  Impl& im = *impl_;
  im.startRead();
  im.runUntil([&] { return !im.inbox.empty() || im.readError.has_value(); },
              Clock::now() + timeout);
  return im.inbox.empty() && im.readError.has_value();
}

void WebSocketClient::Drop() {
  beast::error_code ignored;
  impl_->socket().close(ignored);
  // Lets the aborted read finish, which sets readError; later reads then report ErrClosed once the
  // inbox is empty.
  impl_->runUntil([&] { return !impl_->reading; }, Clock::now() + std::chrono::seconds(1));
}

}  // namespace brenvo::testing
