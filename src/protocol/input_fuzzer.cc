// Messages of the "input" and "clip" channels as the sharing side reads them.
// What decodes must encode and decode back to the same message.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/testing/fuzz_check.h"
#include "protocol/input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto ev = protocol::DecodeInputEvent(text)) {
    auto back = protocol::DecodeInputEvent(protocol::EncodeInputEvent(*ev));
    FUZZ_CHECK(back && *back == *ev);
  }
  if (auto clip = protocol::DecodeClipMsg(text)) {
    auto back = protocol::DecodeClipMsg(protocol::EncodeClipMsg(*clip));
    FUZZ_CHECK(back && *back == *clip);
  }
  return 0;
}
