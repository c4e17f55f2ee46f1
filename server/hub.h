// The signalling hub: who is connected, which number is bound to which
// connection, and where each message goes. No I/O: the network layer hands in
// decoded signals and carries out the returned deliveries.
//
// Every connection gets an address of 128 random bits (hex) when it attaches.
// A connection takes a role with its first "register" (agent) or "connect"
// (viewer) and keeps it. Relayed messages travel only between an agent and a
// viewer that dialled the same number, so knowing an address is not enough to
// reach it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "protocol/signal.h"
#include "server/ice.h"

namespace signal_server {

// Texts of the "error" messages; shown to the technician unchanged.
inline constexpr std::string_view ErrTextNoNumber = "No computer is registered under that number.";
inline constexpr std::string_view ErrTextWrongPass = "The session password is wrong.";
inline constexpr std::string_view ErrTextTooManyFailures =
    "Too many failed attempts. Try again in a minute.";
inline constexpr std::string_view ErrTextNumberTaken =
    "That number is in use by another computer with a different password.";
inline constexpr std::string_view ErrTextBadNumber = "The session number is missing or too long.";
inline constexpr std::string_view ErrTextNotFirst = "Send register or connect first.";
inline constexpr std::string_view ErrTextRoleTaken =
    "This connection has already registered or connected.";

// Longest session number accepted.
inline constexpr size_t MaxNumberLen = 64;

// One client connection as the hub sees it.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // Queues one encoded signal for sending. Called from any thread, with no
  // hub lock held; must not block.
  virtual void Deliver(std::string message) = 0;
};

struct HubOptions {
  IceConfig Ice;
  // Failed "connect" attempts per source within FailureWindow before further
  // attempts from it are refused; 0 = no limit.
  int MaxFailedConnects = 10;
  std::chrono::seconds FailureWindow{60};
};

struct Delivery {
  std::shared_ptr<Endpoint> To;
  std::string Message;  // EncodeSignal output
};

struct Outcome {
  // To be handed out in this order.
  std::vector<Delivery> Deliveries;
  // The sender has registered or connected.
  bool Bound = false;
  // Close the sender once its queued messages are written (after an "error").
  bool CloseSender = false;
};

enum class Role { RoleNone, RoleAgent, RoleViewer };

class Hub {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Hub(HubOptions options);

  // Adds a connection. sourceKey groups connections from one origin for the
  // failed-attempt limit. Returns the connection's address.
  std::string Attach(std::shared_ptr<Endpoint> endpoint, std::string sourceKey);
  // Removes a connection and any number bound to it. Messages to its address
  // are dropped from now on.
  void Detach(const std::string& address);
  // Drops every connection (at shutdown).
  void DetachAll();

  // Handles one decoded signal from the connection at address. now drives
  // the failed-attempt window; wallNow dates TURN credentials.
  Outcome Handle(const std::string& address, const protocol::Signal& sig, Clock::time_point now,
                 std::chrono::system_clock::time_point wallNow);

  struct Stats {
    size_t Connections = 0;
    size_t Numbers = 0;
    uint64_t FailedConnects = 0;
  };
  Stats GetStats();

  // For tests: the role of the connection at address.
  Role RoleOf(const std::string& address);

 private:
  using Digest = std::array<unsigned char, 32>;

  struct Peer {
    std::shared_ptr<Endpoint> endpoint;
    std::string sourceKey;
    Role role = Role::RoleNone;
    std::string number;  // registered (agent) or dialled (viewer)
  };
  struct Binding {
    std::string address;
    bool hasPass = false;
    Digest pass{};  // keyed digest, never the pass itself
  };
  struct Failures {
    Clock::time_point windowStart;
    int count = 0;
  };

  Digest digestOf(std::string_view pass) const;
  bool throttled(const std::string& sourceKey, Clock::time_point now);
  void noteFailure(const std::string& sourceKey, Clock::time_point now);

  const HubOptions options_;
  const std::array<unsigned char, 32> passKey_;  // random per process

  std::mutex mu_;  // guards peers_, numbers_, failures_, failedConnects_
  std::unordered_map<std::string, Peer> peers_;         // by address
  std::unordered_map<std::string, Binding> numbers_;    // by session number
  std::unordered_map<std::string, Failures> failures_;  // by source key
  uint64_t failedConnects_ = 0;
};

}  // namespace signal_server
