// Where the network layer hands each connection's signals: the hub of this
// process alone, or the hub together with the other nodes of a cluster.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "protocol/signal.h"
#include "server/hub.h"

namespace signal_server {

class Router {
 public:
  virtual ~Router() = default;

  // As Hub::Attach.
  virtual std::string Attach(std::shared_ptr<Endpoint> endpoint, std::string sourceKey) = 0;
  // As Hub::Detach.
  virtual void Detach(const std::string& address) = 0;
  // Handles one signal. done gets the outcome exactly once: before Handle
  // returns, or later on another thread (after a round trip to other nodes).
  // The caller reads no further message of that connection until then, so a
  // connection's signals are handled in order.
  virtual void Handle(const std::string& address, protocol::Signal sig,
                      std::function<void(Outcome)> done) = 0;
  // The connection at address showed it is alive (a ping or pong).
  virtual void KeepAlive(const std::string& /*address*/) {}
  // One line for the periodic stats log; empty when there is nothing to add.
  virtual std::string StatsLine() { return {}; }
};

// This process alone.
class LocalRouter : public Router {
 public:
  explicit LocalRouter(Hub& hub) : hub_(hub) {}
  std::string Attach(std::shared_ptr<Endpoint> endpoint, std::string sourceKey) override {
    return hub_.Attach(std::move(endpoint), std::move(sourceKey));
  }
  void Detach(const std::string& address) override { hub_.Detach(address); }
  void Handle(const std::string& address, protocol::Signal sig,
              std::function<void(Outcome)> done) override {
    done(hub_.Handle(address, sig, Hub::Clock::now(), WallClock::now()));
  }

 private:
  Hub& hub_;
};

}  // namespace signal_server
