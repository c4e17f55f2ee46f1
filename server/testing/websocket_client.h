// A small blocking WebSocket client for tests that talk to a real signalling
// server: dial ws:// or wss://, send signals or raw text, read with a time
// limit. One read is kept pending all the time, so a read that times out loses
// nothing and pings from the server are answered while the client waits.
//
// Include as "server/testing/websocket_client.h"; link signal_test_client.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "protocol/signal.h"

namespace brenvo::testing {

inline const base::ErrorKind ErrReadTimeout{"read timed out"};
inline const base::ErrorKind ErrClosed{"connection closed"};

struct DialOptions {
  // wss://: the PEM file of the certificate authority to trust. Empty accepts
  // any certificate.
  std::string CAFile;
  std::chrono::milliseconds Timeout{5000};
  // Bytes written on the TCP connection before TLS and WebSocket begin, as a
  // proxy puts its PROXY header; they leave in one segment with the first
  // bytes of the TLS or WebSocket handshake.
  std::string Preamble;
};

class WebSocketClient {
 public:
  static base::Result<std::unique_ptr<WebSocketClient>> Dial(std::string_view url,
                                                             DialOptions options = {});
  ~WebSocketClient();

  base::Status Send(const protocol::Signal& sig);
  // One text message with exactly these bytes.
  base::Status SendText(std::string_view text);
  base::Status Ping();

  // The next message, decoded; fails with ErrReadTimeout or ErrClosed.
  base::Result<protocol::Signal> Read(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The next message as received.
  base::Result<std::string> ReadText(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Waits until the server ends the connection; false when it is still open
  // after timeout or a message arrived instead.
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Drops the connection without a close frame, as the real clients leave.
  void Drop();

 private:
  struct Impl;
  explicit WebSocketClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace brenvo::testing
