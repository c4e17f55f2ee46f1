/*
 * Decides which proxy, if one is set, a connection to a given host and port goes through. Settings
 * are read from the environment as plain strings, and ProxyFor parses the NoProxy list afresh on
 * each call, comparing its entries with the target as an address, a CIDR block or a domain name.
 * An empty result means a direct connection. Addresses are brought to one 16-byte form first, so
 * that IPv4 and IPv6 share the comparison code.
 */
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>

#include "signalling/websocket.h"

namespace signalling {
namespace {

// An upper-case variable that is set but empty counts as unset, so the lower-case one is still
// tried.
std::string envAny(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v != nullptr && *v != '\0') return v;
  if (const char* v = std::getenv(lower); v != nullptr) return v;
  return "";
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
    s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
    s.remove_suffix(1);
  return s;
}

// An IPv4 or IPv6 address as 16 bytes (IPv4 mapped), or nothing.
struct ipAddr {
  unsigned char bytes[16];
  bool v4;
};

std::optional<ipAddr> parseIP(std::string_view text) {
  std::string s(text);
  if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  ipAddr ip{};
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    ip.v4 = true;
    // The ::ffff: prefix of a mapped address; the four IPv4 bytes follow at offset 12, which is
    // where isLoopback and cidrContains look for them.
    ip.bytes[10] = ip.bytes[11] = 0xff;
    std::memcpy(ip.bytes + 12, &a4, 4);
    return ip;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    ip.v4 = false;
    std::memcpy(ip.bytes, &a6, 16);
    return ip;
  }
  return std::nullopt;
}

bool isLoopback(const ipAddr& ip) {
  static const unsigned char v6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (ip.v4) return ip.bytes[12] == 127;
  return std::memcmp(ip.bytes, v6Loopback, 16) == 0;
}

// "a.b.c.d/n" or "x::/n": does ip fall inside?
bool cidrContains(std::string_view cidr, const ipAddr& ip) {
  auto slash = cidr.find('/');
  if (slash == std::string_view::npos) return false;
  auto net = parseIP(cidr.substr(0, slash));
  if (!net) return false;
  int bits = 0;
  std::string_view b = cidr.substr(slash + 1);
  // At most three digits keeps bits at 999 or less, so the sum below cannot overflow before the
  // range check.
  if (b.empty() || b.size() > 3) return false;
  for (char c : b) {
    if (c < '0' || c > '9') return false;
    bits = bits * 10 + (c - '0');
  }
  if (net->v4 != ip.v4) return false;
  int total = net->v4 ? 32 : 128;
  if (bits > total) return false;
  int offset = net->v4 ? 12 : 0;
  for (int i = 0; i < bits; i++) {
    int byte = offset + i / 8;
    int mask = 0x80 >> (i % 8);
    if ((net->bytes[byte] & mask) != (ip.bytes[byte] & mask)) return false;
  }
  return true;
}

// Splits "host:port" / "[v6]:port" / "host"; port 0 when none.
std::pair<std::string, uint16_t> splitHostPort(std::string_view entry) {
  if (!entry.empty() && entry.front() == '[') {
    auto close = entry.find(']');
    if (close != std::string_view::npos) {
      std::string host(entry.substr(1, close - 1));
      uint16_t port = 0;
      if (close + 1 < entry.size() && entry[close + 1] == ':')
        port = static_cast<uint16_t>(std::atoi(std::string(entry.substr(close + 2)).c_str()));
      return {host, port};
    }
  }
  // Only one colon means a port; more is a bare IPv6 address.
  auto colon = entry.rfind(':');
  if (colon != std::string_view::npos && entry.find(':') == colon) {
    return {std::string(entry.substr(0, colon)),
            static_cast<uint16_t>(std::atoi(std::string(entry.substr(colon + 1)).c_str()))};
  }
  return {std::string(entry), 0};
}

}  // namespace

ProxySettings ProxySettings::FromEnvironment() {
  ProxySettings p;
  p.HTTPProxy = envAny("HTTP_PROXY", "http_proxy");
  p.HTTPSProxy = envAny("HTTPS_PROXY", "https_proxy");
  p.NoProxy = envAny("NO_PROXY", "no_proxy");
  return p;
}

std::string ProxySettings::ProxyFor(bool tls, std::string_view hostIn, uint16_t port) const {
  const std::string& proxy = tls ? HTTPSProxy : HTTPProxy;
  if (proxy.empty()) return "";
  std::string host = lower(hostIn);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host == "localhost") return "";
  auto ip = parseIP(host);
  if (ip && isLoopback(*ip)) return "";

  std::string_view rest = NoProxy;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    // Without a comma the count is npos, and substr then takes all that is left.
    std::string entry = lower(trim(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return "";
    if (entry.find('/') != std::string::npos) {
      if (ip && cidrContains(entry, *ip)) return "";
      continue;
    }
    auto [name, entryPort] = splitHostPort(entry);
    // An entry without a port has entryPort 0 and applies to every port.
    if (entryPort != 0 && entryPort != port) continue;
    if (auto entryIP = parseIP(name)) {
      if (ip && std::memcmp(entryIP->bytes, ip->bytes, 16) == 0) return "";
      continue;
    }
    if (ip) continue;
    // "*.corp.example" becomes ".corp.example", so both spellings match subdomains but not the
    // domain itself.
    if (name.starts_with("*.")) name = name.substr(1);
    if (name.starts_with(".")) {
      if (host.ends_with(name)) return "";  // subdomains only
      continue;
    }
    // The character before the suffix must be a dot. For "notinternal.example" and the entry
    // "internal.example" that is index 19 - 16 - 1 = 2, a 't', so the host does not match.
    if (host == name || (host.size() > name.size() && host.ends_with(name) &&
                         host[host.size() - name.size() - 1] == '.')) {
      return "";
    }
  }
  return proxy;
}

}  // namespace signalling
