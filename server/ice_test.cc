/*
 * Checks the credential helpers against fixed values, then IssueIce by parsing its JSON back, so
 * field order and spacing in the text don't matter.
 */
#include "server/ice.h"

#include <gtest/gtest.h>

#include "protocol/signal.h"

namespace signal_server {
namespace {

using namespace std::chrono_literals;

TEST(IceTest, TurnCredentialIsBase64HmacSha1) {
  // RFC 2202 test case 2: HMAC-SHA1("Jefe", "what do ya want for nothing?")
  // = effcdf6ae5eb2fa2d27416d5f184df9c259a7c79.
  EXPECT_EQ(TurnCredential("Jefe", "what do ya want for nothing?"), "7/ogkrQdA2RRlHpI4FJavBTpdNk=");
}

TEST(IceTest, TurnUsernameIsExpiryAndLabel) {
  std::chrono::system_clock::time_point t{1700000000s};
  EXPECT_EQ(TurnUsername(t, "abc"), "1700000000:abc");
}

TEST(IceTest, IssueIce) {
  std::chrono::system_clock::time_point now{1700000000s};
  EXPECT_EQ(IssueIce(IceConfig{}, now, "x"), "");

  // With STUN alone the list has one entry, and RelayOnly keeps its default.
  IceConfig stunOnly{.StunURLs = {"stun:s:3478"}};
  auto settings = protocol::ParseIceSettings(IssueIce(stunOnly, now, "x"));
  ASSERT_TRUE(settings);
  EXPECT_EQ(*settings, (protocol::IceSettings{.Servers = {{.URLs = {"stun:s:3478"}}}}));

  IceConfig full{.StunURLs = {"stun:s"},
                 .TurnURLs = {"turn:t:3478?transport=udp", "turns:t:5349"},
                 .TurnSecret = "k",
                 .TurnTTL = 600s,
                 .RelayOnly = true};
  settings = protocol::ParseIceSettings(IssueIce(full, now, "lbl"));
  ASSERT_TRUE(settings);
  // Stops the test here on a wrong count, before Servers[1] is read below; STUN comes first, so
  // TURN is at index 1.
  ASSERT_EQ(settings->Servers.size(), 2u);
  EXPECT_TRUE(settings->RelayOnly);
  const protocol::IceServer& turn = settings->Servers[1];
  EXPECT_EQ(turn.URLs, full.TurnURLs);
  // The expiry is now plus TurnTTL: 1700000000 + 600.
  EXPECT_EQ(turn.Username, "1700000600:lbl");
  EXPECT_EQ(turn.Credential, TurnCredential("k", "1700000600:lbl"));
}

TEST(IceTest, RandomHex) {
  std::string a = RandomHex(16), b = RandomHex(16);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two equal draws of 16 random bytes are too unlikely (1 in 2^128) to make this flaky.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace signal_server
