/*
 * Parses PROXY protocol headers in the binary v2 and textual v1 forms, and matches addresses
 * against ranges. ParseProxyHeader picks the form from the first bytes and hands over to parseV2
 * or parseV1, which rely on the signature having been checked. No state is kept between calls: on
 * NeedMore the caller passes the same bytes again with more appended, and parsing starts over.
 * Done gives the header's length, which tells where the forwarded data begins. ParseCidr clears
 * the host bits of a range, and Cidr::Contains depends on that.
 */
#include "server/proxy_header.h"

#include <algorithm>
#include <cstring>

#include <arpa/inet.h>

namespace signal_server {
namespace {

// Its first byte differs from the "P" of v1Prefix, so a single byte is enough to tell the two
// forms apart.
constexpr std::array<uint8_t, 12> v2Signature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::string_view v1Prefix = "PROXY ";

ProxyParse invalid(std::string reason) {
  return ProxyParse{.Status = ProxyParse::Invalid, .Reason = std::move(reason)};
}

// Compares just the bytes both sides have, so a short input counts as a match so far. The caller
// must then check that the whole prefix has arrived.
bool startsLike(std::span<const uint8_t> bytes, std::span<const uint8_t> prefix) {
  size_t n = std::min(bytes.size(), prefix.size());
  return std::equal(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(n), prefix.begin());
}

// Reads byte by byte in network order, so p needs no alignment: 0x1F 0x90 gives 8080.
uint16_t be16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

ProxyParse parseV2(std::span<const uint8_t> b) {
  // A default ProxyParse means NeedMore. The fixed part is 16 bytes, and nothing beyond the
  // signature is read before it is complete.
  if (b.size() < 16) return {};
  uint8_t verCmd = b[12];
  if (verCmd >> 4 != 2) return invalid("version is not 2");
  uint8_t cmd = verCmd & 0x0F;
  if (cmd > 1) return invalid("unknown command");
  uint8_t family = b[13] >> 4, transport = b[13] & 0x0F;
  if (family > 3) return invalid("unknown address family");
  if (transport > 2) return invalid("unknown transport");
  size_t len = be16(&b[14]);
  // Must come before the wait for the body. Otherwise a declared length of 60000 would ask for
  // more bytes than a buffer of maxProxyHeader can hold.
  if (len > maxProxyV2Body) return invalid("header too long");
  if (b.size() < 16 + len) return {};

  ProxyParse out{.Status = ProxyParse::Done};
  ProxyHeader& h = out.Header;
  h.Length = 16 + len;
  h.Version = 2;
  h.Command = cmd == 0 ? ProxyCommand::Local : ProxyCommand::Proxy;
  const uint8_t* body = b.data() + 16;
  size_t addrLen = 0;
  // LOCAL carries no client: whatever the family says is ignored.
  if (h.Command == ProxyCommand::Proxy && (family == 1 || family == 2)) {
    if (transport != 1) return invalid("not a stream transport");
    bool v6 = family == 2;
    size_t n = v6 ? 16 : 4;
    // Two addresses and two ports of 2 bytes: 12 bytes for IPv4, 36 for IPv6. A longer body is
    // fine, the surplus being TLVs.
    addrLen = 2 * n + 4;
    if (len < addrLen) return invalid("length too short for the address family");
    h.Family = v6 ? ProxyFamily::Inet6 : ProxyFamily::Inet;
    h.Source.V6 = h.Destination.V6 = v6;
    std::memcpy(h.Source.Bytes.data(), body, n);
    std::memcpy(h.Destination.Bytes.data(), body + n, n);
    h.Source.Port = be16(body + 2 * n);
    h.Destination.Port = be16(body + 2 * n + 2);
  } else if (h.Command == ProxyCommand::Proxy && family == 3) {
    // The address block is skipped unread and Family stays Unspecified. With family 0 addrLen
    // stays 0, so TLVs are expected from the start of the body.
    addrLen = 216;
    if (len < addrLen) return invalid("length too short for the address family");
  }
  // TLVs must tile the rest exactly; their contents are not needed. LOCAL's
  // body is skipped whole.
  if (h.Command == ProxyCommand::Local) return out;
  // A TLV is a type byte, a 2-byte length and the value. With len 20 and addrLen 12, 8 bytes
  // remain: a value of 5 fits exactly, while one of 6 is truncated. Testing for 3 bytes first
  // keeps the unsigned subtraction below from wrapping.
  for (size_t at = addrLen; at < len;) {
    if (len - at < 3) return invalid("truncated TLV");
    size_t vlen = be16(body + at + 1);
    if (len - at - 3 < vlen) return invalid("truncated TLV");
    at += 3 + vlen;
  }
  return out;
}

// Five digits at most, so the sum cannot overflow. "0" is accepted but "080" is not. ParseCidr
// uses it for prefix lengths as well.
bool parsePort(std::string_view s, uint16_t& port) {
  if (s.empty() || s.size() > 5) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535 || (s.size() > 1 && s[0] == '0')) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

bool parseAddr(std::string_view s, bool v6, ProxyAddress& out) {
  auto a = ParseProxyAddress(s);
  if (!a || a->V6 != v6) return false;
  // Replaces the whole address including Port, which becomes 0, so ports must be parsed after the
  // addresses.
  out = *a;
  return true;
}

ProxyParse parseV1(std::span<const uint8_t> b) {
  std::string_view text(reinterpret_cast<const char*>(b.data()),
                        std::min(b.size(), maxProxyV1Line));
  size_t end = text.find("\r\n");
  if (end == std::string_view::npos) {
    if (text.find('\n') != std::string_view::npos) return invalid("line feed without CR");
    // The view ends at maxProxyV1Line, so with that many bytes present and no CR LF among them,
    // waiting longer cannot help.
    if (b.size() >= maxProxyV1Line) return invalid("v1 line too long");
    return {};
  }
  // A bare line feed is refused wherever it is, so that a header arriving in
  // pieces parses as it does whole.
  if (text.substr(0, end).find('\n') != std::string_view::npos)
    return invalid("line feed without CR");
  // The subtraction cannot wrap: the prefix was matched before and contains no CR, so end is at
  // least its length.
  std::string_view line = text.substr(v1Prefix.size(), end - v1Prefix.size());
  ProxyParse out{.Status = ProxyParse::Done};
  ProxyHeader& h = out.Header;
  h.Version = 1;
  h.Command = ProxyCommand::Proxy;
  h.Length = end + 2;
  if (line == "UNKNOWN" || line.starts_with("UNKNOWN ")) return out;  // anything may follow
  std::array<std::string_view, 5> parts;
  size_t n = 0;
  // Splits at each single space. A doubled or trailing space yields an empty field, which is then
  // refused by the field count or by the address and port parsers.
  for (size_t at = 0;;) {
    size_t sp = line.find(' ', at);
    if (n == parts.size()) return invalid("v1 line has too many fields");
    parts[n++] = line.substr(at, sp == std::string_view::npos ? sp : sp - at);
    if (sp == std::string_view::npos) break;
    at = sp + 1;
  }
  if (n != 5) return invalid("v1 line needs protocol, two addresses and two ports");
  bool v6;
  if (parts[0] == "TCP4") {
    v6 = false;
  } else if (parts[0] == "TCP6") {
    v6 = true;
  } else {
    return invalid("v1 protocol is not TCP4, TCP6 or UNKNOWN");
  }
  if (!parseAddr(parts[1], v6, h.Source) || !parseAddr(parts[2], v6, h.Destination))
    return invalid("v1 address does not match its protocol");
  if (!parsePort(parts[3], h.Source.Port) || !parsePort(parts[4], h.Destination.Port))
    return invalid("v1 port is not a number up to 65535");
  h.Family = v6 ? ProxyFamily::Inet6 : ProxyFamily::Inet;
  return out;
}

}  // namespace

std::string ProxyAddress::ToString() const {
  // Large enough for the longest text of either family, terminator included.
  char buf[INET6_ADDRSTRLEN] = {};
  if (!::inet_ntop(V6 ? AF_INET6 : AF_INET, Bytes.data(), buf, sizeof buf)) return "";
  return buf;
}

ProxyParse ParseProxyHeader(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return {};
  if (startsLike(bytes, v2Signature)) {
    if (bytes.size() < v2Signature.size()) return {};
    return parseV2(bytes);
  }
  auto prefix = std::span(reinterpret_cast<const uint8_t*>(v1Prefix.data()), v1Prefix.size());
  if (startsLike(bytes, prefix)) {
    if (bytes.size() < prefix.size()) return {};
    return parseV1(bytes);
  }
  return invalid("no PROXY protocol signature");
}

base::Result<ProxyAddress> ParseProxyAddress(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not guarantee.
  std::string s(text);
  ProxyAddress a;
  if (::inet_pton(AF_INET, s.c_str(), a.Bytes.data()) == 1) return a;
  if (::inet_pton(AF_INET6, s.c_str(), a.Bytes.data()) == 1) {
    a.V6 = true;
    return a;
  }
  return base::Fail(base::Errorf("\"{}\" is not an IP address", text));
}

base::Result<Cidr> ParseCidr(std::string_view text) {
  size_t slash = text.find('/');
  auto addr = ParseProxyAddress(text.substr(0, slash));
  if (!addr) return base::Fail(addr.error());
  int bits = addr->V6 ? 128 : 32;
  // Without a slash the full width applies, so a bare address matches one host.
  int prefix = bits;
  if (slash != std::string_view::npos) {
    std::string_view p = text.substr(slash + 1);
    uint16_t v = 0;
    if (!parsePort(p, v) || v > bits)
      return base::Fail(base::Errorf("prefix length of \"{}\": want 0 to {}", text, bits));
    prefix = v;
  }
  Cidr c{.Base = *addr, .Prefix = prefix};
  // Host bits are cleared so 10.1.2.3/8 means 10.0.0.0/8.
  for (int i = 0; i < 16; ++i) {
    // The number of leading bits to keep in this byte. For /20 it is 8, 8, 4, then 0, giving the
    // masks 0xFF, 0xFF, 0xF0 and 0x00.
    int keep = std::clamp(prefix - 8 * i, 0, 8);
    c.Base.Bytes[static_cast<size_t>(i)] &= static_cast<uint8_t>(0xFF00 >> keep);
  }
  return c;
}

bool Cidr::Contains(const ProxyAddress& addr) const {
  ProxyAddress a = addr;
  static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (a.V6 && !Base.V6 && std::memcmp(a.Bytes.data(), mapped, 12) == 0) {
    a.V6 = false;
    std::memmove(a.Bytes.data(), a.Bytes.data() + 12, 4);
    std::fill(a.Bytes.begin() + 4, a.Bytes.end(), 0);
  }
  if (a.V6 != Base.V6) return false;
  for (int i = 0; i < 16; ++i) {
    int keep = std::clamp(Prefix - 8 * i, 0, 8);
    auto mask = static_cast<uint8_t>(0xFF00 >> keep);
    // Only the address is masked. Base must already have its host bits cleared, or an address
    // inside the range would not match. A prefix of 0 matches the whole family, and the port plays
    // no part.
    if ((a.Bytes[static_cast<size_t>(i)] & mask) != Base.Bytes[static_cast<size_t>(i)])
      return false;
  }
  return true;
}

}  // namespace signal_server
