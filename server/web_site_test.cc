/*
 * Checks origin normalisation, the upgrade decision and the served page, calling the functions
 * directly without a socket. The two origin tests are tables of inputs and expected results. The
 * Site tests share three small files from a fixture, build a Site over them and look at the
 * status, headers and body that Get returns. The tag test feeds a tag from one reply back into
 * later requests, as a browser would.
 */
#include "server/web_site.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace signal_server::web {
namespace {

// Gives "" for a header that is absent, which is how the tests check that one was not sent. Names
// are compared with their exact case.
std::string header(const Reply& r, std::string_view name) {
  for (const auto& [n, v] : r.Headers) {
    if (n == name) return v;
  }
  return "";
}

// Port 80 is dropped for http but kept for https, where 443 is the usual one. The last row's port
// does not fit in 16 bits.
TEST(NormalizeOrigin, Table) {
  struct Case {
    std::string_view in;
    std::string_view want;  // "" = error
  } cases[] = {
      {"https://help.example.com", "https://help.example.com"},
      {"HTTPS://Help.Example.COM:443", "https://help.example.com"},
      {"http://127.0.0.1:8443", "http://127.0.0.1:8443"},
      {"http://example.com:80", "http://example.com"},
      {"https://example.com:80", "https://example.com:80"},
      {"http://[::1]:8443", "http://[::1]:8443"},
      {"null", ""},
      {"", ""},
      {"file://", ""},
      {"ws://example.com", ""},
      {"https://example.com/page", ""},
      {"https://example.com/", ""},
      {"https://user@example.com", ""},
      {"https://exa mple.com", ""},
      {"https://example.com:99999", ""},
  };
  for (const auto& c : cases) {
    auto got = NormalizeOrigin(c.in);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.in << " gave " << (got ? *got : "");
    } else {
      // ASSERT leaves the test here on an error, since the next line dereferences the result.
      ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

// The host differs from the allowed origin in the allow-list rows, so only the list can let them
// through. Its single entry is https, so the same name over http is refused, as is a longer host
// name that merely begins with it.
TEST(OriginAllowed, Table) {
  const std::vector<std::string> allowed = {"https://help.example.com"};
  struct Case {
    std::optional<std::string_view> origin;
    std::string_view host;
    bool tls;
    bool want;
  } cases[] = {
      // The program sends no Origin.
      {std::nullopt, "anything", false, true},
      {std::nullopt, "", true, true},
      // The service's own page, on the host the browser asked for.
      {"http://127.0.0.1:8443", "127.0.0.1:8443", false, true},
      {"https://signal.example.com", "signal.example.com", true, true},
      {"https://signal.example.com", "Signal.Example.com:443", true, true},
      {"http://signal.example.com", "signal.example.com", true, false},  // not over TLS
      // Behind a proxy that ends TLS the service itself speaks plain HTTP.
      {"https://signal.example.com", "signal.example.com", false, true},
      {"http://127.0.0.1:8444", "127.0.0.1:8443", false, false},  // another port
      {"http://evil.example", "127.0.0.1:8443", false, false},
      {"null", "127.0.0.1:8443", false, false},
      {"", "127.0.0.1:8443", false, false},
      {"http://127.0.0.1:8443", "", false, false},
      // The allow-list.
      {"https://help.example.com", "signal.example.com", true, true},
      {"https://HELP.example.com:443", "signal.example.com", true, true},
      {"http://help.example.com", "signal.example.com", true, false},
      {"https://help.example.com.evil.example", "signal.example.com", true, false},
  };
  for (const auto& c : cases) {
    // The row's origin, host and tls are printed on failure, because the table has no case names.
    EXPECT_EQ(OriginAllowed(c.origin, c.host, c.tls, allowed), c.want)
        << (c.origin ? *c.origin : "(none)") << " host " << c.host << " tls " << c.tls;
  }
}

// The meta tag has to equal, byte for byte, the one the Site constructor searches for; otherwise
// the page is served unaltered and ThePageDialsTheConfiguredPath fails for any path but "/ws".
class SiteTest : public ::testing::Test {
 protected:
  const EmbeddedFile files_[3] = {
      {"/index.html", R"(<html><head><meta name="brenvo-ws" content="/ws"></head></html>)"},
      {"/js/main.js", "export {};\n"},
      {"/app.css", "body{}\n"},
  };
};

TEST_F(SiteTest, ServesEachFileWithItsTypeAndStrictHeaders) {
  Site site(files_, "/ws", false);
  struct Case {
    std::string_view target, type;
  } cases[] = {
      {"/", "text/html; charset=utf-8"},
      {"/index.html", "text/html; charset=utf-8"},
      {"/?number=123", "text/html; charset=utf-8"},
      {"/js/main.js", "text/javascript; charset=utf-8"},
      {"/app.css", "text/css; charset=utf-8"},
  };
  for (const auto& c : cases) {
    auto r = site.Get(c.target, "");
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->Status, 200);
    EXPECT_EQ(header(*r, "Content-Type"), c.type) << c.target;
    EXPECT_EQ(header(*r, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(header(*r, "Cache-Control"), "no-cache");
    const std::string csp = header(*r, "Content-Security-Policy");
    EXPECT_NE(csp.find("script-src 'self';"), std::string::npos) << csp;
    // Catches any later loosening of the policy with a keyword such as 'unsafe-inline' or
    // 'unsafe-eval', in whichever directive it appears.
    EXPECT_EQ(csp.find("unsafe"), std::string::npos) << csp;
    EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << csp;
    EXPECT_EQ(header(*r, "Strict-Transport-Security"), "");
  }
  // Near misses of real paths: a directory, a dot segment, a trailing slash and different case.
  // None equals a stored path, so each gives nullopt.
  for (std::string_view missing :
       {"/nope", "/js/", "/../index.html", "/index.html/", "/JS/main.js"}) {
    EXPECT_FALSE(site.Get(missing, "")) << missing;
  }
  // The loop above saw no such header with tls false; the same files with tls true must send it.
  EXPECT_EQ(header(*Site(files_, "/ws", true).Get("/", ""), "Strict-Transport-Security"),
            "max-age=31536000");
}

TEST_F(SiteTest, AnUnchangedFileIsAnsweredWithNotModified) {
  Site site(files_, "/ws", false);
  const std::string tag = header(*site.Get("/js/main.js", ""), "ETag");
  ASSERT_FALSE(tag.empty());
  // Tags come from the content, so two different files must not share one.
  EXPECT_NE(tag, header(*site.Get("/app.css", ""), "ETag"));
  struct Case {
    std::string ifNoneMatch;
    int want;
  } cases[] = {
      {tag, 304}, {"W/" + tag, 304},  {"\"other\", " + tag, 304},
      {"*", 304}, {"\"other\"", 200}, {tag.substr(1, tag.size() - 2), 200},  // unquoted
  };
  // The list row shows that a match may come after a tag that fails, and the last row that a tag
  // without its quotes is not accepted.
  for (const auto& c : cases) {
    auto r = site.Get("/js/main.js", c.ifNoneMatch);
    EXPECT_EQ(r->Status, c.want) << c.ifNoneMatch;
    // The body must be missing from a 304 and present in a 200.
    EXPECT_EQ(r->Body.empty(), c.want == 304);
  }
  // Another version of the file never matches the old tag.
  const EmbeddedFile changed[] = {{"/js/main.js", "export const x = 1;\n"}};
  EXPECT_EQ(Site(changed, "/ws", false).Get("/js/main.js", tag)->Status, 200);
}

// In the last row the quote and angle brackets are dropped, turning /x"><script> into /xscript, so
// the value stays inside the attribute.
TEST_F(SiteTest, ThePageDialsTheConfiguredPath) {
  struct Case {
    std::string_view path, want;
  } cases[] = {
      {"/ws", R"(content="/ws">)"},
      {"/signal", R"(content="/signal">)"},
      {R"(/x"><script>)", R"(content="/xscript">)"},
  };
  for (const auto& c : cases) {
    Site site(files_, c.path, false);
    // Copied into a string because Reply::Body only points into site.
    std::string body(site.Get("/", "")->Body);
    EXPECT_NE(body.find(c.want), std::string::npos) << body;
  }
}

}  // namespace
}  // namespace signal_server::web
