#include "encode/hash.h"

#include <cstring>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

namespace encode {
namespace {

// Expected values computed independently (a byte-wise FNV-1a checked against
// the published vectors "" -> cbf29ce484222325, "a" -> af63dc4c8601ec8c,
// "foobar" -> 85944171f73967e8, plus the 8-byte word rule).
TEST(HashRect, KnownVectors) {
  // One pixel wide: every row has 4 bytes, so the whole hash runs byte by
  // byte and equals plain FNV-1a of the concatenated rows.
  std::vector<uint8_t> narrow = {'f', 'o', 'o', 'b', 'a', 'r', 0, 1};
  EXPECT_EQ(HashRect(narrow, 4, 0, 0, 1, 2), 0x74c8e8eb4f245ddbULL);
  EXPECT_EQ(HashRect(narrow, 4, 0, 0, 1, 0), HashOffsetBasis);

  // Three pixels wide: 12-byte rows, one little-endian word then 4 bytes.
  std::vector<uint8_t> wide(24);
  std::iota(wide.begin(), wide.end(), uint8_t{0});
  EXPECT_EQ(HashRect(wide, 12, 0, 0, 3, 2), 0xbf7720f0aef0eda9ULL);
}

TEST(HashRect, ReadsOnlyTheRectangle) {
  // The same 3x2 pixels placed at (2, 1) inside a larger, differently
  // filled frame hash the same as on their own.
  std::vector<uint8_t> inner(24);
  std::iota(inner.begin(), inner.end(), uint8_t{0});
  const int w = 7, h = 4;
  std::vector<uint8_t> frame(4 * w * h, 0xAB);
  for (int row = 0; row < 2; ++row)
    std::memcpy(&frame[(row + 1) * 4 * w + 2 * 4], &inner[row * 12], 12);
  EXPECT_EQ(HashRect(frame, 4 * w, 2, 1, 3, 2), 0xbf7720f0aef0eda9ULL);

  // Every byte of a pixel counts, the unused fourth one too.
  const uint64_t before = HashRect(frame, 4 * w, 2, 1, 3, 2);
  frame[(2 * 4 * w) + 4 * 4 + 3] ^= 1;
  EXPECT_NE(HashRect(frame, 4 * w, 2, 1, 3, 2), before);
}

// The four-at-once form gives exactly HashRect's values, for widths with and
// without a byte tail and for rectangles anywhere in the frame.
TEST(HashRect, FourAtOnceMatchesOneByOne) {
  const int w = 200, h = 90;
  std::vector<uint8_t> frame(4 * w * h);
  uint32_t seed = 1;
  for (uint8_t& b : frame)
    b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);
  const std::array<int, 4> xs = {0, 64, 3, 136}, ys = {0, 0, 17, 26};  // 64 px still fit
  for (int size : {64, 7, 1}) {
    SCOPED_TRACE(size);
    const std::array<uint64_t, 4> got = HashRects4(frame, 4 * w, xs, ys, size, size);
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(got[i], HashRect(frame, 4 * w, xs[i], ys[i], size, size)) << i;
  }
}

// So does the eight-at-once form.
TEST(HashRect, EightAtOnceMatchesOneByOne) {
  const int w = 300, h = 90;
  std::vector<uint8_t> frame(4 * w * h);
  uint32_t seed = 7;
  for (uint8_t& b : frame)
    b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);
  const std::array<int, 8> xs = {0, 64, 3, 136, 200, 236, 1, 99};
  const std::array<int, 8> ys = {0, 0, 17, 26, 5, 26, 25, 13};  // 64 px still fit
  for (int size : {64, 7, 1}) {
    SCOPED_TRACE(size);
    const std::array<uint64_t, 8> got = HashRects8(frame, 4 * w, xs, ys, size, size);
    for (int i = 0; i < 8; ++i)
      EXPECT_EQ(got[i], HashRect(frame, 4 * w, xs[i], ys[i], size, size)) << i;
  }
}

}  // namespace
}  // namespace encode
