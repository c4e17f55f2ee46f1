// The "files" channel as both ends read it: control records (text) and data
// chunks (binary). A record that decodes must survive encoding; a chunk's
// parts must rebuild the message.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/testing/fuzz_check.h"
#include "protocol/files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto msg = protocol::DecodeFileMsg(text)) {
    auto back = protocol::DecodeFileMsg(protocol::EncodeFileMsg(*msg));
    FUZZ_CHECK(back && *back == *msg);
  }
  if (auto chunk = protocol::DecodeChunk(std::span(data, size))) {
    auto rebuilt = protocol::EncodeChunk(chunk->ID, chunk->Data);
    FUZZ_CHECK(rebuilt.size() == size && std::equal(rebuilt.begin(), rebuilt.end(), data));
  }
  return 0;
}
