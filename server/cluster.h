// Several brenvo-signal nodes behind one load balancer, sharing one Redis.
//
// Each node keeps its own connections and its own hub. Redis holds what the
// nodes must agree on:
//   brenvo:num:<number>   which node and connection hold a registration; it
//                         lapses RegistrationTTL after the agent's last
//                         keep-alive, so a dead node's numbers free up alone
//   brenvo:bind:<number>  the registration key's digest, until 90 days
//                         after its last use
//   brenvo:fail:<source>  failed attempts from one source in the window
// and one pub/sub channel per node, brenvo:node:<id>, carries what one node
// has for another. Publishes from one node reach another in the order they
// were made, so the messages between an agent and a viewer keep their order.
//
// A viewer that dials a number held on another node is handed over to that
// node: its "connect" and every later message are published there, and the
// agent's node handles them with its own hub as though the viewer were
// local (password, lock-outs, the per-number rate and the direction rules
// stay where the number is). Replies come back on this node's channel.
//
// Without Redis a node keeps serving the registrations and sessions it
// holds itself; numbers it cannot look up read as absent, and it takes a
// new registration only for a number it holds or whose key it knows. When
// Redis returns the node writes its registrations again.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "server/binding_store.h"
#include "server/hub.h"
#include "server/redis.h"
#include "server/router.h"

namespace signal_server {

// Refused registration while the shared state cannot be read.
inline constexpr std::string_view ErrTextUnavailable =
    "The service cannot check that number right now. Try again in a moment.";

struct ClusterOptions {
  redis::URL Redis;
  // This node's name; empty: random. Names must differ between live nodes.
  std::string NodeID;
  // A registration's record outlives the agent's last keep-alive by this.
  std::chrono::seconds RegistrationTTL{60};
  // A viewer handed to another node that does not answer within this is
  // told the number is not registered.
  std::chrono::milliseconds RemoteTimeout{5000};
  // As HubOptions: the failed-attempt limit per source, counted on all nodes.
  int MaxFailedConnects = 10;
  std::chrono::seconds FailureWindow{60};
};

// Key bindings that live in Redis. The hub reads a copy in memory, which the
// cluster fills in from Redis before each "register"; what the hub writes
// goes to both.
class SharedBindingStore : public MemoryBindingStore {
 public:
  using Writer = std::function<void(const std::string& number, const KeyBinding& binding)>;
  base::Status Put(const std::string& number, const KeyBinding& binding) override;
  // Sets where Put writes besides memory.
  void SetWriter(Writer writer);
  // What Redis said of number: bound to digest, or (nullopt) not bound.
  void Learn(const std::string& number, std::optional<KeyDigest> digest, WallClock::time_point now);

 private:
  std::mutex writerMu_;
  Writer writer_;
};

class Cluster : public Router {
 public:
  // hub must have been made with bindings as its store. Both outlive the
  // cluster.
  static std::shared_ptr<Cluster> New(boost::asio::io_context& io, Hub& hub,
                                      std::shared_ptr<SharedBindingStore> bindings,
                                      ClusterOptions options);
  ~Cluster() override = default;

  // Connects to Redis and subscribes to this node's channel. ready runs
  // once, when Redis first answers and this node hears its channel.
  virtual void Start(std::function<void()> ready) = 0;
  // Stops talking to Redis. Nothing is called back afterwards.
  virtual void Close() = 0;
  // This node's name in Redis.
  virtual const std::string& NodeID() const = 0;
};

}  // namespace signal_server
