// Baseline JPEG encoding of small BGRX images, one encoder per thread.
//
// The encoder keeps a libjpeg compressor set up for colour and one for grey
// for its whole life, so an image costs only the compression itself: the
// quantisation tables are rebuilt only when the quality changes and the
// output goes into a buffer that is reused from image to image. The output
// carries no JFIF block (nothing in it is needed to decode).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"

namespace encode {

// What one scan of an image's pixels found (the fourth byte is ignored).
struct PixelKind {
  // Every pixel has B == G == R.
  bool Grey = false;
  // Every pixel has the colour of the first one.
  bool Solid = false;
  // The first pixel as 0xRRGGBB.
  uint32_t First = 0;
};
PixelKind ScanPixels(const uint8_t* src, size_t stride, int w, int h);

class JpegEncoder {
 public:
  JpegEncoder();
  ~JpegEncoder();
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;

  // Encodes w x h BGRX pixels starting at src, rows stride bytes apart, at
  // quality 1-100. Images whose pixels are all grey come out with one
  // component, others as YCbCr 4:2:0. The result stays valid until the next
  // call.
  base::Result<std::span<const uint8_t>> Encode(const uint8_t* src, size_t stride, int w, int h,
                                                int quality);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace encode
