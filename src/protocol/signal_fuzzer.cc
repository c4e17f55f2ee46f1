// Signalling messages as the service and both ends read them: the record,
// its candidate and its ICE settings. What decodes must encode and decode
// back to the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/testing/fuzz_check.h"
#include "protocol/json.h"
#include "protocol/signal.h"

namespace {

// "ice" travels as received, spacing and all: compare it as JSON.
protocol::Signal normalised(protocol::Signal sig) {
  if (!sig.ICE.empty()) {
    auto v = protocol::ParseJson(sig.ICE);
    FUZZ_CHECK(v.has_value());
    sig.ICE = v->dump();
  }
  return sig;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto sig = protocol::DecodeSignal(text)) {
    auto again = protocol::DecodeSignal(protocol::EncodeSignal(*sig));
    FUZZ_CHECK(again && normalised(*again) == normalised(*sig));
    if (!sig->Candidate.empty()) {
      if (auto cand = protocol::DecodeCandidate(sig->Candidate)) {
        auto back = protocol::DecodeCandidate(protocol::EncodeCandidate(*cand));
        FUZZ_CHECK(back && *back == *cand);
      }
    }
    if (!sig->ICE.empty()) {
      auto strict = protocol::ParseIceSettings(sig->ICE);
      FUZZ_CHECK(protocol::DecodeIceSettings(sig->ICE) ==
                 (strict ? *strict : protocol::IceSettings{}));
    }
  }

  // The same bytes as a bare candidate and as bare settings.
  if (auto cand = protocol::DecodeCandidate(text)) {
    auto back = protocol::DecodeCandidate(protocol::EncodeCandidate(*cand));
    FUZZ_CHECK(back && *back == *cand);
  }
  if (auto ice = protocol::ParseIceSettings(text)) {
    auto back = protocol::ParseIceSettings(protocol::EncodeIceSettings(*ice));
    FUZZ_CHECK(back && *back == *ice);
  }
  return 0;
}
