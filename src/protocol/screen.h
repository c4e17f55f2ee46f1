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
inline constexpr size_t TileHeaderLen = 9;
inline constexpr size_t InitLen = 5;
inline constexpr size_t StatLen = 11;

using Bytes = std::span<const uint8_t>;

// Init: kind, width (16), height (16).
std::array<uint8_t, InitLen> EncodeInit(int64_t width, int64_t height);

// Tile: kind, X, Y, W, H (16 each), then one JPEG image.
std::vector<uint8_t> EncodeTile(int64_t x, int64_t y, int64_t w, int64_t h, Bytes jpeg);
// Writes the 9-byte tile header in place, so an encoder can put the JPEG
// right behind it without a copy.
void PutTileHeader(std::span<uint8_t, TileHeaderLen> out, int64_t x, int64_t y, int64_t w,
                   int64_t h);

// Stat: kind, frame number (32), tile count (16), tile bytes incl. headers (32).
std::array<uint8_t, StatLen> EncodeStat(uint64_t frame, uint64_t tiles, uint64_t bytes);

struct InitMsg {
  uint16_t Width = 0;
  uint16_t Height = 0;
};

struct TileMsg {
  uint16_t X = 0, Y = 0, W = 0, H = 0;
  Bytes JPEG;  // points into the message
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

}  // namespace protocol
