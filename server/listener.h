// The network side of brenvo-signal: accepts TCP (optionally TLS)
// connections, serves GET /healthz and the web page, upgrades requests for
// the WebSocket path (checking a browser's Origin)
// and feeds each connection's messages to the hub. Runs on a small pool of
// threads; each connection's work is serialised on its own strand.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "server/options.h"

namespace signal_server {

// The key connections are grouped by for the per-address limits: an IPv4
// address (also one mapped into IPv6) as it is, IPv6 by its /56. "" when
// address is not an IP address.
std::string SourceKey(std::string_view address);

class Server {
 public:
  // Loads the TLS files, binds and listens. Nothing is served before Run.
  static base::Result<std::unique_ptr<Server>> Listen(const Options& options);
  ~Server();

  // The bound address as HOST:PORT (IPv6 in brackets).
  std::string Address() const;
  uint16_t Port() const;

  // Serves until SIGINT or SIGTERM arrives or Stop is called, then closes
  // every connection and returns.
  void Run();
  // Safe from any thread.
  void Stop();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace signal_server
