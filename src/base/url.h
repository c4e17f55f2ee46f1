// Absolute URLs as the network clients take them:
//
//   scheme://[userinfo@]host[:port][/path][?query][#fragment]
//
// ParseURL only takes the text apart and checks it; which schemes are
// accepted, and whether user information may be given, is the caller's
// choice. Strict where a loose reading could reach another host or put odd
// bytes into a request: the host and the target hold no spaces or control
// characters, a port is 1 to 65535.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// ParseURL's error for text without "://", for callers that also take a bare
// HOST:PORT.
inline const ErrorKind ErrURLNoScheme{"missing scheme"};

struct URL {
  std::string Scheme;                   // lower case
  std::optional<std::string> UserInfo;  // before "@", as written (percent-encoded)
  std::string Host;                     // an IPv6 address without its brackets
  // As written, or else the scheme's usual port (http and ws 80, https and
  // wss 443, 0 for any other).
  uint16_t Port = 0;
  bool HasPort = false;   // the text names a port
  std::string Authority;  // host[:port] as written, for a Host header
  std::string Target;     // path and query, at least "/"; the fragment is dropped
};

// Errors, without context: ErrURLNoScheme, "invalid scheme \"x\"", "missing
// host", "missing ']' in host", "invalid characters after ']' in host",
// "invalid host \"x\"", "invalid port \"x\"", "control character or space in
// user information", "control character or space in path".
Result<URL> ParseURL(std::string_view text);

// "%XY" as the byte XY, everything else as it stands (a "%" without two hex
// digits after it included).
std::string PercentDecode(std::string_view text);

}  // namespace base
