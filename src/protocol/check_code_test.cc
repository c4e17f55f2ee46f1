#include "protocol/check_code.h"

#include <string>

#include <gtest/gtest.h>

namespace protocol {
namespace {

// Descriptions cut down to what the code reads, with the lines around the
// fingerprint that real ones have.
std::string sdp(const std::string& fingerprintLines) {
  return "v=0\r\no=- 46117 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
         "a=group:BUNDLE 0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
         "c=IN IP4 0.0.0.0\r\na=ice-ufrag:x4Rt\r\n" +
         fingerprintLines + "a=setup:actpass\r\na=mid:0\r\na=sctp-port:5000\r\n";
}

const std::string printA =
    "sha-256 4A:AD:B9:B1:3F:82:18:3B:54:02:12:DF:3E:5D:49:6B:19:E5:7C:AB:3C:44:4A:0B:AA:DD:7D:CA:"
    "5D:C6:D3:17";
const std::string printB =
    "sha-256 D1:FA:0E:C3:6A:2B:5A:11:9C:00:3B:47:E2:55:60:AF:02:91:7C:8B:CC:1D:93:2E:44:0F:6A:17:"
    "8B:D2:E0:05";
const std::string printC =
    "sha-256 D1:FA:0E:C3:6A:2B:5A:11:9C:00:3B:47:E2:55:60:AF:02:91:7C:8B:CC:1D:93:2E:44:0F:6A:17:"
    "8B:D2:E0:06";

std::string line(const std::string& value) {
  return "a=fingerprint:" + value + "\r\n";
}

TEST(CheckCodeTest, Cases) {
  const std::string a = sdp(line(printA)), b = sdp(line(printB));
  // SHA-256 of "SHA-256 4A:…:17\nSHA-256 D1:…:05", first 8 bytes mod 10^6
  // (worked out apart from this code).
  const std::string ab = "522859";
  struct Case {
    const char* name;
    std::string local, remote;
    std::string want;
  };
  const Case cases[] = {
      {"offerer's view", a, b, ab},
      {"answerer's view", b, a, ab},
      {"lower-case hex and extra spaces", sdp(line("SHA-256  " + printA.substr(8))),
       sdp(line("sha-256 d1:fa:0e:c3:6a:2b:5a:11:9c:00:3b:47:e2:55:60:af:02:91:7c:8b:cc:1d:93:2e:"
                "44:0f:6a:17:8b:d2:e0:05  ")),
       ab},
      {"line ends without CR", "a=fingerprint:" + printA + "\n", "x\na=fingerprint:" + printB, ab},
      {"the same fingerprint twice", sdp(line(printA) + line(printA)), b, ab},
      {"no fingerprint here", sdp(""), b, ""},
      {"no fingerprint there", a, sdp(""), ""},
      {"an empty description", "", b, ""},
      {"a fingerprint without its digest", sdp(line("sha-256")), b, ""},
      {"a fingerprint with a third field", sdp(line(printA + " extra")), b, ""},
      // One of two different fingerprints may be the one in use: no code
      // rests on the other.
      {"two different fingerprints", sdp(line(printA) + line(printC)), b, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckCode(c.local, c.remote), c.want) << c.name;
  }
  // Another certificate on either end gives another code.
  const std::string ac = CheckCode(a, sdp(line(printC)));
  EXPECT_EQ(ac.size(), 6u);
  EXPECT_NE(ac, ab);
  EXPECT_NE(CheckCode(sdp(line(printC)), b), ab);
}

TEST(CheckCodeTest, Grouping) {
  EXPECT_EQ(GroupCheckCode("052859"), "052 859");
  EXPECT_EQ(GroupCheckCode(""), "");
  EXPECT_EQ(GroupCheckCode("12345"), "12345");
}

}  // namespace
}  // namespace protocol
