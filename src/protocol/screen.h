// Binary messages of the "video" channel. Byte 0 is the kind; integers are
// unsigned big-endian. Values wider than their field are cut to their low bits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace protocol {

inline constexpr uint8_t MsgInit = 1;
inline constexpr uint8_t MsgTile = 2;
inline constexpr uint8_t MsgStat = 3;
// Extensions, sent only to a viewer that announced them (input.h, InputCaps).
// "lossless": kinds 4 and 5. "copy": kind 6.
inline constexpr uint8_t MsgPalette = 4;
inline constexpr uint8_t MsgFill = 5;
inline constexpr uint8_t MsgCopy = 6;
inline constexpr size_t TileHeaderLen = 9;
inline constexpr size_t InitLen = 5;
inline constexpr size_t StatLen = 11;
inline constexpr size_t FillLen = 12;
inline constexpr size_t CopyLen = 13;

using Bytes = std::span<const uint8_t>;

// Init: kind, width (16), height (16).
std::array<uint8_t, InitLen> EncodeInit(int64_t width, int64_t height);

// Tile: kind, X, Y, W, H (16 each), then one JPEG image.
std::vector<uint8_t> EncodeTile(int64_t x, int64_t y, int64_t w, int64_t h, Bytes jpeg);
// Writes the 9-byte tile header in place, so an encoder can put the JPEG
// right behind it without a copy.
void PutTileHeader(std::span<uint8_t, TileHeaderLen> out, int64_t x, int64_t y, int64_t w,
                   int64_t h);
// The same header for any of the tile-shaped kinds (MsgTile, MsgPalette,
// MsgFill): kind, X, Y, W, H.
void PutTileHeader(std::span<uint8_t, TileHeaderLen> out, uint8_t kind, int64_t x, int64_t y,
                   int64_t w, int64_t h);

// Palette tile (lossless): the tile header with kind MsgPalette, then
//   1 byte      n - 1, the palette size n being 1..256
//   3n bytes    the palette, R G B per entry
//   the rest    a zlib stream (RFC 1950) that inflates to exactly H rows of
//               PaletteRowBytes(W, n) bytes: one index per pixel, left to
//               right, PaletteBits(n) bits each, most significant bits first,
//               each row padded with zero bits to a whole byte.
// A reader drops the tile when the stream does not inflate to exactly that
// many bytes or an index is n or more.
inline constexpr int PaletteBits(int n) {
  return n <= 2 ? 1 : n <= 4 ? 2 : n <= 16 ? 4 : 8;
}
inline constexpr size_t PaletteRowBytes(int w, int n) {
  return (static_cast<size_t>(w) * static_cast<size_t>(PaletteBits(n)) + 7) / 8;
}

// Fill: the tile header with kind MsgFill, then R, G, B: the whole tile in
// one colour.
std::array<uint8_t, FillLen> EncodeFill(int64_t x, int64_t y, int64_t w, int64_t h, uint8_t r,
                                        uint8_t g, uint8_t b);

// Copy: kind, source X, Y, W, H, destination X, Y (16 each). The viewer
// copies the rectangle of its picture as it stands (overlap allowed, as
// memmove), clipped to the picture. A frame's copies come before its tiles
// and are applied in order.
std::array<uint8_t, CopyLen> EncodeCopy(int64_t srcX, int64_t srcY, int64_t w, int64_t h,
                                        int64_t dstX, int64_t dstY);

// Stat: kind, frame number (32), tile count (16), tile bytes incl. headers (32).
// With extensions the count and the total take in every message of the frame
// but init and stat: tiles of kinds 2, 4 and 5 and copies alike.
std::array<uint8_t, StatLen> EncodeStat(uint64_t frame, uint64_t tiles, uint64_t bytes);

struct InitMsg {
  uint16_t Width = 0;
  uint16_t Height = 0;
};

struct TileMsg {
  uint16_t X = 0, Y = 0, W = 0, H = 0;
  Bytes JPEG;  // points into the message
};

// A palette tile: Body is everything after the header (palette size,
// palette, zlib stream), pointing into the message.
struct PaletteMsg {
  uint16_t X = 0, Y = 0, W = 0, H = 0;
  Bytes Body;
};

struct FillMsg {
  uint16_t X = 0, Y = 0, W = 0, H = 0;
  uint8_t R = 0, G = 0, B = 0;
};

struct CopyMsg {
  uint16_t SrcX = 0, SrcY = 0, W = 0, H = 0, DstX = 0, DstY = 0;
};

struct StatMsg {
  uint32_t Frame = 0;
  uint16_t Tiles = 0;
  uint32_t Bytes = 0;
};

// The kind byte, or 0 for an empty message.
inline uint8_t MessageKind(Bytes msg) {
  return msg.empty() ? 0 : msg[0];
}

// Readers fail on a wrong kind or a message shorter than its header; bytes
// past the header are allowed (a reader ignores them) except for tiles, where
// they are the image.
base::Result<InitMsg> DecodeInit(Bytes msg);
base::Result<TileMsg> DecodeTile(Bytes msg);
base::Result<StatMsg> DecodeStat(Bytes msg);
base::Result<PaletteMsg> DecodePalette(Bytes msg);
base::Result<FillMsg> DecodeFill(Bytes msg);
base::Result<CopyMsg> DecodeCopy(Bytes msg);

}  // namespace protocol
