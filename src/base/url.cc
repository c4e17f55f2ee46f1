#include "base/url.h"

namespace base {
namespace {

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool isControlOrSpace(char c) {
  return static_cast<unsigned char>(c) <= ' ' || c == 0x7f;
}

uint16_t usualPort(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return 0;
}

Result<uint16_t> parsePort(std::string_view s) {
  auto bad = [&] { return Fail(Errorf("invalid port \"{}\"", s)); };
  if (s.empty() || s.size() > 5) return bad();
  unsigned v = 0;
  for (char c : s) {
    if (!isDigit(c)) return bad();
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v == 0 || v > 65535) return bad();
  return static_cast<uint16_t>(v);
}

// authority (without user information) = host[:port] or [v6][:port]. An empty
// port after the colon counts as none.
Status parseHostPort(std::string_view auth, URL& u) {
  u.Authority = std::string(auth);
  std::string_view portText;
  if (auth.starts_with('[')) {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    u.Host = std::string(auth.substr(1, close - 1));
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Fail("invalid characters after ']' in host");
      portText = after.substr(1);
    }
  } else if (auto colon = auth.rfind(':'); colon != std::string_view::npos) {
    u.Host = std::string(auth.substr(0, colon));
    portText = auth.substr(colon + 1);
  } else {
    u.Host = std::string(auth);
  }
  if (u.Host.empty()) return Fail("missing host");
  // A colon in a host outside brackets is an IPv6 address written without
  // them, whose last group would otherwise be taken for the port.
  bool bracketed = auth.starts_with('[');
  for (char c : u.Host) {
    if (isControlOrSpace(c) || c == '/' || c == '@' || c == '?' || c == '#' ||
        (c == ':' && !bracketed))
      return Fail(Errorf("invalid host \"{}\"", u.Host));
  }
  u.Port = usualPort(u.Scheme);
  if (!portText.empty()) {
    auto p = parsePort(portText);
    if (!p) return Fail(p.error());
    u.Port = *p;
    u.HasPort = true;
  }
  return {};
}

}  // namespace

Result<URL> ParseURL(std::string_view text) {
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return Fail(Error(ErrURLNoScheme));
  URL u;
  std::string_view scheme = text.substr(0, sep);
  bool schemeOK = !scheme.empty() && isAlpha(scheme.front());
  for (char c : scheme) {
    schemeOK = schemeOK && (isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.');
    u.Scheme += lower(c);
  }
  if (!schemeOK) return Fail(Errorf("invalid scheme \"{}\"", scheme));

  std::string_view rest = text.substr(sep + 3);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto targetStart = rest.find_first_of("/?");
  std::string_view auth = rest.substr(0, targetStart);
  if (auto at = auth.rfind('@'); at != std::string_view::npos) {
    u.UserInfo = std::string(auth.substr(0, at));
    auth = auth.substr(at + 1);
    for (char c : *u.UserInfo) {
      if (isControlOrSpace(c)) return Fail("control character or space in user information");
    }
  }
  if (auto st = parseHostPort(auth, u); !st) return Fail(st.error());

  std::string_view target = targetStart == std::string_view::npos ? "" : rest.substr(targetStart);
  u.Target = target.starts_with('/') ? std::string(target) : "/" + std::string(target);
  for (char c : u.Target) {
    if (isControlOrSpace(c)) return Fail("control character or space in path");
  }
  return u;
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    int hi = text[i] == '%' && i + 2 < text.size() ? hexValue(text[i + 1]) : -1;
    int lo = hi >= 0 ? hexValue(text[i + 2]) : -1;
    if (lo >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace base
