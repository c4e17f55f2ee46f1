#include "encode/hash.h"

#include <bit>
#include <cstring>

namespace encode {

namespace {

inline uint64_t loadLE64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

}  // namespace

uint64_t HashRect(std::span<const uint8_t> pix, size_t stride, int x0, int y0, int w, int h) {
  uint64_t hash = HashOffsetBasis;
  const size_t rowBytes = 4 * static_cast<size_t>(w);
  for (int y = y0; y < y0 + h; ++y) {
    const uint8_t* p = pix.data() + stride * static_cast<size_t>(y) + 4 * static_cast<size_t>(x0);
    size_t left = rowBytes;
    for (; left >= 8; left -= 8, p += 8)
      hash = (hash ^ loadLE64(p)) * HashPrime;
    for (; left > 0; --left, ++p)
      hash = (hash ^ *p) * HashPrime;
  }
  return hash;
}

}  // namespace encode
