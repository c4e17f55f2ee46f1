// Change detection hash of one rectangle of a BGRX frame.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace encode {

inline constexpr uint64_t HashOffsetBasis = 0xcbf29ce484222325ULL;
inline constexpr uint64_t HashPrime = 0x100000001b3ULL;

// 64-bit FNV-1a over the rectangle's rows, top to bottom, without a reset
// between rows. Each row (4 * w bytes from stride * y + 4 * x0) is consumed
// in 8-byte little-endian words while at least 8 bytes remain, then byte by
// byte. All four bytes of every pixel count, the unused fourth one included.
// The caller guarantees the rectangle lies inside pix.
uint64_t HashRect(std::span<const uint8_t> pix, size_t stride, int x0, int y0, int w, int h);

// HashRect of four rectangles of the same size at once, with corners
// (xs[i], ys[i]). One FNV chain waits on its multiply at every word; four
// independent chains keep the multiplier busy, so this runs several times
// faster than four HashRect calls and gives the same values.
std::array<uint64_t, 4> HashRects4(std::span<const uint8_t> pix, size_t stride,
                                   const std::array<int, 4>& xs, const std::array<int, 4>& ys,
                                   int w, int h);

// The same with eight rectangles: more chains in flight again.
std::array<uint64_t, 8> HashRects8(std::span<const uint8_t> pix, size_t stride,
                                   const std::array<int, 8>& xs, const std::array<int, 8>& ys,
                                   int w, int h);

}  // namespace encode
