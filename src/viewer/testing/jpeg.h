// JPEG tiles for the viewer's tests, made with TurboJPEG.
#pragma once

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>
#include <turbojpeg.h>

namespace viewer::testing {

// Compresses w x h pixels of pixelFormat (TJPF_*, rows packed) with
// subsampling subsamp (TJSAMP_*), quality and TurboJPEG flags; a failure is
// a test failure and gives an empty image.
inline std::vector<uint8_t> CompressJpeg(const uint8_t* pix, int w, int h, int pixelFormat,
                                         int subsamp, int quality, int flags = 0) {
  tjhandle c = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(c, pix, w, 0, h, pixelFormat, &out, &size, subsamp, quality, flags);
  EXPECT_EQ(rc, 0) << tjGetErrorStr2(c);
  std::vector<uint8_t> jpeg;
  if (rc == 0) jpeg.assign(out, out + size);
  tjFree(out);
  tjDestroy(c);
  return jpeg;
}

}  // namespace viewer::testing
