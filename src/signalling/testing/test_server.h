// Test-only WebSocket servers and a CONNECT proxy on loopback, for exercising
// the client (and code built on it) against peers that behave and peers that
// do not: a server that drops, sends garbage or oversized messages, never
// reads, or never answers the opening handshake.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace signalling::testserver {

using namespace std::chrono_literals;

// A self-signed certificate made fresh, by default for "localhost" and
// 127.0.0.1; altNames is an OpenSSL subjectAltName value.
struct TestCert {
  std::string CertPEM;
  std::string KeyPEM;
};
TestCert MakeSelfSignedCert(const std::string& altNames = "DNS:localhost,IP:127.0.0.1");

// A loopback port nobody listens on (connections to it are refused).
uint16_t UnusedPort();

class TestServer {
 public:
  enum Behaviour {
    BehaviourNormal,  // completes handshakes and reads every message
    BehaviourNoRead,  // completes handshakes, then never reads
    BehaviourSilent,  // accepts TCP connections and never says a word
  };
  struct Options {
    Behaviour Mode = BehaviourNormal;
    bool TLS = false;
    TestCert Cert;             // for TLS
    std::string Path = "/ws";  // other targets are answered 404
  };

  // One accepted WebSocket connection.
  class Conn {
   public:
    virtual ~Conn() = default;
    // Bytes the client sent that wait unread in the server's socket: with
    // BehaviourNoRead, a test sees a client's write under way (and, when it
    // is larger than the socket buffers, stuck).
    virtual size_t Unread() = 0;
    // The next data message from the client, or nothing when none came
    // within timeout (or the connection ended).
    virtual std::optional<std::string> Next(std::chrono::milliseconds timeout = 10s) = 0;
    // Sends a text (or binary) message; sends go out in order.
    virtual void Send(std::string message, bool binary = false) = 0;
    // Closes the TCP connection without a close frame.
    virtual void Drop() = 0;
    // Waits until the client's side is gone (a read failed).
    virtual bool WaitClosed(std::chrono::milliseconds timeout = 10s) = 0;
    virtual int Pings() = 0;
    // Waits until at least n pings have arrived.
    virtual bool WaitPings(int n, std::chrono::milliseconds timeout = 10s) = 0;
    // Reads at most one more message, then nothing: the client's writes
    // fill the socket's buffers and block, as with a service that has
    // stopped reading.
    virtual void StopReading() = 0;
  };
  // Connections must not outlive their server.

  static std::unique_ptr<TestServer> Start();
  static std::unique_ptr<TestServer> Start(Options opts);
  virtual ~TestServer() = default;

  virtual uint16_t Port() const = 0;
  // ws://127.0.0.1:PORT/ws or wss://localhost:PORT/ws.
  virtual std::string URL() const = 0;
  // The next connection whose handshake completed.
  virtual std::shared_ptr<Conn> Accept(std::chrono::milliseconds timeout = 10s) = 0;
  // TCP connections accepted so far.
  virtual int Connections() = 0;
};

// An HTTP CONNECT proxy. Whatever host it is asked for, it tunnels to that
// port on 127.0.0.1, so tests can name a host that only the proxy "knows"
// and see that the client left the name to the proxy.
class TestProxy {
 public:
  struct Options {
    // When set, CONNECT must carry "Proxy-Authorization: Basic <this>" or is
    // answered 407.
    std::string RequireAuth;
  };
  static std::unique_ptr<TestProxy> Start();
  static std::unique_ptr<TestProxy> Start(Options opts);
  virtual ~TestProxy() = default;

  virtual uint16_t Port() const = 0;
  virtual std::string URL() const = 0;  // http://127.0.0.1:PORT
  // The request lines ("CONNECT host:port HTTP/1.1") seen so far.
  virtual std::vector<std::string> Requests() = 0;
};

}  // namespace signalling::testserver
