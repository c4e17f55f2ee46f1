#include "encode/scroll.h"

namespace encode {

// Placeholder until the finder lands.
std::vector<Copy> FindScrolls(const Image&, const Image&, std::span<const Rect>, int, int) {
  return {};
}

void ApplyCopy(uint8_t*, size_t, int, int, const Copy&) {}

}  // namespace encode
