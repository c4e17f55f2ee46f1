// The WebSocket client both ends use to reach the signalling service.
//
// Dials ws:// and wss:// URLs (the system's trusted roots, host name checked,
// SNI), through an HTTP CONNECT proxy when the environment names one, with
// the whole opening handshake under the caller's time-out. A connection reads
// one data message at a time, writes text messages and pings each under its
// own deadline, and can be closed from any thread at once.
//
// Threads: one reader and one writer may work at the same time; writes must
// be serialised by the caller (a second concurrent write fails rather than
// interleaving frames). Close may come from any thread at any moment and makes
// a blocked Read or write return at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/once_signal.h"
#include "base/url.h"

namespace signalling {

// Deadline of each write, from the moment it starts.
inline constexpr std::chrono::seconds WriteTimeout{10};
// Largest incoming message; a longer one fails the read and the connection.
inline constexpr size_t MaxMessageBytes = 1 << 20;

// The proxy settings of the environment: HTTPS_PROXY/https_proxy for wss://,
// HTTP_PROXY/http_proxy for ws://, and NO_PROXY/no_proxy for the exceptions
// (upper-case names first).
struct ProxySettings {
  std::string HTTPProxy;
  std::string HTTPSProxy;
  std::string NoProxy;

  static ProxySettings FromEnvironment();

  // The proxy URL to dial host:port through, or "" to dial directly.
  // localhost and loopback addresses are never proxied. NO_PROXY holds
  // comma-separated entries: "*" (no proxy at all), a host name that matches
  // itself and its subdomains ("example.com"), a leading dot for subdomains
  // only (".example.com"), an IP address or CIDR range, each optionally with
  // ":port".
  std::string ProxyFor(bool tls, std::string_view host, uint16_t port) const;
};

// A ws:// or wss:// URL, without user information.
base::Result<base::URL> ParseServerURL(std::string_view raw);
// An HTTP proxy as the environment names it: http://[user:pass@]host[:port],
// or the same without "http://". Path and query mean nothing here.
base::Result<base::URL> ParseProxyURL(std::string_view raw);

struct DialOptions {
  // Time allowed for the whole opening: name look-up, TCP, proxy, TLS and
  // the WebSocket upgrade.
  base::Duration HandshakeTimeout = std::chrono::seconds(20);
  size_t ReadLimit = MaxMessageBytes;
  // nullopt: read from the environment at each dial.
  std::optional<ProxySettings> Proxy;
  // PEM certificates trusted in addition to the system's roots (tests).
  std::string ExtraRootCertsPEM;
  // When given, firing it ends a dial in progress.
  const base::OnceSignal* Cancel = nullptr;
};

class WebSocket {
 public:
  // Opens a connection. Errors read like "dial tcp 127.0.0.1:9: connection
  // refused" or "websocket: bad handshake (HTTP 404)".
  static base::Result<std::unique_ptr<WebSocket>> Dial(std::string_view url,
                                                       const DialOptions& opts = {});

  // Closes the connection. No call may be running on another thread.
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Writes one text message. A write that misses its deadline fails and
  // closes the connection: a frame cut off half-way leaves the stream unusable.
  base::Status WriteText(std::string_view text, base::Duration timeout = WriteTimeout);
  // Writes a ping control frame with an empty payload, under the same rules.
  base::Status WritePing(base::Duration timeout = WriteTimeout);

  // Waits for the next data message (text or binary) and returns its bytes.
  // Pings are answered and pongs skipped on the way. Fails when the
  // connection ends, a close frame arrives or the message is over the limit.
  base::Result<std::string> Read();

  // Closes the underlying connection at once, without a close frame.
  void Close();

 private:
  struct Impl;
  explicit WebSocket(std::unique_ptr<Impl> impl);
  base::Status write(bool ping, std::string_view text, base::Duration timeout);

  std::unique_ptr<Impl> impl;
};

}  // namespace signalling
