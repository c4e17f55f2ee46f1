/*
 * Hashes rectangles of 4-byte pixels by xor and multiply, eight bytes at a time, with the state
 * carried from row to row. HashRect does one rectangle; HashRects4 and HashRects8 do several of
 * equal size side by side and return for each the value HashRect would. That equality rests on the
 * same order of words, then leftover bytes, in each row, so a change to one must be made in all
 * three.
 */
#include "encode/hash.h"

#include <bit>
#include <cstring>

namespace encode {

namespace {

// memcpy allows an unaligned p, and the swap on big-endian hosts makes the hash the same on either
// byte order.
inline uint64_t loadLE64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

}  // namespace

// The stride is in bytes, while x0 and w are in pixels. The rectangle must lie inside pix, as
// nothing here checks it. Position does not enter the hash, so equal pixels elsewhere hash alike,
// and a zero w or h yields HashOffsetBasis.
uint64_t HashRect(std::span<const uint8_t> pix, size_t stride, int x0, int y0, int w, int h) {
  uint64_t hash = HashOffsetBasis;
  const size_t rowBytes = 4 * static_cast<size_t>(w);
  for (int y = y0; y < y0 + h; ++y) {
    const uint8_t* p = pix.data() + stride * static_cast<size_t>(y) + 4 * static_cast<size_t>(x0);
    size_t left = rowBytes;
    for (; left >= 8; left -= 8, p += 8)
      hash = (hash ^ loadLE64(p)) * HashPrime;
    // Runs only for odd widths: w = 3 gives 12 bytes, one word and then four single bytes.
    for (; left > 0; --left, ++p)
      hash = (hash ^ *p) * HashPrime;
  }
  return hash;
}

std::array<uint64_t, 4> HashRects4(std::span<const uint8_t> pix, size_t stride,
                                   const std::array<int, 4>& xs, const std::array<int, 4>& ys,
                                   int w, int h) {
  std::array<uint64_t, 4> hash = {HashOffsetBasis, HashOffsetBasis, HashOffsetBasis,
                                  HashOffsetBasis};
  const size_t rowBytes = 4 * static_cast<size_t>(w);
  const size_t words = rowBytes / 8;
  for (int dy = 0; dy < h; ++dy) {
    std::array<const uint8_t*, 4> p;
    for (int i = 0; i < 4; ++i) {
      p[i] = pix.data() + stride * static_cast<size_t>(ys[i] + dy) + 4 * static_cast<size_t>(xs[i]);
    }
    // The four chains do not depend on each other, so the processor can overlap their
    // multiplications, where a single chain must wait for each result.
    uint64_t h0 = hash[0], h1 = hash[1], h2 = hash[2], h3 = hash[3];
    for (size_t k = 0; k < words; ++k) {
      h0 = (h0 ^ loadLE64(p[0] + 8 * k)) * HashPrime;
      h1 = (h1 ^ loadLE64(p[1] + 8 * k)) * HashPrime;
      h2 = (h2 ^ loadLE64(p[2] + 8 * k)) * HashPrime;
      h3 = (h3 ^ loadLE64(p[3] + 8 * k)) * HashPrime;
    }
    hash = {h0, h1, h2, h3};
    for (size_t b = 8 * words; b < rowBytes; ++b) {
      for (int i = 0; i < 4; ++i)
        hash[i] = (hash[i] ^ p[i][b]) * HashPrime;
    }
  }
  return hash;
}

std::array<uint64_t, 8> HashRects8(std::span<const uint8_t> pix, size_t stride,
                                   const std::array<int, 8>& xs, const std::array<int, 8>& ys,
                                   int w, int h) {
  std::array<uint64_t, 8> hash;
  hash.fill(HashOffsetBasis);
  const size_t rowBytes = 4 * static_cast<size_t>(w);
  const size_t words = rowBytes / 8;
  // The prefetch stops four rows before the end to stay within the rectangles: with h = 16, rows 0
  // to 11 ask for rows 4 to 15. It touches every 64th byte, so w = 16 takes one request per
  // rectangle and row.
  for (int dy = 0; dy < h; ++dy) {
    std::array<const uint8_t*, 8> p;
    for (int i = 0; i < 8; ++i)
      p[i] = pix.data() + stride * static_cast<size_t>(ys[i] + dy) + 4 * static_cast<size_t>(xs[i]);
    uint64_t h0 = hash[0], h1 = hash[1], h2 = hash[2], h3 = hash[3];
    uint64_t h4 = hash[4], h5 = hash[5], h6 = hash[6], h7 = hash[7];
    // Eight short runs a frame stride apart are more streams than the
    // hardware prefetcher follows well: ask for the rows a little ahead.
    if (dy + 4 < h)
      for (int i = 0; i < 8; ++i)
        for (size_t b = 0; b < rowBytes; b += 64)
          __builtin_prefetch(p[i] + 4 * stride + b);
    for (size_t k = 0; k < words; ++k) {
      h0 = (h0 ^ loadLE64(p[0] + 8 * k)) * HashPrime;
      h1 = (h1 ^ loadLE64(p[1] + 8 * k)) * HashPrime;
      h2 = (h2 ^ loadLE64(p[2] + 8 * k)) * HashPrime;
      h3 = (h3 ^ loadLE64(p[3] + 8 * k)) * HashPrime;
      h4 = (h4 ^ loadLE64(p[4] + 8 * k)) * HashPrime;
      h5 = (h5 ^ loadLE64(p[5] + 8 * k)) * HashPrime;
      h6 = (h6 ^ loadLE64(p[6] + 8 * k)) * HashPrime;
      h7 = (h7 ^ loadLE64(p[7] + 8 * k)) * HashPrime;
    }
    // Stored back before the leftover bytes, which are folded into the array and not the locals.
    hash = {h0, h1, h2, h3, h4, h5, h6, h7};
    for (size_t b = 8 * words; b < rowBytes; ++b) {
      for (int i = 0; i < 8; ++i)
        hash[i] = (hash[i] ^ p[i][b]) * HashPrime;
    }
  }
  return hash;
}

}  // namespace encode
