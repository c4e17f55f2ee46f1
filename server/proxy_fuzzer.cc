// The PROXY header parser on any bytes. A header it accepts fits the limits
// and parses the same alone; any shorter prefix of it asks for more bytes;
// a request for more comes only while the limit leaves room, so a reader
// with a buffer of maxProxyHeader never waits on a full buffer.
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/testing/fuzz_check.h"
#include "server/proxy_header.h"

namespace ss = signal_server;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  ss::ProxyParse p = ss::ParseProxyHeader(bytes);
  switch (p.Status) {
    case ss::ProxyParse::NeedMore:
      FUZZ_CHECK(size < ss::maxProxyHeader);
      break;
    case ss::ProxyParse::Invalid:
      FUZZ_CHECK(!p.Reason.empty());
      break;
    case ss::ProxyParse::Done: {
      const ss::ProxyHeader& h = p.Header;
      FUZZ_CHECK(h.Length > 0 && h.Length <= size);
      FUZZ_CHECK(h.Length <= (h.Version == 1 ? ss::maxProxyV1Line : ss::maxProxyHeader));
      ss::ProxyParse alone = ss::ParseProxyHeader(bytes.first(h.Length));
      FUZZ_CHECK(alone.Status == ss::ProxyParse::Done);
      FUZZ_CHECK(alone.Header.Length == h.Length && alone.Header.Source == h.Source &&
                 alone.Header.Destination == h.Destination);
      FUZZ_CHECK(ss::ParseProxyHeader(bytes.first(h.Length - 1)).Status ==
                 ss::ProxyParse::NeedMore);
      if (h.Family != ss::ProxyFamily::Unspecified) FUZZ_CHECK(!h.Source.ToString().empty());
      break;
    }
  }
  return 0;
}
