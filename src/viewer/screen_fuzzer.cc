// The "video" channel as the viewer takes it: screen sizes, JPEG, palette and
// fill tiles, copies and frame ends, decoded for real and drawn into the
// session's picture by its tile drawer, in the order they arrive.
//
// Input: messages, each two bytes of length (big-endian) and the message.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/log.h"
#include "base/testing/fuzz_check.h"
#include "protocol/screen.h"
#include "viewer/session.h"

namespace viewer {

struct videoFuzzAccess {
  static void Feed(Session& s, std::vector<uint8_t> msg) {
    s.video.Post([&s, m = std::move(msg)]() mutable { s.onVideo(std::move(m)); });
  }
  static void Flush(Session& s) { s.video.Flush(); }
};

}  // namespace viewer

namespace {

// Sizes past this cost the fuzzer seconds of clearing memory a run and reach
// no code a smaller picture does not.
constexpr int64_t kMaxFuzzPixels = int64_t{4096} * 4096;

std::vector<std::vector<uint8_t>> Split(const uint8_t* data, size_t size) {
  std::vector<std::vector<uint8_t>> out;
  while (size >= 2) {
    const size_t n = (size_t{data[0]} << 8) | data[1];
    data += 2;
    size -= 2;
    const size_t take = n < size ? n : size;
    out.emplace_back(data, data + take);
    data += take;
    size -= take;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A session logs its phases and every refused size: millions of lines.
  base::SetLogSink([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto msgs = Split(data, size);
  for (const auto& m : msgs) {
    if (m.empty() || m[0] != protocol::MsgInit) continue;
    if (auto init = protocol::DecodeInit(m);
        init && int64_t{init->Width} * init->Height > kMaxFuzzPixels)
      return -1;  // not added to the corpus
  }
  auto session = viewer::Session::New({.ServerURL = "ws://127.0.0.1:9/ws", .SessionID = "1"});
  for (auto& m : msgs)
    viewer::videoFuzzAccess::Feed(*session, std::move(m));
  viewer::videoFuzzAccess::Flush(*session);
  auto [w, h] = session->FrameBuffer().Size();
  FUZZ_CHECK(w >= 0 && h >= 0);
  session->Close();
  return 0;
}
