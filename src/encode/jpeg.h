// Baseline JPEG encoding of small BGRX images, one encoder per thread.
//
// The encoder keeps its libjpeg compressors (colour, grey) for its whole
// life: the quantisation tables are rebuilt only when the quality changes
// and the output goes into a buffer reused from image to image. The output
// carries no JFIF block (nothing in it is needed to decode).
//
// Images of one size and kind given together are compressed in one run,
// stacked, with a restart marker after each: every restart interval then
// holds exactly one image's scan, starting from the same state a scan
// starts from, so each comes out as its own JPEG behind a copy of the
// headers, without paying libjpeg's per-image setup again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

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

// BGRX pixels, rows Stride bytes apart, borrowed.
struct Picture {
  const uint8_t* Src = nullptr;
  size_t Stride = 0;
  int W = 0, H = 0;
};

class JpegEncoder {
 public:
  JpegEncoder();
  ~JpegEncoder();
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;

  // Encodes w x h BGRX pixels starting at src, rows stride bytes apart, at
  // quality 1-100. Images whose pixels are all grey come out with one
  // component, others as YCbCr 4:2:0. Images of one colour get Huffman
  // tables made for them, and the last few are kept and handed out again.
  // The result stays valid until the next call.
  base::Result<std::span<const uint8_t>> Encode(const uint8_t* src, size_t stride, int w, int h,
                                                int quality);

  // Encodes pics[i] as Encode would and appends its JPEG to outs[i] (after
  // what it holds already, such as room for framing). outs is at least as
  // long as pics. On error some outs may be filled, none is half-written.
  base::Status EncodeAll(std::span<const Picture> pics, int quality,
                         std::span<std::vector<uint8_t>> outs);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace encode
