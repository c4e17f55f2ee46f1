// Drawing a pointer image into a captured frame.
#pragma once

#include <cstdint>
#include <span>

namespace capture {

// A pointer image as the X server hands it out: W x H pixels, each a 32-bit
// 0xAARRGGBB word with premultiplied alpha.
struct CursorImage {
  int X = 0, Y = 0;        // pointer position in the frame
  int HotX = 0, HotY = 0;  // hot spot inside the image
  int W = 0, H = 0;
  std::span<const uint32_t> ARGB;  // W * H words, row by row
};

// Alpha-blends the image into the BGRX frame (w x h, packed rows) with its
// hot spot on the pointer position, clipped to the frame. The fourth byte of
// each frame pixel is left alone. Returns false when the image has no
// visible pixel at all (a hidden pointer), true otherwise, whether or not
// any of it fell inside the frame.
bool BlendCursor(std::span<uint8_t> pix, int w, int h, const CursorImage& cursor);

}  // namespace capture
