#include "server/options.h"

#include <charconv>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include <boost/asio/ip/address.hpp>

namespace signal_server {
namespace {

enum class Kind { KindString, KindInt, KindBool };

struct Spec {
  std::string_view name;
  Kind kind;
  std::string_view valueName;  // shown in the usage
  std::string_view usage;
  std::string_view defaultText;  // empty: none shown
};

constexpr Spec specs[] = {
    {"listen", Kind::KindString, "HOST:PORT", "address to listen on (port 0 picks a free one)",
     "127.0.0.1:8443"},
    {"path", Kind::KindString, "PATH", "WebSocket path", "/ws"},
    {"tls-cert", Kind::KindString, "FILE", "certificate chain (PEM); serves wss:// with --tls-key",
     ""},
    {"tls-key", Kind::KindString, "FILE", "private key (PEM) for --tls-cert", ""},
    {"stun", Kind::KindString, "URL", "STUN server URL handed to clients (repeatable)", ""},
    {"turn", Kind::KindString, "URL", "TURN server URL handed to clients (repeatable)", ""},
    {"turn-secret", Kind::KindString, "SECRET",
     "TURN shared secret (coturn use-auth-secret); visible in ps, prefer --turn-secret-file or "
     "BRENVO_TURN_SECRET",
     ""},
    {"turn-secret-file", Kind::KindString, "FILE", "file holding the TURN shared secret", ""},
    {"turn-ttl", Kind::KindInt, "SECONDS", "lifetime of issued TURN credentials", "86400"},
    {"relay-only", Kind::KindBool, "", "tell clients to use relayed candidates only", ""},
    {"max-message", Kind::KindInt, "BYTES",
     "largest accepted message; larger closes the connection", "65536"},
    {"max-rate", Kind::KindInt, "N",
     "messages per second per connection, bursts of twice that (0: no limit)", "50"},
    {"max-per-address", Kind::KindInt, "N",
     "connections per source address, IPv6 per /64 (0: no limit)", "100"},
    {"max-connections", Kind::KindInt, "N", "connections in all", "20000"},
    {"first-message-timeout", Kind::KindInt, "SECONDS",
     "time for a new connection to register or connect", "10"},
    {"idle-timeout", Kind::KindInt, "SECONDS",
     "ping a silent connection after half of this, close it after all of it (0: never)", "60"},
    {"max-failed-connects", Kind::KindInt, "N",
     "failed connect attempts per source address per minute (0: no limit)", "10"},
    {"threads", Kind::KindInt, "N", "network threads", "2"},
};

const Spec* findSpec(std::string_view name) {
  for (const Spec& s : specs) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

base::Result<int64_t> parseInt(std::string_view name, std::string_view text, int64_t min,
                               int64_t max) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return base::Fail(
        base::Errorf("invalid value \"{}\" for flag -{}: not an integer", text, name));
  }
  if (v < min || v > max) {
    return base::Fail(
        base::Errorf("invalid value \"{}\" for flag -{}: want {} to {}", text, name, min, max));
  }
  return v;
}

base::Result<bool> parseBool(std::string_view name, std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == f) return false;
  }
  return base::Fail(base::Errorf("invalid boolean value \"{}\" for -{}", text, name));
}

base::Status parseListen(std::string_view text, Options& opts) {
  auto bad = [&](std::string_view why) {
    return base::Fail(base::Errorf("invalid value \"{}\" for flag -listen: {}", text, why));
  };
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad("want HOST:PORT");
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return bad("write an IPv6 address in brackets");
  }
  std::string hostText(host);
  if (hostText.empty()) hostText = "0.0.0.0";
  if (hostText == "localhost") hostText = "127.0.0.1";
  boost::system::error_code ec;
  boost::asio::ip::make_address(hostText, ec);
  if (ec) return bad("host is not an IP address");
  auto p = parseInt("listen", port, 0, 65535);
  if (!p) return bad("bad port");
  opts.ListenHost = hostText;
  opts.ListenPort = static_cast<uint16_t>(*p);
  return {};
}

base::Result<std::string> readSecretFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::Errorf("cannot read -turn-secret-file {}", path));
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string secret = ss.str();
  while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r'))
    secret.pop_back();
  if (secret.empty()) return base::Fail(base::Errorf("-turn-secret-file {} is empty", path));
  return secret;
}

bool hasScheme(std::string_view url, std::initializer_list<std::string_view> schemes) {
  for (std::string_view s : schemes) {
    if (url.starts_with(s) && url.size() > s.size()) return true;
  }
  return false;
}

}  // namespace

std::string Usage() {
  std::string out = "Usage: brenvo-signal [options]\n";
  for (const Spec& s : specs) {
    out += fmt::format("  -{}", s.name);
    if (!s.valueName.empty()) out += fmt::format(" {}", s.valueName);
    out += fmt::format("\n    \t{}", s.usage);
    if (!s.defaultText.empty()) out += fmt::format(" (default {})", s.defaultText);
    out += '\n';
  }
  out += "  -help\n    \tprint this text\n";
  return out;
}

base::Result<Options> ParseOptions(const std::vector<std::string>& args,
                                   std::string_view envTurnSecret) {
  Options opts;
  std::string secretFlag, secretFile;
  bool secretFlagSet = false, secretFileSet = false;

  auto apply = [&](const Spec& spec, std::string_view value) -> base::Status {
    std::string_view n = spec.name;
    auto intOf = [&](int64_t min, int64_t max) { return parseInt(n, value, min, max); };
    constexpr int64_t maxInt = std::numeric_limits<int>::max();
    if (n == "listen") return parseListen(value, opts);
    if (n == "path") {
      if (!value.starts_with('/')) {
        return base::Fail(
            base::Errorf("invalid value \"{}\" for flag -path: must start with /", value));
      }
      opts.Path = value;
    } else if (n == "tls-cert") {
      opts.TLSCert = value;
    } else if (n == "tls-key") {
      opts.TLSKey = value;
    } else if (n == "stun") {
      if (!hasScheme(value, {"stun:", "stuns:"})) {
        return base::Fail(
            base::Errorf("invalid value \"{}\" for flag -stun: want a stun: or stuns: URL", value));
      }
      opts.Ice.StunURLs.emplace_back(value);
    } else if (n == "turn") {
      if (!hasScheme(value, {"turn:", "turns:"})) {
        return base::Fail(
            base::Errorf("invalid value \"{}\" for flag -turn: want a turn: or turns: URL", value));
      }
      opts.Ice.TurnURLs.emplace_back(value);
    } else if (n == "turn-secret") {
      // The value itself never appears in an error message.
      if (value.empty()) return base::Fail("flag -turn-secret: empty secret");
      secretFlag = value;
      secretFlagSet = true;
    } else if (n == "turn-secret-file") {
      secretFile = value;
      secretFileSet = true;
    } else if (n == "turn-ttl") {
      auto v = intOf(60, 30LL * 24 * 3600);
      if (!v) return base::Fail(v.error());
      opts.Ice.TurnTTL = std::chrono::seconds(*v);
    } else if (n == "relay-only") {
      auto v = parseBool(n, value);
      if (!v) return base::Fail(v.error());
      opts.Ice.RelayOnly = *v;
    } else if (n == "max-message") {
      auto v = intOf(1024, 16 * 1024 * 1024);
      if (!v) return base::Fail(v.error());
      opts.Limit.MaxMessage = static_cast<size_t>(*v);
    } else if (n == "max-rate") {
      auto v = intOf(0, 1000000);
      if (!v) return base::Fail(v.error());
      opts.Limit.MaxRate = static_cast<int>(*v);
    } else if (n == "max-per-address") {
      auto v = intOf(0, maxInt);
      if (!v) return base::Fail(v.error());
      opts.Limit.MaxPerAddress = static_cast<int>(*v);
    } else if (n == "max-connections") {
      auto v = intOf(1, maxInt);
      if (!v) return base::Fail(v.error());
      opts.Limit.MaxConnections = static_cast<int>(*v);
    } else if (n == "first-message-timeout") {
      auto v = intOf(1, 3600);
      if (!v) return base::Fail(v.error());
      opts.Limit.FirstMessageTimeout = std::chrono::seconds(*v);
    } else if (n == "idle-timeout") {
      auto v = intOf(0, 24 * 3600);
      if (!v) return base::Fail(v.error());
      if (*v == 1)
        return base::Fail("invalid value \"1\" for flag -idle-timeout: want 0 or at least 2");
      opts.Limit.IdleTimeout = std::chrono::seconds(*v);
    } else if (n == "max-failed-connects") {
      auto v = intOf(0, maxInt);
      if (!v) return base::Fail(v.error());
      opts.Limit.MaxFailedConnects = static_cast<int>(*v);
    } else if (n == "threads") {
      auto v = intOf(1, 64);
      if (!v) return base::Fail(v.error());
      opts.Threads = static_cast<int>(*v);
    }
    return {};
  };

  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--") {
      if (i + 1 < args.size())
        return base::Fail(base::Errorf("unexpected argument \"{}\"", args[i + 1]));
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') {
      return base::Fail(base::Errorf("unexpected argument \"{}\"", arg));
    }
    std::string_view body = arg.substr(arg[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return base::Fail(base::Errorf("bad flag syntax: {}", arg));
    }
    std::string_view name = body;
    std::string_view value;
    bool hasValue = false;
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    const Spec* spec = findSpec(name);
    if (!spec) {
      if (name == "h" || name == "help") return base::Fail(base::Error(ErrHelp));
      return base::Fail(base::Errorf("flag provided but not defined: -{}", name));
    }
    if (!hasValue) {
      if (spec->kind == Kind::KindBool) {
        value = "true";
      } else {
        if (i + 1 >= args.size())
          return base::Fail(base::Errorf("flag needs an argument: -{}", name));
        value = args[++i];
      }
    }
    if (auto st = apply(*spec, value); !st) return base::Fail(st.error());
  }

  if (opts.TLSCert.empty() != opts.TLSKey.empty()) {
    return base::Fail("-tls-cert and -tls-key go together");
  }
  if (secretFlagSet && secretFileSet) {
    return base::Fail("give either -turn-secret or -turn-secret-file, not both");
  }
  if ((secretFlagSet || secretFileSet) && opts.Ice.TurnURLs.empty()) {
    return base::Fail("a TURN secret needs at least one -turn URL");
  }
  if (secretFileSet) {
    auto secret = readSecretFile(secretFile);
    if (!secret) return base::Fail(secret.error());
    opts.Ice.TurnSecret = std::move(*secret);
  } else if (secretFlagSet) {
    opts.Ice.TurnSecret = std::move(secretFlag);
  } else if (!opts.Ice.TurnURLs.empty()) {
    opts.Ice.TurnSecret = envTurnSecret;
  }
  if (!opts.Ice.TurnURLs.empty() && opts.Ice.TurnSecret.empty()) {
    return base::Fail(
        "-turn needs a shared secret: -turn-secret, -turn-secret-file or BRENVO_TURN_SECRET");
  }
  if (opts.Ice.RelayOnly && opts.Ice.TurnURLs.empty()) {
    return base::Fail("-relay-only needs at least one -turn URL");
  }
  return opts;
}

}  // namespace signal_server
