// ICE server settings handed out with every "ok", including short-lived TURN
// credentials in the form coturn's use-auth-secret mode checks: the user name
// is "<expiry unix time>:<label>" and the credential is
// base64(HMAC-SHA1(secret, user name)).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace signal_server {

struct IceConfig {
  std::vector<std::string> StunURLs;
  std::vector<std::string> TurnURLs;
  std::string TurnSecret;  // never logged
  // Covers a session's set-up; every "ok" and "peer" brings fresh ones.
  std::chrono::seconds TurnTTL{10 * 60};
  bool RelayOnly = false;

  bool Empty() const { return StunURLs.empty() && TurnURLs.empty(); }
};

// The raw "ice" JSON for one client at time now, or "" when nothing is
// configured. label becomes the part of the TURN user name after the colon.
std::string IssueIce(const IceConfig& config, std::chrono::system_clock::time_point now,
                     std::string_view label);

// "<expiry>:<label>".
std::string TurnUsername(std::chrono::system_clock::time_point expiry, std::string_view label);
// base64(HMAC-SHA1(secret, username)).
std::string TurnCredential(std::string_view secret, std::string_view username);

// n bytes from the system's cryptographic random source, as lower-case hex.
std::string RandomHex(size_t n);

}  // namespace signal_server
