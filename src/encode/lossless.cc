#include "encode/lossless.h"

namespace encode {

// Placeholder until the encoder lands: every picture goes to JPEG.
struct LosslessEncoder::Impl {};

LosslessEncoder::LosslessEncoder() : impl_(std::make_unique<Impl>()) {}
LosslessEncoder::~LosslessEncoder() = default;

base::Result<TileKind> LosslessEncoder::Encode(const Picture&, std::vector<uint8_t>&, int) {
  return TileKind::Jpeg;
}

}  // namespace encode
