#include "capture/cursor.h"

#include <algorithm>
#include <cstddef>

namespace capture {

namespace {

// round(v / 255) for v in 0..255*255, without a division.
inline uint32_t div255(uint32_t v) {
  v += 128;
  return (v + (v >> 8)) >> 8;
}

}  // namespace

bool BlendCursor(std::span<uint8_t> pix, int w, int h, const CursorImage& cursor) {
  if (cursor.W <= 0 || cursor.H <= 0 ||
      cursor.ARGB.size() < static_cast<size_t>(cursor.W) * static_cast<size_t>(cursor.H)) {
    return false;
  }
  if (std::none_of(cursor.ARGB.begin(), cursor.ARGB.begin() + cursor.W * cursor.H,
                   [](uint32_t p) { return (p >> 24) != 0; })) {
    return false;
  }
  if (w <= 0 || h <= 0 || pix.size() < 4 * static_cast<size_t>(w) * static_cast<size_t>(h))
    return true;

  // Corner of the image in the frame, and the part of it inside the frame.
  // 64-bit so that absurd positions cannot overflow.
  const int64_t left = int64_t{cursor.X} - cursor.HotX;
  const int64_t top = int64_t{cursor.Y} - cursor.HotY;
  const int64_t x0 = std::max<int64_t>(left, 0), x1 = std::min<int64_t>(left + cursor.W, w);
  const int64_t y0 = std::max<int64_t>(top, 0), y1 = std::min<int64_t>(top + cursor.H, h);

  for (int64_t y = y0; y < y1; ++y) {
    const uint32_t* src = cursor.ARGB.data() + (y - top) * cursor.W + (x0 - left);
    uint8_t* dst = pix.data() + 4 * (y * w + x0);
    for (int64_t x = x0; x < x1; ++x, ++src, dst += 4) {
      const uint32_t p = *src;
      const uint32_t a = p >> 24;
      if (a == 0) continue;
      const uint32_t keep = 255 - a;
      const uint32_t b = (p & 0xFF) + div255(dst[0] * keep);
      const uint32_t g = ((p >> 8) & 0xFF) + div255(dst[1] * keep);
      const uint32_t r = ((p >> 16) & 0xFF) + div255(dst[2] * keep);
      // Colour above alpha (not premultiplied after all) must not wrap.
      dst[0] = static_cast<uint8_t>(std::min(b, 255u));
      dst[1] = static_cast<uint8_t>(std::min(g, 255u));
      dst[2] = static_cast<uint8_t>(std::min(r, 255u));
    }
  }
  return true;
}

}  // namespace capture
