#include "base/url.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(URLTest, Parts) {
  struct Case {
    std::string_view text;
    URL want;
  };
  const Case cases[] = {
      {"ws://example.com/ws",
       {.Scheme = "ws",
        .Host = "example.com",
        .Port = 80,
        .Authority = "example.com",
        .Target = "/ws"}},
      {"WSS://Example.com:8443",
       {.Scheme = "wss",
        .Host = "Example.com",
        .Port = 8443,
        .HasPort = true,
        .Authority = "Example.com:8443",
        .Target = "/"}},
      {"https://h?q=1#frag",
       {.Scheme = "https", .Host = "h", .Port = 443, .Authority = "h", .Target = "/?q=1"}},
      {"http://h/a/b?x=y&z#f/g",
       {.Scheme = "http", .Host = "h", .Port = 80, .Authority = "h", .Target = "/a/b?x=y&z"}},
      {"ws://[::1]:9000/ws",
       {.Scheme = "ws",
        .Host = "::1",
        .Port = 9000,
        .HasPort = true,
        .Authority = "[::1]:9000",
        .Target = "/ws"}},
      {"ws://[fe80::1%25eth0]/",
       {.Scheme = "ws",
        .Host = "fe80::1%25eth0",
        .Port = 80,
        .Authority = "[fe80::1%25eth0]",
        .Target = "/"}},
      {"http://h:/x",
       {.Scheme = "http", .Host = "h", .Port = 80, .Authority = "h:", .Target = "/x"}},
      {"http://user:p%40ss@proxy:3128",
       {.Scheme = "http",
        .UserInfo = "user:p%40ss",
        .Host = "proxy",
        .Port = 3128,
        .HasPort = true,
        .Authority = "proxy:3128",
        .Target = "/"}},
      {"http://a@b@proxy/",
       {.Scheme = "http",
        .UserInfo = "a@b",
        .Host = "proxy",
        .Port = 80,
        .Authority = "proxy",
        .Target = "/"}},
      {"ws://@h/",
       {.Scheme = "ws", .UserInfo = "", .Host = "h", .Port = 80, .Authority = "h", .Target = "/"}},
      {"git+ssh://h/r",
       {.Scheme = "git+ssh", .Host = "h", .Port = 0, .Authority = "h", .Target = "/r"}},
      {"ws://h/a%20b@c:d",
       {.Scheme = "ws", .Host = "h", .Port = 80, .Authority = "h", .Target = "/a%20b@c:d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = ParseURL(c.text);
    ASSERT_TRUE(u) << u.error().Message();
    EXPECT_EQ(u->Scheme, c.want.Scheme);
    EXPECT_EQ(u->UserInfo, c.want.UserInfo);
    EXPECT_EQ(u->Host, c.want.Host);
    EXPECT_EQ(u->Port, c.want.Port);
    EXPECT_EQ(u->HasPort, c.want.HasPort);
    EXPECT_EQ(u->Authority, c.want.Authority);
    EXPECT_EQ(u->Target, c.want.Target);
  }
}

TEST(URLTest, Refusals) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"example.com:80", "missing scheme"},
      {"", "missing scheme"},
      {"://h/", "invalid scheme \"\""},
      {"1ws://h/", "invalid scheme \"1ws\""},
      {"w s://h/", "invalid scheme \"w s\""},
      {"ws:///ws", "missing host"},
      {"ws://:80/", "missing host"},
      {"ws://user@/", "missing host"},
      {"ws://[::1/", "missing ']' in host"},
      {"ws://[::1]x/", "invalid characters after ']' in host"},
      {"ws://[]:80/", "missing host"},
      {"ws://h\tx/", "invalid host \"h\tx\""},
      {"ws://h x:80/", "invalid host \"h x\""},
      {"ws://h:0/", "invalid port \"0\""},
      {"ws://h:65536/", "invalid port \"65536\""},
      {"ws://h:099999/", "invalid port \"099999\""},
      {"ws://h:8o/", "invalid port \"8o\""},
      {"ws://h:-1/", "invalid port \"-1\""},
      {"ws://::1/", "invalid host \":\""},
      {"ws://fe80::1:80/", "invalid host \"fe80::1\""},
      {"ws://us er@h/", "control character or space in user information"},
      {"ws://h/a b", "control character or space in path"},
      {"ws://h/a\r\nHost: evil", "control character or space in path"},
      {"ws://h/?a=\x7f", "control character or space in path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = ParseURL(c.text);
    ASSERT_FALSE(u) << u->Host;
    EXPECT_EQ(u.error().Message(), c.want);
  }
  EXPECT_TRUE(Is(ParseURL("h:1").error(), ErrURLNoScheme));
  EXPECT_FALSE(Is(ParseURL("ws:///").error(), ErrURLNoScheme));
}

TEST(URLTest, PercentDecode) {
  struct Case {
    std::string_view text, want;
  };
  const Case cases[] = {
      {"user:p%40ss", "user:p@ss"},
      {"%41%62c", "Abc"},
      {"%4a%4A", "JJ"},
      {"100%", "100%"},
      {"%4", "%4"},
      {"%zz", "%zz"},
      {"a%2", "a%2"},
      {"%2541", "%41"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PercentDecode(c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace base
