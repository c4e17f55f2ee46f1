/*
 * Builds PROXY protocol headers by hand, in the binary v2 form and the text v1 form, and checks
 * how ParseProxyHeader sorts them into Done, NeedMore and Invalid. Small helpers assemble the v2
 * bytes, and tables pair each input with the fields or the reason text it must give. The valid
 * table is also cut at each shorter length, as a stream may deliver a header in pieces. A last
 * test checks address ranges through ParseCidr, ParseProxyAddress and Contains.
 */
#include "server/proxy_header.h"

#include <gtest/gtest.h>

namespace signal_server {
namespace {

// The explicit length is needed because the fifth byte is NUL, where a plain C string would end.
const std::string sig("\r\n\r\n\0\r\nQUIT\n", 12);

// Big-endian, as the v2 header wants its length and ports: 40000 is 0x9C40 and gives the bytes 9C
// 40. Bits above the low 16 are lost.
std::string be16(size_t v) {
  return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
}

// A v2 header: version/command byte, family/transport byte, body.
std::string v2(uint8_t verCmd, uint8_t fam, const std::string& body) {
  // The length field is computed from the body, so it always agrees with it below 65536. A case
  // whose length must disagree is put together from sig directly.
  return sig + static_cast<char>(verCmd) + static_cast<char>(fam) + be16(body.size()) + body;
}

// Source address, destination address, source port, destination port: 4 + 4 + 2 + 2 = 12 bytes, so
// a header with only this body is 28 bytes long.
const std::string inet4Body = std::string("\xC6\x33\x64\x07", 4) +
                              std::string("\x0A\x00\x00\x01", 4) + be16(40000) + be16(443);
// Each address is 4 + 11 + 1 = 16 bytes. With two ports the body is 36 bytes and the header 52.
const std::string inet6Body = std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x05" +
                              std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x09" +
                              be16(1234) + be16(8443);
// An ALPN TLV and a NOOP TLV with an empty value.
const std::string tlvs = std::string("\x01", 1) + be16(2) + "h2" + std::string("\x04", 1) + be16(0);

struct Valid {
  const char* name;
  std::string bytes;
  ProxyCommand command;
  ProxyFamily family;
  std::string source;  // address text; empty when Unspecified
  uint16_t sourcePort;
  // Size of the whole header, signature or line end included, which is the offset where the
  // payload begins.
  size_t length;
};

// The sizes are 16 fixed bytes plus the body. The largest case has 12 address bytes and a TLV of 3
// + 521, which makes 536 and a header of 552; the Invalid test declares one byte more. In v1 the
// CR LF counts towards the length.
std::vector<Valid> validCases() {
  return {
      {"v2 inet", v2(0x21, 0x11, inet4Body), ProxyCommand::Proxy, ProxyFamily::Inet, "198.51.100.7",
       40000, 28},
      {"v2 inet6", v2(0x21, 0x21, inet6Body), ProxyCommand::Proxy, ProxyFamily::Inet6,
       "2001:db8::5", 1234, 52},
      {"v2 inet with TLVs", v2(0x21, 0x11, inet4Body + tlvs), ProxyCommand::Proxy,
       ProxyFamily::Inet, "198.51.100.7", 40000, 28 + tlvs.size()},
      {"v2 local", v2(0x20, 0x00, ""), ProxyCommand::Local, ProxyFamily::Unspecified, "", 0, 16},
      {"v2 local ignores its addresses", v2(0x20, 0x11, inet4Body), ProxyCommand::Local,
       ProxyFamily::Unspecified, "", 0, 28},
      {"v2 unspec", v2(0x21, 0x00, ""), ProxyCommand::Proxy, ProxyFamily::Unspecified, "", 0, 16},
      {"v2 unix", v2(0x21, 0x31, std::string(216, 'u')), ProxyCommand::Proxy,
       ProxyFamily::Unspecified, "", 0, 232},
      {"v2 largest", v2(0x21, 0x11, inet4Body + "\x04" + be16(521) + std::string(521, 'x')),
       ProxyCommand::Proxy, ProxyFamily::Inet, "198.51.100.7", 40000, 552},
      {"v1 tcp4", "PROXY TCP4 198.51.100.7 10.0.0.1 40000 443\r\n", ProxyCommand::Proxy,
       ProxyFamily::Inet, "198.51.100.7", 40000, 44},
      {"v1 tcp6", "PROXY TCP6 2001:db8::5 2001:db8::9 1234 8443\r\n", ProxyCommand::Proxy,
       ProxyFamily::Inet6, "2001:db8::5", 1234, 46},
      {"v1 unknown", "PROXY UNKNOWN\r\n", ProxyCommand::Proxy, ProxyFamily::Unspecified, "", 0, 15},
      {"v1 unknown with addresses", "PROXY UNKNOWN ffff:f::1 ffff:f::2 1 2\r\n",
       ProxyCommand::Proxy, ProxyFamily::Unspecified, "", 0, 39},
  };
}

TEST(ProxyHeaderTest, ValidHeadersAndEveryTruncation) {
  for (const Valid& c : validCases()) {
    SCOPED_TRACE(c.name);
    // What follows the header (a TLS hello, an HTTP request) is left alone.
    std::string bytes = c.bytes + "GET / HTTP/1.1\r\n";
    // The span only views bytes, which must stay unchanged while prefixes of it are parsed below.
    auto span = std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ProxyParse p = ParseProxyHeader(span);
    ASSERT_EQ(p.Status, ProxyParse::Done) << p.Reason;
    EXPECT_EQ(p.Header.Command, c.command);
    EXPECT_EQ(p.Header.Family, c.family);
    EXPECT_EQ(p.Header.Length, c.length);
    // Checks the table's own length against the input, so a mistyped number can't pass as a parser
    // result.
    EXPECT_EQ(p.Header.Length, c.bytes.size());
    // Without a family there is no address to compare, so the table's source fields are unused.
    if (c.family != ProxyFamily::Unspecified) {
      EXPECT_EQ(p.Header.Source.ToString(), c.source);
      EXPECT_EQ(p.Header.Source.Port, c.sourcePort);
    }
    // Tries the strict prefixes, the empty one included: 0 to 27 bytes for a 28-byte header. A
    // prefix reported as Invalid would make a caller drop a good connection that was merely slow.
    for (size_t n = 0; n < c.bytes.size(); ++n) {
      ProxyParse part = ParseProxyHeader(span.first(n));
      EXPECT_EQ(part.Status, ProxyParse::NeedMore) << "truncated at " << n << ": " << part.Reason;
    }
  }
}

// Kept apart because the valid table carries source addresses only.
TEST(ProxyHeaderTest, DestinationIsKept) {
  std::string bytes = v2(0x21, 0x11, inet4Body);
  ProxyParse p =
      ParseProxyHeader(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  ASSERT_EQ(p.Status, ProxyParse::Done);
  EXPECT_EQ(p.Header.Destination.ToString(), "10.0.0.1");
  EXPECT_EQ(p.Header.Destination.Port, 443);
}

TEST(ProxyHeaderTest, Invalid) {
  struct Case {
    const char* name;
    std::string bytes;
    // A part of the reason, enough to show that the input was refused by the intended check and
    // not by an earlier one.
    const char* wantInReason;
  };
  std::string badSig = sig;
  // Index 7 is the Q of QUIT, so the first seven bytes still match and the mismatch comes late.
  badSig[7] = 'X';
  // Most inputs differ from a good header in one place. "too long" carries no body at all, so the
  // length field alone must get it refused. A double space makes an empty field: with both ports
  // present that is one field too many, with one address missing the count fits and the empty
  // address is refused. In the 107-byte case 14 + 93 characters come before the CR LF.
  const Case cases[] = {
      {"plain http", "GET / HTTP/1.1\r\n", "signature"},
      {"tls hello", "\x16\x03\x01\x02\x00", "signature"},
      {"bad signature", badSig + "\x21\x11" + be16(12) + inet4Body, "signature"},
      {"version 1 in binary", v2(0x11, 0x11, inet4Body), "version"},
      {"version 3", v2(0x31, 0x11, inet4Body), "version"},
      {"unknown command", v2(0x22, 0x11, inet4Body), "command"},
      {"bad family", v2(0x21, 0x41, inet4Body), "family"},
      {"bad transport", v2(0x21, 0x13, inet4Body), "transport"},
      {"datagram", v2(0x21, 0x12, inet4Body), "stream"},
      {"too short for inet", v2(0x21, 0x11, inet4Body.substr(0, 11)), "too short"},
      {"too short for inet6", v2(0x21, 0x21, inet4Body), "too short"},
      {"too short for unix", v2(0x21, 0x31, std::string(215, 'u')), "too short"},
      {"too long", sig + "\x21\x11" + be16(537), "too long"},
      {"truncated TLV header", v2(0x21, 0x11, inet4Body + "\x04\x00"), "TLV"},
      {"TLV past the end", v2(0x21, 0x11, inet4Body + "\x04" + be16(5) + "abc"), "TLV"},
      {"v1 lower case", "proxy TCP4 1.2.3.4 5.6.7.8 1 2\r\n", "signature"},
      {"v1 udp", "PROXY UDP4 1.2.3.4 5.6.7.8 1 2\r\n", "protocol"},
      {"v1 missing port", "PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n", "needs"},
      {"v1 extra field", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2 3\r\n", "too many"},
      {"v1 double space", "PROXY TCP4  1.2.3.4 5.6.7.8 1 2\r\n", "too many"},
      {"v1 empty address", "PROXY TCP4  1.2.3.4 1 2\r\n", "address"},
      {"v1 family mismatch", "PROXY TCP4 ::1 ::1 1 2\r\n", "address"},
      {"v1 v6 as tcp6 mismatch", "PROXY TCP6 1.2.3.4 5.6.7.8 1 2\r\n", "address"},
      {"v1 bad address", "PROXY TCP4 1.2.3 5.6.7.8 1 2\r\n", "address"},
      {"v1 port too big", "PROXY TCP4 1.2.3.4 5.6.7.8 65536 2\r\n", "port"},
      {"v1 port with sign", "PROXY TCP4 1.2.3.4 5.6.7.8 +1 2\r\n", "port"},
      {"v1 port leading zero", "PROXY TCP4 1.2.3.4 5.6.7.8 01 2\r\n", "port"},
      {"v1 bare line feed", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n", "line feed"},
      // Found by the fuzzer: accepted whole, refused when cut before its last byte.
      {"v1 unknown with a bare line feed inside", "PROXY UNKNOWN a\nb\r\n", "line feed"},
      {"v1 no end within 107 bytes", "PROXY UNKNOWN " + std::string(93, 'x') + "\r\n", "too long"},
      {"v1 empty", "PROXY \r\n", "needs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyParse p = ParseProxyHeader(
        std::span(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()));
    // NeedMore would be wrong here too: a caller would wait for bytes that can't mend the header.
    ASSERT_EQ(p.Status, ProxyParse::Invalid);
    EXPECT_NE(p.Reason.find(c.wantInReason), std::string::npos) << p.Reason;
  }
}

TEST(ProxyHeaderTest, Cidr) {
  struct Case {
    const char* cidr;
    const char* addr;
    bool inside;
  };
  // A /12 keeps the top four bits of the second octet, so 172.16 to 172.31 match and 172.32 does
  // not. A /33 ends inside a byte: 7fff has the 33rd bit clear, 8000 has it set. No prefix length
  // means a single address, host bits in the range are ignored, and an IPv4-mapped IPv6 address
  // matches an IPv4 range.
  const Case cases[] = {
      {"127.0.0.1/32", "127.0.0.1", true},
      {"127.0.0.1/32", "127.0.0.2", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.1.2.3/8", "10.9.9.9", true},
      {"172.16.0.0/12", "172.31.255.255", true},
      {"172.16.0.0/12", "172.32.0.0", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"127.0.0.0/8", "::ffff:127.0.0.1", true},
      {"fd00::/8", "fd12:3456::1", true},
      {"fd00::/8", "fe80::1", false},
      {"2001:db8::/33", "2001:db8:7fff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"::1/128", "::1", true},
      {"::1", "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} in {}", c.addr, c.cidr));
    auto cidr = ParseCidr(c.cidr);
    ASSERT_TRUE(cidr) << cidr.error().Message();
    auto addr = ParseProxyAddress(c.addr);
    ASSERT_TRUE(addr);
    EXPECT_EQ(cidr->Contains(*addr), c.inside);
  }
  // Prefix lengths over the family's width, empty, signed, non-numeric or with a leading zero are
  // refused, as is a host name.
  for (const char* bad : {"", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/x", "host/8",
                          "10.0.0.0/-1", "10.0.0.0/08"}) {
    EXPECT_FALSE(ParseCidr(bad)) << bad;
  }
}

}  // namespace
}  // namespace signal_server
