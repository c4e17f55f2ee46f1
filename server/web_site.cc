/*
 * Answers page requests from copies held in memory and decides which origins may open a WebSocket.
 * The Site constructor does the costly work once: it copies each file, picks its type by
 * extension, writes the WebSocket path into the index page and hashes the result. Get then only
 * looks up a path, builds the headers and chooses between 200 and 304. OriginAllowed needs no Site
 * and compares origins only after NormalizeOrigin has brought them to one spelling.
 */
#include "server/web_site.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include <openssl/evp.h>

#include "base/url.h"

namespace signal_server::web {
namespace {

// Scripts, styles and workers only from the service itself, no inline code,
// no plug-ins, never framed; the page talks only to its own origin.
constexpr std::string_view contentSecurityPolicy =
    "default-src 'none'; script-src 'self'; worker-src 'self'; style-src 'self'; "
    "img-src 'self' blob: data:; font-src 'self'; connect-src 'self'; manifest-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

std::string_view contentType(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".woff2", "font/woff2"},
  };
  for (auto [ext, type] : types) {
    if (path.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

// The first 12 digest bytes become 24 hex digits, so a tag is 26 characters long with its quotes.
// It holds no comma, which lets matches split the header at commas.
std::string etag(std::string_view body) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(body.data(), body.size(), md.data(), &len, EVP_sha256(), nullptr);
  std::string out = "\"";
  char hex[3];
  for (unsigned i = 0; i < 12 && i < len; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", md[i]);
    out += hex;
  }
  return out + "\"";
}

// Whether the If-None-Match list names tag (or is "*").
bool matches(std::string_view ifNoneMatch, std::string_view tag) {
  // Given "other", W/"ab" the first pass compares "other"; the second trims the space, drops W/
  // and compares "ab". The quotes take part in the comparison.
  while (!ifNoneMatch.empty()) {
    const size_t comma = ifNoneMatch.find(',');
    std::string_view item = ifNoneMatch.substr(0, comma);
    while (!item.empty() && item.front() == ' ')
      item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ')
      item.remove_suffix(1);
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == "*" || item == tag) return true;
    if (comma == std::string_view::npos) break;
    ifNoneMatch.remove_prefix(comma + 1);
  }
  return false;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // Only ASCII letters change, whatever the locale.
  std::ranges::transform(out, out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  });
  return out;
}

}  // namespace

Site::Site(std::span<const EmbeddedFile> files, std::string_view wsPath, bool tls) : tls_(tls) {
  for (const EmbeddedFile& f : files) {
    File file{.Path = std::string(f.Path),
              .Body = std::string(f.Body),
              .ContentType = std::string(contentType(f.Path))};
    if (f.Path == "/index.html") {
      static constexpr std::string_view meta = R"(<meta name="brenvo-ws" content="/ws">)";
      if (const size_t at = file.Body.find(meta); at != std::string::npos) {
        // The path comes from the command line; keep it from closing the attribute.
        std::string path;
        for (char c : wsPath) {
          if (c == '"' || c == '<' || c == '>' || c == '&') continue;
          path += c;
        }
        file.Body.replace(at, meta.size(), R"(<meta name="brenvo-ws" content=")" + path + "\">");
      }
    }
    // Hashed after the path is written in, so another wsPath gives index.html another tag and a
    // cached page with the old path is not confirmed.
    file.ETag = etag(file.Body);
    files_.push_back(std::move(file));
  }
}

std::optional<Reply> Site::Get(std::string_view target, std::string_view ifNoneMatch) const {
  // Without a '?' find gives npos and substr keeps the whole target. The path is then compared
  // byte for byte with the stored ones, with no decoding or case folding.
  std::string_view path = target.substr(0, target.find('?'));
  if (path == "/") path = "/index.html";
  auto it = std::ranges::find(files_, path, &File::Path);
  if (it == files_.end()) return std::nullopt;
  Reply r;
  r.Headers = {
      {"Content-Type", it->ContentType},
      {"Content-Security-Policy", std::string(contentSecurityPolicy)},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
      {"Cross-Origin-Opener-Policy", "same-origin"},
      {"Cross-Origin-Resource-Policy", "same-origin"},
      {"Permissions-Policy", "camera=(), microphone=(), geolocation=()"},
      // Every load asks again; the ETag keeps that cheap, and a new version of
      // the service never leaves an old page or script in a browser's cache.
      {"Cache-Control", "no-cache"},
      {"ETag", it->ETag},
  };
  if (tls_) r.Headers.emplace_back("Strict-Transport-Security", "max-age=31536000");
  // The headers are already in place, so a 304 carries the same ones as a 200.
  if (!ifNoneMatch.empty() && matches(ifNoneMatch, it->ETag)) {
    r.Status = 304;
    return r;
  }
  r.Status = 200;
  // A view into files_, so the reply's body must not be used after the Site is gone.
  r.Body = it->Body;
  return r;
}

base::Result<std::string> NormalizeOrigin(std::string_view origin) {
  auto u = base::ParseURL(origin);
  if (!u) return base::Fail("not an origin");
  if (u->Scheme != "http" && u->Scheme != "https") return base::Fail("not an http or https origin");
  if (u->UserInfo || u->Target != "/" || origin.ends_with("/") || u->Host.empty()) {
    return base::Fail("an origin is only scheme://host[:port]");
  }
  const uint16_t usual = u->Scheme == "https" ? 443 : 80;
  std::string host = lower(u->Host);
  // A colon here means an IPv6 address; without brackets its end could not be told from the port.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string out = u->Scheme + "://" + host;
  if (u->Port != usual) out += ":" + std::to_string(u->Port);
  return out;
}

bool OriginAllowed(std::optional<std::string_view> origin, std::string_view host, bool tls,
                   std::span<const std::string> allowed) {
  if (!origin) return true;
  auto o = NormalizeOrigin(*origin);
  if (!o) return false;
  // The entries are compared as they stand: one with capitals or the usual port written out would
  // never match.
  if (std::ranges::find(allowed, *o) != allowed.end()) return true;
  for (std::string_view scheme : {"https", "http"}) {
    if (tls && scheme == "http") continue;
    auto own = NormalizeOrigin(std::string(scheme) + "://" + std::string(host));
    if (own && *own == *o) return true;
  }
  return false;
}

}  // namespace signal_server::web
