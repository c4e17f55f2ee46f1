// The command line of brenvo-signal.
//
// Options take one or two leading dashes; a value follows after "=" or as the
// next argument. A boolean option stands alone or takes "=true"/"=false".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "server/ice.h"
#include "server/proxy_header.h"
#include "server/redis.h"

namespace signal_server {

// Returned by ParseOptions for -h/-help: print the usage and exit 0.
inline const base::ErrorKind ErrHelp{"help requested"};

struct Limits {
  // Largest accepted WebSocket message; a larger one closes the connection.
  size_t MaxMessage = 64 * 1024;
  // Messages and ping/pong frames per second per connection (a burst of
  // twice that is allowed); reading pauses until the rate allows more.
  // 0 turns the limit off.
  int MaxRate = 50;
  // A connection held back by MaxRate without a break for this long is closed.
  std::chrono::seconds MaxThrottled{30};
  // Simultaneous connections from one source address (IPv6: one /56); 0 = none.
  int MaxPerAddress = 100;
  // Simultaneous connections in all.
  int MaxConnections = 20000;
  // From accepting the connection until a successful "register" or "connect".
  std::chrono::seconds FirstMessageTimeout{10};
  // A connection that sends nothing for half of this is pinged; one silent
  // for all of it is closed. 0 turns this off.
  std::chrono::seconds IdleTimeout{60};
  // Failed "connect" attempts (unknown number, wrong pass) per source address
  // within a minute before further attempts are refused; 0 = no limit.
  int MaxFailedConnects = 10;
  // Failed passwords for one number within a minute before connects to it are
  // refused for a minute; 0 = no limit.
  int MaxFailedPerNumber = 10;
  // "connect" requests passed to one number's agent per 10 s; 0 = no limit.
  int MaxConnectsPerNumber = 5;
  // A write that does not finish within this closes the connection.
  std::chrono::seconds WriteTimeout{10};
};

struct Options {
  std::string ListenHost = "127.0.0.1";
  uint16_t ListenPort = 8443;
  std::string Path = "/ws";
  std::string TLSCert;
  std::string TLSKey;
  IceConfig Ice;
  Limits Limit;
  int Threads = 2;
  // The number-binding file; unset: DefaultBindingsFile(); empty: bindings
  // are kept in memory only and end with the process.
  std::optional<std::string> BindingsFile;
  // Set: this node shares registrations and key bindings with the others
  // through this Redis server (and BindingsFile is not used).
  std::optional<redis::URL> Redis;
  // This node's name in Redis; empty: a random one.
  std::string NodeID;
  // Every connection starts with a PROXY protocol header (v2 or v1) naming
  // the client; limits per address then count the client, not the proxy.
  bool ProxyProtocol = false;
  // Who may send that header; required with ProxyProtocol.
  std::vector<Cidr> TrustedProxies;
  // Serve the technician's web page at "/".
  bool ServeWeb = true;
  // Origins (normalised, "https://help.example.com") whose pages may open the
  // WebSocket besides the service's own; requests without an Origin header
  // (the program) are not checked.
  std::vector<std::string> AllowedOrigins;
};

// $STATE_DIRECTORY/bindings.json (the first folder when it lists several),
// else $XDG_STATE_HOME/brenvo-signal/bindings.json, else
// $HOME/.local/state/brenvo-signal/bindings.json; "" when none is set.
std::string DefaultBindingsFile(std::string_view stateDirectory, std::string_view xdgStateHome,
                                std::string_view home);

// Parses args (without the program name). envTurnSecret is the value of
// BRENVO_TURN_SECRET, used when neither --turn-secret nor --turn-secret-file
// is given. Fails with ErrHelp for -h/-help, otherwise with a one-line reason.
// envRedisPassword is BRENVO_REDIS_PASSWORD, used when the --redis URL has no password.
base::Result<Options> ParseOptions(const std::vector<std::string>& args,
                                   std::string_view envTurnSecret = {},
                                   std::string_view envRedisPassword = {});

// The usage text, ending with a line feed.
std::string Usage();

}  // namespace signal_server
