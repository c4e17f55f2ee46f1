// The command line of brenvo-signal.
//
// Options take one or two leading dashes; a value follows after "=" or as the
// next argument. A boolean option stands alone or takes "=true"/"=false".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "server/ice.h"

namespace signal_server {

// Returned by ParseOptions for -h/-help: print the usage and exit 0.
inline const base::ErrorKind ErrHelp{"help requested"};

struct Limits {
  // Largest accepted WebSocket message; a larger one closes the connection.
  size_t MaxMessage = 64 * 1024;
  // Messages per second per connection (a burst of twice that is allowed);
  // 0 turns the limit off.
  int MaxRate = 50;
  // Simultaneous connections from one source address (IPv6: one /64); 0 = none.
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
};

// Parses args (without the program name). envTurnSecret is the value of
// BRENVO_TURN_SECRET, used when neither --turn-secret nor --turn-secret-file
// is given. Fails with ErrHelp for -h/-help, otherwise with a one-line reason.
base::Result<Options> ParseOptions(const std::vector<std::string>& args,
                                   std::string_view envTurnSecret = {});

// The usage text, ending with a line feed.
std::string Usage();

}  // namespace signal_server
