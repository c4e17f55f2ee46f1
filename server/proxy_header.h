// The PROXY protocol header a TCP proxy (haproxy send-proxy-v2) puts before
// each connection it forwards, naming the client it came from; and the
// address ranges allowed to send one.
//
// Pure functions over bytes: no sockets, no allocation beyond the result.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace signal_server {

// v2: 16 bytes of preamble, then at most this much of addresses and TLVs.
inline constexpr size_t maxProxyV2Body = 536;
inline constexpr size_t maxProxyV1Line = 107;  // including CR LF
inline constexpr size_t maxProxyHeader = 16 + maxProxyV2Body;

enum class ProxyCommand { Local, Proxy };
// Unspecified: v1 UNKNOWN, v2 AF_UNSPEC or AF_UNIX; the addresses are not set.
enum class ProxyFamily { Unspecified, Inet, Inet6 };

struct ProxyAddress {
  bool V6 = false;
  std::array<uint8_t, 16> Bytes{};  // IPv4 in the first four
  uint16_t Port = 0;

  std::string ToString() const;  // address only, no port
  bool operator==(const ProxyAddress&) const = default;
};

struct ProxyHeader {
  ProxyCommand Command = ProxyCommand::Local;
  ProxyFamily Family = ProxyFamily::Unspecified;
  ProxyAddress Source;
  ProxyAddress Destination;
  size_t Length = 0;  // bytes the header takes, TLVs included
  int Version = 2;
};

struct ProxyParse {
  enum State { NeedMore, Invalid, Done };
  State Status = NeedMore;
  std::string Reason;  // when Invalid
  ProxyHeader Header;  // when Done
};

// Parses the header at the start of bytes. Bytes after it are not looked at.
ProxyParse ParseProxyHeader(std::span<const uint8_t> bytes);

// An address range such as 10.0.0.0/8 or fd00::/8; a bare address is a
// single host.
struct Cidr {
  ProxyAddress Base;
  int Prefix = 0;

  // IPv4 addresses mapped into IPv6 match IPv4 ranges.
  bool Contains(const ProxyAddress& addr) const;
};

base::Result<Cidr> ParseCidr(std::string_view text);

// Parses a textual IPv4 or IPv6 address.
base::Result<ProxyAddress> ParseProxyAddress(std::string_view text);

}  // namespace signal_server
