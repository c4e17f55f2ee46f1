// The texts the dialler takes from its settings and environment: the
// service's URL, HTTP(S)_PROXY and NO_PROXY. Input: up to four lines, the
// URL, the proxy, the exception list and a host to dial.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/testing/fuzz_check.h"
#include "signalling/websocket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines;
  while (lines.size() < 3) {
    auto nl = text.find('\n');
    if (nl == std::string_view::npos) break;
    lines.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  lines.push_back(text);
  lines.resize(4);

  bool tls = false;
  uint16_t port = 80;
  std::string host(lines[3]);
  if (auto u = signalling::ParseServerURL(lines[0])) {
    FUZZ_CHECK(u->Scheme == "ws" || u->Scheme == "wss");
    FUZZ_CHECK(!u->UserInfo);
    FUZZ_CHECK(!u->Target.empty() && u->Target[0] == '/');
    tls = u->Scheme == "wss";
    port = u->Port;
    if (host.empty()) host = u->Host;
  }
  if (auto p = signalling::ParseProxyURL(lines[1])) {
    FUZZ_CHECK(p->Scheme == "http");
    if (p->UserInfo) (void)base::PercentDecode(*p->UserInfo);
  }
  const signalling::ProxySettings proxies{.HTTPProxy = std::string(lines[1]),
                                          .HTTPSProxy = std::string(lines[1]),
                                          .NoProxy = std::string(lines[2])};
  const std::string chosen = proxies.ProxyFor(tls, host, port);
  FUZZ_CHECK(chosen.empty() || chosen == lines[1]);
  return 0;
}
