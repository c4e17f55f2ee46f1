/*
 * Builds and reads the binary screen messages. Encoders write the kind into byte 0 and big-endian
 * fields at fixed offsets behind it; tiles, palette tiles and fills share one header layout.
 * Decoders first pass the message to check, and only then index into it. They test kind and length
 * but not the meaning of the fields, so a rectangle may be empty or lie outside the picture.
 */
#include "protocol/screen.h"

#include "protocol/wire.h"

namespace protocol {
namespace {

// The empty test comes first because the next one reads msg[0]. The kind is tested before the
// length, so a short message of another kind is reported by its kind. Extra bytes pass.
base::Status check(Bytes msg, uint8_t kind, size_t minLen, const char* name) {
  if (msg.empty()) return base::Fail(base::Errorf("{} message: empty", name));
  if (msg[0] != kind) return base::Fail(base::Errorf("{} message: kind {}", name, msg[0]));
  if (msg.size() < minLen) {
    return base::Fail(base::Errorf("{} message: {} bytes, need {}", name, msg.size(), minLen));
  }
  return {};
}

}  // namespace

std::array<uint8_t, InitLen> EncodeInit(int64_t width, int64_t height) {
  // The initializer sets byte 0 and leaves the rest zero.
  std::array<uint8_t, InitLen> out{MsgInit};
  wire::PutU16(&out[1], width);
  wire::PutU16(&out[3], height);
  return out;
}

void PutTileHeader(std::span<uint8_t, TileHeaderLen> out, int64_t x, int64_t y, int64_t w,
                   int64_t h) {
  PutTileHeader(out, MsgTile, x, y, w, h);
}

void PutTileHeader(std::span<uint8_t, TileHeaderLen> out, uint8_t kind, int64_t x, int64_t y,
                   int64_t w, int64_t h) {
  out[0] = kind;
  wire::PutU16(&out[1], x);
  wire::PutU16(&out[3], y);
  wire::PutU16(&out[5], w);
  wire::PutU16(&out[7], h);
}

std::array<uint8_t, FillLen> EncodeFill(int64_t x, int64_t y, int64_t w, int64_t h, uint8_t r,
                                        uint8_t g, uint8_t b) {
  std::array<uint8_t, FillLen> out{};
  // The header fills the first 9 of the 12 bytes, and the colour follows at offsets 9 to 11.
  PutTileHeader(std::span<uint8_t, TileHeaderLen>(out.data(), TileHeaderLen), MsgFill, x, y, w, h);
  out[9] = r;
  out[10] = g;
  out[11] = b;
  return out;
}

std::array<uint8_t, CopyLen> EncodeCopy(int64_t srcX, int64_t srcY, int64_t w, int64_t h,
                                        int64_t dstX, int64_t dstY) {
  std::array<uint8_t, CopyLen> out{MsgCopy};
  wire::PutU16(&out[1], srcX);
  wire::PutU16(&out[3], srcY);
  wire::PutU16(&out[5], w);
  wire::PutU16(&out[7], h);
  wire::PutU16(&out[9], dstX);
  wire::PutU16(&out[11], dstY);
  return out;
}

std::vector<uint8_t> EncodeTile(int64_t x, int64_t y, int64_t w, int64_t h, Bytes jpeg) {
  // Sized for header and image at once, so the image is copied in a single step with no regrowth.
  std::vector<uint8_t> out(TileHeaderLen + jpeg.size());
  PutTileHeader(std::span<uint8_t, TileHeaderLen>(out.data(), TileHeaderLen), x, y, w, h);
  std::copy(jpeg.begin(), jpeg.end(), out.begin() + TileHeaderLen);
  return out;
}

std::array<uint8_t, StatLen> EncodeStat(uint64_t frame, uint64_t tiles, uint64_t bytes) {
  std::array<uint8_t, StatLen> out{MsgStat};
  wire::PutU32(&out[1], frame);
  // Only the low 16 bits of the count are kept: 0x10003 tiles are sent as 3.
  wire::PutU16(&out[5], static_cast<int64_t>(tiles & 0xFFFF));
  wire::PutU32(&out[7], bytes);
  return out;
}

base::Result<InitMsg> DecodeInit(Bytes msg) {
  // Once check has passed, bytes 0 to 4 exist, which covers both reads below.
  if (auto st = check(msg, MsgInit, InitLen, "init"); !st) return base::Fail(st.error());
  return InitMsg{wire::GetU16(&msg[1]), wire::GetU16(&msg[3])};
}

base::Result<TileMsg> DecodeTile(Bytes msg) {
  if (auto st = check(msg, MsgTile, TileHeaderLen, "tile"); !st) return base::Fail(st.error());
  // The image is a view into msg, so the caller must keep those bytes alive while using the
  // result. A message of exactly 9 bytes gives an empty image.
  return TileMsg{wire::GetU16(&msg[1]), wire::GetU16(&msg[3]), wire::GetU16(&msg[5]),
                 wire::GetU16(&msg[7]), msg.subspan(TileHeaderLen)};
}

base::Result<StatMsg> DecodeStat(Bytes msg) {
  if (auto st = check(msg, MsgStat, StatLen, "stat"); !st) return base::Fail(st.error());
  return StatMsg{wire::GetU32(&msg[1]), wire::GetU16(&msg[5]), wire::GetU32(&msg[7])};
}

base::Result<PaletteMsg> DecodePalette(Bytes msg) {
  if (auto st = check(msg, MsgPalette, TileHeaderLen, "palette tile"); !st)
    return base::Fail(st.error());
  // Body is also a view into msg. Palette size, colours and zlib stream aren't examined here;
  // whoever unpacks the tile has to validate them.
  return PaletteMsg{wire::GetU16(&msg[1]), wire::GetU16(&msg[3]), wire::GetU16(&msg[5]),
                    wire::GetU16(&msg[7]), msg.subspan(TileHeaderLen)};
}

base::Result<FillMsg> DecodeFill(Bytes msg) {
  if (auto st = check(msg, MsgFill, FillLen, "fill"); !st) return base::Fail(st.error());
  return FillMsg{wire::GetU16(&msg[1]),
                 wire::GetU16(&msg[3]),
                 wire::GetU16(&msg[5]),
                 wire::GetU16(&msg[7]),
                 msg[9],
                 msg[10],
                 msg[11]};
}

base::Result<CopyMsg> DecodeCopy(Bytes msg) {
  if (auto st = check(msg, MsgCopy, CopyLen, "copy"); !st) return base::Fail(st.error());
  // The last field takes bytes 11 and 12, hence the minimum of 13.
  return CopyMsg{wire::GetU16(&msg[1]), wire::GetU16(&msg[3]), wire::GetU16(&msg[5]),
                 wire::GetU16(&msg[7]), wire::GetU16(&msg[9]), wire::GetU16(&msg[11])};
}

}  // namespace protocol
