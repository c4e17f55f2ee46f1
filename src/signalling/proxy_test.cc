/*
 * Checks the choice of proxy against a table of targets, then the reading of the environment.
 * ProxySettings is called directly, so no connection is made.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "signalling/websocket.h"

namespace signalling {
namespace {

TEST(ProxySettingsTest, ChoosesTheProxyForEachTarget) {
  // The stray spaces and the mix of names, a leading dot, a CIDR block, addresses and a port send
  // the cases through different branches of ProxyFor.
  ProxySettings p{.HTTPProxy = "http://plain:3128",
                  .HTTPSProxy = "http://secure:3128",
                  .NoProxy =
                      " internal.example, .corp.example,10.0.0.0/8,192.168.1.5, "
                      "ported.example:8443,[2001:db8::1]"};
  struct Case {
    bool tls;
    const char* host;
    uint16_t port;
    const char* want;
  } cases[] = {
      {true, "signal.brenvo.example", 443, "http://secure:3128"},
      {false, "signal.brenvo.example", 80, "http://plain:3128"},
      {true, "localhost", 443, ""},
      {true, "LOCALHOST", 443, ""},
      {true, "127.0.0.1", 443, ""},
      {true, "127.9.9.9", 443, ""},
      {true, "::1", 443, ""},
      {true, "[::1]", 443, ""},
      {true, "internal.example", 443, ""},
      {true, "a.internal.example", 443, ""},
      {true, "notinternal.example", 443, "http://secure:3128"},
      {true, "corp.example", 443, "http://secure:3128"},  // leading dot: subdomains only
      {true, "x.corp.example", 443, ""},
      {true, "10.1.2.3", 443, ""},
      {true, "11.1.2.3", 443, "http://secure:3128"},
      {true, "192.168.1.5", 443, ""},
      {true, "192.168.1.6", 443, "http://secure:3128"},
      {true, "ported.example", 8443, ""},
      {true, "ported.example", 443, "http://secure:3128"},
      {true, "2001:db8::1", 443, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(p.ProxyFor(c.tls, c.host, c.port), c.want) << c.host;

  // A lone star turns the proxy off for a host that the table above sent through it.
  p.NoProxy = "*";
  EXPECT_EQ(p.ProxyFor(true, "signal.brenvo.example", 443), "");
  EXPECT_EQ(ProxySettings{}.ProxyFor(true, "signal.brenvo.example", 443), "");
}

TEST(ProxySettingsTest, ReadsTheEnvironmentUpperCaseFirst) {
  // Runs before any thread of this test starts, so setenv is safe.
  setenv("HTTPS_PROXY", "http://upper:1", 1);
  // With both spellings set, only the upper-case value winning can pass; the other two settings
  // have just the lower-case one and show the fallback.
  setenv("https_proxy", "http://lower:1", 1);
  unsetenv("HTTP_PROXY");
  setenv("http_proxy", "http://lower:2", 1);
  unsetenv("NO_PROXY");
  setenv("no_proxy", "skip.example", 1);
  auto p = ProxySettings::FromEnvironment();
  EXPECT_EQ(p.HTTPSProxy, "http://upper:1");
  EXPECT_EQ(p.HTTPProxy, "http://lower:2");
  EXPECT_EQ(p.NoProxy, "skip.example");
  // The environment belongs to the whole process, so values left here would reach later tests. The
  // other two names were already unset above.
  for (const char* v : {"HTTPS_PROXY", "https_proxy", "http_proxy", "no_proxy"})
    unsetenv(v);
}

}  // namespace
}  // namespace signalling
