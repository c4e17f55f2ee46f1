/*
 * Builds the ICE settings JSON for one client. IssueIce lists STUN before TURN, and the TURN user
 * name carries its own expiry, which the credential signs, so a holder of the secret can check
 * both without stored state. RandomHex is independent of the rest.
 */
#include "server/ice.h"

#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "protocol/signal.h"

namespace signal_server {

std::string TurnUsername(std::chrono::system_clock::time_point expiry, std::string_view label) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(expiry.time_since_epoch()).count();
  return fmt::format("{}:{}", secs, label);
}

std::string TurnCredential(std::string_view secret, std::string_view username) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(username.data()), username.size(), mac, &macLen);
  // Each started group of 3 bytes becomes 4 characters, and EVP_EncodeBlock adds a NUL: 20 MAC
  // bytes need 4 * 7 + 1 = 29. The resize below drops the NUL, leaving 28.
  std::string out(4 * ((macLen + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), mac, static_cast<int>(macLen));
  out.resize(static_cast<size_t>(n));
  OPENSSL_cleanse(mac, sizeof mac);
  return out;
}

std::string RandomHex(size_t n) {
  std::string bytes(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) {
    // Without a working random source addresses would be guessable; refuse
    // to carry on rather than hand out weak ones.
    std::abort();
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  // Unsigned, so both halves index digits within 0 to 15: 0xaf gives "af".
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string IssueIce(const IceConfig& config, std::chrono::system_clock::time_point now,
                     std::string_view label) {
  if (config.Empty()) return "";
  protocol::IceSettings settings;
  if (!config.StunURLs.empty()) settings.Servers.push_back({.URLs = config.StunURLs});
  if (!config.TurnURLs.empty()) {
    protocol::IceServer turn{.URLs = config.TurnURLs};
    // Without a secret the TURN entry still goes out, with its URLs alone.
    if (!config.TurnSecret.empty()) {
      turn.Username = TurnUsername(now + config.TurnTTL, label);
      // Signs the finished user name, so Username must be set first.
      turn.Credential = TurnCredential(config.TurnSecret, turn.Username);
    }
    settings.Servers.push_back(std::move(turn));
  }
  settings.RelayOnly = config.RelayOnly;
  return protocol::EncodeIceSettings(settings);
}

}  // namespace signal_server
