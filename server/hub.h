// The signalling hub: who is connected, which number is bound to which
// connection, and where each message goes. No I/O: the network layer hands in
// decoded signals and carries out the returned deliveries.
//
// A number registered with a key is bound to that key (see BindingStore):
// only a "register" with the same key takes it from then on. Numbers never
// registered with a key follow the password rule: one held with a password is
// taken over only with that password.
//
// Relayed types travel one way each: "awaiting", "declined" and "offer" from
// the agent to a viewer, "answer" from a viewer to the agent, "ice" both
// ways. A viewer reaches the agent only after the agent has sent it an
// "offer", so a viewer waiting for consent, or one declined, cannot.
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
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "protocol/signal.h"
#include "server/binding_store.h"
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
inline constexpr std::string_view ErrTextNumberBound = "That number belongs to another computer.";
inline constexpr std::string_view ErrTextBadKey = "The registration key is malformed.";
inline constexpr std::string_view ErrTextTooManyConnects =
    "Too many connection requests for that number. Try again in a moment.";

// Length of a registration key: 32 bytes in unpadded base64url.
inline constexpr size_t KeyLen = 43;

// Longest session number accepted.
inline constexpr size_t MaxNumberLen = 64;

// One client connection as the hub sees it.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // Queues one encoded signal another connection caused ("peer", relayed
  // types). Called from any thread, with no hub lock held; must not block. A
  // receiver too far behind drops it rather than being cut off for traffic it
  // did not ask for.
  virtual void Deliver(std::string message) = 0;
};

struct HubOptions {
  IceConfig Ice;
  // Failed "connect" attempts per source within FailureWindow before further
  // attempts from it are refused; 0 = no limit.
  int MaxFailedConnects = 10;
  std::chrono::seconds FailureWindow{60};
  // Failed password attempts on one number within FailureWindow before
  // connects to it are refused for NumberLockout; 0 = no limit.
  int MaxFailedPerNumber = 10;
  std::chrono::seconds NumberLockout{60};
  // "connect" requests reaching one number's agent per ConnectWindow (a
  // token bucket); 0 = no limit.
  int MaxConnectsPerNumber = 5;
  std::chrono::seconds ConnectWindow{10};
  // Where key bindings live; nullptr keeps them in memory.
  std::shared_ptr<BindingStore> Bindings;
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
  // The sender's source took a failed attempt (for a count shared with other nodes).
  bool SourceFailed = false;
};

// What other nodes know that bears on one signal, looked up before it is
// handled. Only the cluster mode fills it in.
struct SharedView {
  // The number is registered on another node, by the connection at Address.
  struct Holder {
    std::string Address;
    bool HasPass = false;
    bool PassMatches = false;  // the register's pass is the holder's
    bool HasKey = false;
    KeyDigest Key{};
  };
  std::optional<Holder> RemoteHolder;
  // Failed attempts from the sender's source counted on every node.
  int SourceFailures = 0;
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
  // A keyed agent leaving counts as a use of its binding at wallNow.
  void Detach(const std::string& address, WallClock::time_point wallNow = WallClock::now());
  // Adds a connection under an address made elsewhere (a viewer whose own
  // connection is on another node). False when the address is in use.
  bool AttachAt(const std::string& address, std::shared_ptr<Endpoint> endpoint,
                std::string sourceKey);
  // Drops every connection (at shutdown).
  void DetachAll();
  // Unbinds number if the connection at address holds it (another node's
  // connection took it over). The connection stays attached.
  bool Unbind(const std::string& number, const std::string& address,
              WallClock::time_point wallNow = WallClock::now());
  // Whether number is registered on this hub.
  bool HasNumber(const std::string& number);

  // Handles one decoded signal from the connection at address. now drives
  // the failed-attempt window; wallNow dates TURN credentials. view, when
  // given, adds what other nodes know.
  Outcome Handle(const std::string& address, const protocol::Signal& sig, Clock::time_point now,
                 std::chrono::system_clock::time_point wallNow, const SharedView* view = nullptr);

  struct Stats {
    size_t Connections = 0;
    size_t Numbers = 0;
    size_t KeyBindings = 0;
    uint64_t FailedConnects = 0;
    uint64_t RefusedRegisters = 0;  // wrong or missing key or password
    uint64_t OverConnectLimit = 0;  // connects over the per-number rate
    uint64_t NumberLockouts = 0;    // numbers locked after failed passwords
    uint64_t WrongDirection = 0;    // relayed types sent the wrong way, dropped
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
    std::string number;    // registered (agent) or dialled (viewer)
    bool offered = false;  // viewer: the agent has sent it an "offer"
  };
  struct Binding {
    std::string address;
    bool hasPass = false;
    Digest pass{};  // keyed digest, never the pass itself
    bool hasKey = false;
    KeyDigest key{};
  };
  struct Failures {
    Clock::time_point windowStart;
    int count = 0;
  };
  // Per number: failed passwords, lock-out and the connect bucket.
  struct Guard {
    Failures failures;
    Clock::time_point lockedUntil{};
    double connectTokens = 0;
    Clock::time_point refilled{};
    bool bucketStarted = false;
  };

  Digest digestOf(std::string_view pass) const;
  bool throttled(const std::string& sourceKey, Clock::time_point now, int shared = 0);
  void noteFailure(const std::string& sourceKey, Clock::time_point now);
  Guard& guardOf(const std::string& number, Clock::time_point now);
  bool locked(const std::string& number, Clock::time_point now);
  void noteNumberFailure(const std::string& number, Clock::time_point now);
  bool takeConnectToken(const std::string& number, Clock::time_point now);

  const HubOptions options_;
  const std::array<unsigned char, 32> passKey_;  // random per process

  const std::shared_ptr<BindingStore> bindings_;

  std::mutex mu_;  // guards everything below; taken before bindings_' own lock
  std::unordered_map<std::string, Peer> peers_;         // by address
  std::unordered_map<std::string, Binding> numbers_;    // by session number
  std::unordered_map<std::string, Failures> failures_;  // by source key
  std::unordered_map<std::string, Guard> guards_;       // by session number
  uint64_t failedConnects_ = 0;
  uint64_t refusedRegisters_ = 0;
  uint64_t overConnectLimit_ = 0;
  uint64_t numberLockouts_ = 0;
  uint64_t wrongDirection_ = 0;
};

}  // namespace signal_server
