/*
 * Turns the command line, plus two secrets the caller read from the environment, into a checked
 * Options value. makeFlags ties each flag to a field of Options or SecretFlags; while Parse runs,
 * those bindings check one value at a time. ParseOptions then applies the rules that join several
 * flags, once all are read, so the order of flags on the command line does not matter to them.
 * Usage builds the same flag set over fresh Options, which keeps the help and the parser in step.
 * Failures come back as error values, and the first one ends the parse.
 */
#include "server/options.h"

#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>

#include <boost/asio/ip/address.hpp>

#include "base/flags.h"
#include "server/web_site.h"

namespace signal_server {
namespace {

// Upper bound for flags with no tighter limit, so that an accepted number still fits an int.
constexpr int64_t maxInt = std::numeric_limits<int>::max();

// Splits at the last colon, so "[::1]:8080" gives host "[::1]" and port "8080". A bare "::1:8080"
// leaves host "::1", which still holds a colon and is refused, since address and port cannot be
// told apart reliably. opts is written only after both parts have passed.
base::Status parseListen(std::string_view text, Options& opts) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return base::Fail("want HOST:PORT");
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  // The size test has to come first: for ":8080" the host is empty, and front() and back() are
  // undefined on an empty view.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return base::Fail("write an IPv6 address in brackets");
  }
  std::string hostText(host);
  // An empty host means every IPv4 interface. "localhost" is translated by hand because
  // make_address only reads literal addresses and does no name lookup.
  if (hostText.empty()) hostText = "0.0.0.0";
  if (hostText == "localhost") hostText = "127.0.0.1";
  boost::system::error_code ec;
  boost::asio::ip::make_address(hostText, ec);
  if (ec) return base::Fail("host is not an IP address");
  // The range makes the cast to uint16_t below lossless. 0 is let through, leaving the kernel to
  // pick the port.
  auto p = base::ParseFlagInt(port, {.Min = 0, .Max = 65535});
  if (!p) return base::Fail("bad port");
  opts.ListenHost = hostText;
  opts.ListenPort = static_cast<uint16_t>(*p);
  return {};
}

// Takes the whole file as the secret except for line ends at its tail, which editors and echo add:
// "abc\r\n" becomes "abc". Spaces and inner line breaks stay part of the secret. A file holding
// nothing but line ends counts as empty and is refused.
base::Result<std::string> readSecretFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::Errorf("cannot read -turn-secret-file {}", path));
  std::ostringstream ss;
  // For an empty file this sets the fail bit on ss, but str() still returns an empty string, so
  // that case ends in the "is empty" error below.
  ss << in.rdbuf();
  std::string secret = ss.str();
  while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r'))
    secret.pop_back();
  if (secret.empty()) return base::Fail(base::Errorf("-turn-secret-file {} is empty", path));
  return secret;
}

// Compares the prefix case-sensitively and wants at least one character after it: "stun:" alone
// fails, "stun:h" passes. The rest of the URL is not looked at.
bool hasScheme(std::string_view url, std::initializer_list<std::string_view> schemes) {
  for (std::string_view s : schemes) {
    if (url.starts_with(s) && url.size() > s.size()) return true;
  }
  return false;
}

// A Func option holding a whole number of seconds within range.
std::function<base::Status(std::string_view)> seconds(std::chrono::seconds* target,
                                                      base::IntRange range) {
  // Keeps the bare pointer, so the target must outlive the returned function. A value that fails
  // to parse leaves the target unchanged.
  return [target, range](std::string_view v) -> base::Status {
    auto n = base::ParseFlagInt(v, range);
    if (!n) return base::Fail(n.error());
    *target = std::chrono::seconds(*n);
    return {};
  };
}

// What the command line gives besides Options, settled once all of it is read.
struct SecretFlags {
  // Optional, so that a flag that was given can be told from one that was not; the check for both
  // being present depends on it.
  std::optional<std::string> Secret;
  std::optional<std::string> File;
};

// The options of brenvo-signal, writing into opts and secrets. Registering
// order is the order of the usage.
base::FlagSet makeFlags(Options& opts, SecretFlags& secrets) {
  // The callbacks hold references to opts and secrets, so both must stay alive while the returned
  // set is in use. The default texts are taken from opts right here, so opts should still hold its
  // defaults when this is called.
  base::FlagSet f("brenvo-signal");
  f.Func(
      "listen", "address to listen on (port 0 picks a free one)",
      [&opts](std::string_view v) { return parseListen(v, opts); },
      fmt::format("{}:{}", opts.ListenHost, opts.ListenPort));
  f.SetValueName("listen", "HOST:PORT");
  f.Func(
      "path", "WebSocket path",
      [&opts](std::string_view v) -> base::Status {
        if (!v.starts_with('/')) return base::Fail("must start with /");
        opts.Path = v;
        return {};
      },
      opts.Path);
  f.SetValueName("path", "PATH");
  f.String("tls-cert", &opts.TLSCert, "certificate chain (PEM); serves wss:// with --tls-key");
  f.SetValueName("tls-cert", "FILE");
  f.String("tls-key", &opts.TLSKey, "private key (PEM) for --tls-cert");
  f.SetValueName("tls-key", "FILE");
  f.Func("stun", "STUN server URL handed to clients (repeatable)",
         [&opts](std::string_view v) -> base::Status {
           if (!hasScheme(v, {"stun:", "stuns:"})) return base::Fail("want a stun: or stuns: URL");
           // Appends, so repeated flags add up in the order given.
           opts.Ice.StunURLs.emplace_back(v);
           return {};
         });
  f.SetValueName("stun", "URL");
  f.Func("turn", "TURN server URL handed to clients (repeatable)",
         [&opts](std::string_view v) -> base::Status {
           if (!hasScheme(v, {"turn:", "turns:"})) return base::Fail("want a turn: or turns: URL");
           opts.Ice.TurnURLs.emplace_back(v);
           return {};
         });
  f.SetValueName("turn", "URL");
  f.Func("turn-secret",
         "TURN shared secret (coturn use-auth-secret); visible in ps, prefer --turn-secret-file "
         "or BRENVO_TURN_SECRET",
         [&secrets](std::string_view v) -> base::Status {
           // Only the empty value is refused, so no secret reaches a message.
           if (v.empty()) return base::Fail("empty secret");
           // Parked here instead of in opts because whether it is acceptable depends on -turn and
           // -turn-secret-file, which may come later on the command line.
           secrets.Secret = std::string(v);
           return {};
         });
  f.SetValueName("turn-secret", "SECRET");
  f.Func("turn-secret-file", "file holding the TURN shared secret",
         [&secrets](std::string_view v) -> base::Status {
           secrets.File = std::string(v);
           return {};
         });
  f.SetValueName("turn-secret-file", "FILE");
  // Accepts one minute up to 30 * 24 * 3600 = 2592000 seconds, which is 30 days.
  f.Func("turn-ttl", "lifetime of issued TURN credentials",
         seconds(&opts.Ice.TurnTTL, {.Min = 60, .Max = 30LL * 24 * 3600}),
         std::to_string(opts.Ice.TurnTTL.count()));
  f.SetValueName("turn-ttl", "SECONDS");
  f.Bool("relay-only", &opts.Ice.RelayOnly, "tell clients to use relayed candidates only");
  f.Func(
      "max-message", "largest accepted message; larger closes the connection",
      [&opts](std::string_view v) -> base::Status {
        // From 1 KiB to 16 MiB (16777216 bytes); the positive minimum also keeps the cast to
        // size_t from wrapping.
        auto n = base::ParseFlagInt(v, {.Min = 1024, .Max = 16 * 1024 * 1024});
        if (!n) return base::Fail(n.error());
        opts.Limit.MaxMessage = static_cast<size_t>(*n);
        return {};
      },
      std::to_string(opts.Limit.MaxMessage));
  f.SetValueName("max-message", "BYTES");
  f.Int("max-rate", &opts.Limit.MaxRate,
        "messages per second per connection, bursts of twice that (0: no limit)",
        {.Min = 0, .Max = 1000000});
  f.SetValueName("max-rate", "N");
  f.Func("max-throttled", "close a connection held back by --max-rate without a break this long",
         seconds(&opts.Limit.MaxThrottled, {.Min = 1, .Max = 3600}),
         std::to_string(opts.Limit.MaxThrottled.count()));
  f.SetValueName("max-throttled", "SECONDS");
  f.Int("max-per-address", &opts.Limit.MaxPerAddress,
        "connections per source address, IPv6 per /56 (0: no limit)", {.Min = 0, .Max = maxInt});
  f.SetValueName("max-per-address", "N");
  // Starts at 1, since 0 does not mean "no limit" here as it does for the per-address limit. main
  // may lower the value afterwards: an open-file limit of 1024 less 64 spare descriptors leaves
  // 960.
  f.Int("max-connections", &opts.Limit.MaxConnections, "connections in all",
        {.Min = 1, .Max = maxInt});
  f.SetValueName("max-connections", "N");
  f.Func("first-message-timeout", "time for a new connection to register or connect",
         seconds(&opts.Limit.FirstMessageTimeout, {.Min = 1, .Max = 3600}),
         std::to_string(opts.Limit.FirstMessageTimeout.count()));
  f.SetValueName("first-message-timeout", "SECONDS");
  f.Func(
      "idle-timeout",
      "ping a silent connection after half of this, close it after all of it (0: never)",
      [&opts](std::string_view v) -> base::Status {
        auto n = base::ParseFlagInt(v, {.Min = 0, .Max = 24 * 3600});
        if (!n) return base::Fail(n.error());
        // Half of 1 is 0 in whole seconds, leaving no silent time before the ping. With 2, the
        // ping is due after 1 second and the close after 2.
        if (*n == 1) return base::Fail("want 0 or at least 2");
        opts.Limit.IdleTimeout = std::chrono::seconds(*n);
        return {};
      },
      std::to_string(opts.Limit.IdleTimeout.count()));
  f.SetValueName("idle-timeout", "SECONDS");
  f.Func("write-timeout", "close a connection whose write does not finish within this",
         seconds(&opts.Limit.WriteTimeout, {.Min = 1, .Max = 3600}),
         std::to_string(opts.Limit.WriteTimeout.count()));
  f.SetValueName("write-timeout", "SECONDS");
  f.Int("max-failed-connects", &opts.Limit.MaxFailedConnects,
        "failed connect attempts per source address per minute (0: no limit)",
        {.Min = 0, .Max = maxInt});
  f.SetValueName("max-failed-connects", "N");
  f.Int("max-failed-per-number", &opts.Limit.MaxFailedPerNumber,
        "failed passwords per number per minute before connects to it are refused for a "
        "minute (0: no limit)",
        {.Min = 0, .Max = maxInt});
  f.SetValueName("max-failed-per-number", "N");
  f.Int("max-connects-per-number", &opts.Limit.MaxConnectsPerNumber,
        "connect requests passed to one number's agent per 10 seconds (0: no limit)",
        {.Min = 0, .Max = maxInt});
  f.SetValueName("max-connects-per-number", "N");
  f.Func("bindings",
         "file keeping which registration key owns which number, kept 90 days after last use "
         "(default $STATE_DIRECTORY/bindings.json, else "
         "~/.local/state/brenvo-signal/bindings.json; empty: memory only)",
         [&opts](std::string_view v) -> base::Status {
           // An explicit empty value still sets the field. main fills in DefaultBindingsFile only
           // when the field is unset, so empty keeps its meaning of memory only.
           opts.BindingsFile = std::string(v);
           return {};
         });
  f.SetValueName("bindings", "FILE");
  f.Func("redis",
         "share registrations with the other nodes through Redis at this URL, "
         "redis://[:PASSWORD@]HOST[:PORT][/DB] (a password here shows in ps: prefer "
         "BRENVO_REDIS_PASSWORD); key bindings then live in Redis, not in -bindings",
         [&opts](std::string_view v) -> base::Status {
           auto url = redis::ParseURL(v);
           if (!url) return base::Fail(url.error());
           opts.Redis = std::move(*url);
           return {};
         });
  f.SetValueName("redis", "URL");
  f.Func("node-id", "this node's name among the nodes sharing Redis (default: random)",
         [&opts](std::string_view v) -> base::Status {
           // An empty name is refused because ParseOptions reads an empty NodeID as the flag not
           // being given.
           if (v.empty() || v.size() > 64 ||
               v.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                   "0123456789-_.") != std::string_view::npos)
             return base::Fail("-node-id takes 1 to 64 letters, digits, '-', '_' or '.'");
           opts.NodeID = std::string(v);
           return {};
         });
  f.SetValueName("node-id", "NAME");
  f.Bool("proxy-protocol", &opts.ProxyProtocol,
         "every connection starts with a PROXY protocol header (haproxy send-proxy-v2) naming "
         "the client; needs --trusted-proxy");
  f.Func("trusted-proxy", "address range allowed to send the PROXY header (repeatable)",
         [&opts](std::string_view v) -> base::Status {
           auto cidr = ParseCidr(v);
           if (!cidr) return base::Fail(cidr.error());
           opts.TrustedProxies.push_back(*cidr);
           return {};
         });
  f.SetValueName("trusted-proxy", "CIDR");
  f.Bool("web", &opts.ServeWeb,
         "serve the technician's web page at / (-web=false: only the WebSocket)");
  f.Func("allow-origin",
         "a web origin besides the service's own whose pages may use the WebSocket (repeatable)",
         [&opts](std::string_view v) -> base::Status {
           if (v.ends_with('/')) v.remove_suffix(1);
           auto o = web::NormalizeOrigin(v);
           if (!o) {
             return base::Fail(
                 base::Errorf("-allow-origin takes an origin such as https://help.example.com: {}",
                              o.error().Message()));
           }
           opts.AllowedOrigins.push_back(*o);
           return {};
         });
  f.SetValueName("allow-origin", "ORIGIN");
  f.Int("threads", &opts.Threads, "network threads", {.Min = 1, .Max = 64});
  f.SetValueName("threads", "N");
  return f;
}

}  // namespace

std::string DefaultBindingsFile(std::string_view stateDirectory, std::string_view xdgStateHome,
                                std::string_view home) {
  // STATE_DIRECTORY may be a colon-separated list under systemd, and the first entry is used:
  // "/a:/b" gives "/a/bindings.json". Without a colon, find returns npos and substr keeps the
  // whole text.
  std::string_view first = stateDirectory.substr(0, stateDirectory.find(':'));
  if (!first.empty()) return std::string(first) + "/bindings.json";
  if (!xdgStateHome.empty()) return std::string(xdgStateHome) + "/brenvo-signal/bindings.json";
  if (!home.empty()) return std::string(home) + "/.local/state/brenvo-signal/bindings.json";
  // With no directory known the result is empty, the same value that -bindings documents as memory
  // only.
  return "";
}

// Fresh Options make the help show the built-in defaults, whatever the command line said. The
// -help entry is added by hand because makeFlags does not register it.
std::string Usage() {
  Options opts;
  SecretFlags secrets;
  return "Usage: brenvo-signal [options]\n" + makeFlags(opts, secrets).Entries() +
         "  -help\n    \tprint this text\n";
}

base::Result<Options> ParseOptions(const std::vector<std::string>& args,
                                   std::string_view envTurnSecret,
                                   std::string_view envRedisPassword) {
  Options opts;
  SecretFlags secrets;
  base::FlagSet flags = makeFlags(opts, secrets);
  if (auto st = flags.Parse(args); !st) {
    // Translated into this namespace's own ErrHelp, which main matches to print the usage on
    // standard output and exit with 0 instead of 2.
    if (base::Is(st.error(), base::ErrHelp)) return base::Fail(base::Error(ErrHelp));
    return base::Fail(st.error());
  }
  if (!flags.Rest().empty())
    return base::Fail(base::Errorf("unexpected argument \"{}\"", flags.Rest().front()));

  // True when exactly one of the two is given; both or neither pass.
  if (opts.TLSCert.empty() != opts.TLSKey.empty()) {
    return base::Fail("-tls-cert and -tls-key go together");
  }
  if (secrets.Secret && secrets.File) {
    return base::Fail("give either -turn-secret or -turn-secret-file, not both");
  }
  // Looks only at the flags. A secret in the environment without any -turn URL is no error and
  // goes unused.
  if ((secrets.Secret || secrets.File) && opts.Ice.TurnURLs.empty()) {
    return base::Fail("a TURN secret needs at least one -turn URL");
  }
  if (secrets.File) {
    auto secret = readSecretFile(*secrets.File);
    if (!secret) return base::Fail(secret.error());
    opts.Ice.TurnSecret = std::move(*secret);
  } else if (secrets.Secret) {
    opts.Ice.TurnSecret = std::move(*secrets.Secret);
  } else if (!opts.Ice.TurnURLs.empty()) {
    // The environment comes last, after the file and the flag, and may itself be empty; the next
    // check catches that.
    opts.Ice.TurnSecret = envTurnSecret;
  }
  if (!opts.Ice.TurnURLs.empty() && opts.Ice.TurnSecret.empty()) {
    return base::Fail(
        "-turn needs a shared secret: -turn-secret, -turn-secret-file or BRENVO_TURN_SECRET");
  }
  // A password in the URL wins; the environment only fills a gap, and is ignored without -redis.
  if (opts.Redis && opts.Redis->Password.empty()) opts.Redis->Password = envRedisPassword;
  if (!opts.NodeID.empty() && !opts.Redis) return base::Fail("-node-id needs -redis");
  if (opts.Ice.RelayOnly && opts.Ice.TurnURLs.empty()) {
    return base::Fail("-relay-only needs at least one -turn URL");
  }
  // With the check after it, this admits both flags or neither.
  if (opts.ProxyProtocol && opts.TrustedProxies.empty()) {
    return base::Fail("-proxy-protocol needs at least one -trusted-proxy CIDR");
  }
  if (!opts.ProxyProtocol && !opts.TrustedProxies.empty()) {
    return base::Fail("-trusted-proxy needs -proxy-protocol");
  }
  return opts;
}

}  // namespace signal_server
