/*
 * Pins the byte layout of the screen messages and the limits of their readers. Encoder tests
 * compare whole messages with literal bytes, so an encoder and decoder that shared the same
 * mistake would still be caught. Round trips then use values near the top of each field, and
 * tables of short, exact, long and foreign messages are given to every decoder. The palette
 * arithmetic is checked on its own at the end.
 */
#include "protocol/screen.h"

#include <array>
#include <vector>

#include <gtest/gtest.h>

namespace protocol {
namespace {

using V = std::vector<uint8_t>;

// Copies a fixed-size array into a vector, so that results of different lengths can be compared
// with the same kind of literal.
V vec(auto arr) {
  return V(arr.begin(), arr.end());
}

TEST(ScreenTest, EncodeBigEndianAndCutToLowBits) {
  // 1920 is 0x0780 and 1080 is 0x0438, high byte first.
  EXPECT_EQ(vec(EncodeInit(1920, 1080)), (V{1, 0x07, 0x80, 0x04, 0x38}));
  // 0x12345 loses its top digit and becomes 0x2345; -1 becomes 0xFFFF.
  EXPECT_EQ(vec(EncodeInit(0x12345, -1)), (V{1, 0x23, 0x45, 0xFF, 0xFF}));

  const uint8_t jpeg[] = {0xFF, 0xD8, 0xFF, 0xD9};
  EXPECT_EQ(EncodeTile(960, 64, 40, 64, jpeg),
            (V{2, 0x03, 0xC0, 0, 64, 0, 40, 0, 64, 0xFF, 0xD8, 0xFF, 0xD9}));
  // An empty image is allowed and leaves just the 9 header bytes.
  EXPECT_EQ(EncodeTile(0x10000 + 5, 0, 0, 0, {}), (V{2, 0, 5, 0, 0, 0, 0, 0, 0}));

  // 123456 is 0x0001E240, which fills the last four bytes.
  EXPECT_EQ(vec(EncodeStat(1, 16, 123456)), (V{3, 0, 0, 0, 1, 0, 16, 0, 0x01, 0xE2, 0x40}));
  // All three values are wider than their fields, and only the low bits 2, 3 and 4 remain.
  EXPECT_EQ(vec(EncodeStat(0x1'0000'0002ULL, 0x1'0003, 0x1'0000'0004ULL)),
            (V{3, 0, 0, 0, 2, 0, 3, 0, 0, 0, 4}));
}

TEST(ScreenTest, PutTileHeaderWritesInPlace) {
  // The filler 0xAA shows whether the header writer touches anything past its 9 bytes.
  V msg(TileHeaderLen + 3, 0xAA);
  PutTileHeader(std::span<uint8_t, TileHeaderLen>(msg.data(), TileHeaderLen), 64, 128, 64, 8);
  EXPECT_EQ(msg, (V{2, 0, 64, 0, 128, 0, 64, 0, 8, 0xAA, 0xAA, 0xAA}));
}

TEST(ScreenTest, DecodeRoundTrips) {
  // Decoding a temporary is fine here because InitMsg holds only numbers, no view of the message.
  auto init = DecodeInit(EncodeInit(1000, 700));
  ASSERT_TRUE(init.has_value());
  EXPECT_EQ(init->Width, 1000);
  EXPECT_EQ(init->Height, 700);

  const uint8_t jpeg[] = {1, 2, 3};
  // Kept in a variable because tile->JPEG points into it.
  auto tileMsg = EncodeTile(65535, 1, 2, 3, jpeg);
  auto tile = DecodeTile(tileMsg);
  ASSERT_TRUE(tile.has_value());
  EXPECT_EQ(tile->X, 65535);
  EXPECT_EQ(tile->Y, 1);
  EXPECT_EQ(tile->W, 2);
  EXPECT_EQ(tile->H, 3);
  EXPECT_EQ(V(tile->JPEG.begin(), tile->JPEG.end()), (V{1, 2, 3}));

  // All 32 bits set in the frame number show that the field is read as unsigned.
  auto stat = DecodeStat(EncodeStat(0xFFFFFFFF, 4, 0xDEADBEEF));
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->Frame, 0xFFFFFFFFu);
  EXPECT_EQ(stat->Tiles, 4);
  EXPECT_EQ(stat->Bytes, 0xDEADBEEFu);
}

TEST(ScreenTest, DecodeRefusesShortOrWrongKind) {
  struct Case {
    const char* name;
    V msg;
    // Whether each of the three readers should accept the message.
    bool init, tile, stat;
  };
  // Each kind appears one byte below its minimum length and exactly at it, so an off-by-one in a
  // length constant fails a case.
  const Case cases[] = {
      {"empty", {}, false, false, false},
      {"init of 4 bytes", {1, 0, 1, 0}, false, false, false},
      {"init of 5 bytes", {1, 0, 1, 0, 1}, true, false, false},
      {"longer init still reads", {1, 0, 1, 0, 1, 9}, true, false, false},
      {"tile of 8 bytes", {2, 0, 0, 0, 0, 0, 0, 0}, false, false, false},
      {"tile of exactly 9 bytes carries an empty image",
       {2, 0, 0, 0, 0, 0, 0, 0, 0},
       false,
       true,
       false},
      {"stat of 10 bytes", {3, 0, 0, 0, 1, 0, 1, 0, 0, 0}, false, false, false},
      {"stat of 11 bytes", {3, 0, 0, 0, 1, 0, 1, 0, 0, 0, 9}, false, false, true},
      {"unknown kind", {9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false, false, false},
  };
  // Every message goes to all three readers, which also proves that none accepts another's kind.
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeInit(c.msg).has_value(), c.init) << c.name;
    EXPECT_EQ(DecodeTile(c.msg).has_value(), c.tile) << c.name;
    EXPECT_EQ(DecodeStat(c.msg).has_value(), c.stat) << c.name;
  }
  // An empty message reports 0, a value that no message kind uses.
  EXPECT_EQ(MessageKind({}), 0);
  const uint8_t three[] = {3};
  EXPECT_EQ(MessageKind(three), MsgStat);
  const V headerOnly{2, 0, 0, 0, 0, 0, 0, 0, 0};
  auto empty = DecodeTile(headerOnly);
  EXPECT_TRUE(empty->JPEG.empty());
}

TEST(ScreenTest, ExtensionMessagesEncodeBigEndianAndCutToLowBits) {
  struct Case {
    const char* name;
    V got, want;
  };
  // Returns a header followed by two filler bytes, which must still be 0xAA afterwards.
  auto header = [](uint8_t kind, int64_t x, int64_t y, int64_t w, int64_t h) {
    V msg(TileHeaderLen + 2, 0xAA);
    PutTileHeader(std::span<uint8_t, TileHeaderLen>(msg.data(), TileHeaderLen), kind, x, y, w, h);
    return msg;
  };
  // The values mix plain and oversized ones: 0x10000 + 7 is cut to 7, 1856 is 0x0740, 1064 is
  // 0x0428, and a destination of -1 becomes 0xFFFF.
  const Case cases[] = {
      {"jpeg header", header(MsgTile, 64, 128, 64, 8),
       V{2, 0, 64, 0, 128, 0, 64, 0, 8, 0xAA, 0xAA}},
      {"palette header", header(MsgPalette, 0x1234, 0x10000 + 7, 40, 64),
       V{4, 0x12, 0x34, 0, 7, 0, 40, 0, 64, 0xAA, 0xAA}},
      {"fill header", header(MsgFill, 0, 0, 1, 1), V{5, 0, 0, 0, 0, 0, 1, 0, 1, 0xAA, 0xAA}},
      {"fill", vec(EncodeFill(1856, 1024, 64, 56, 0x12, 0x34, 0x56)),
       V{5, 0x07, 0x40, 0x04, 0x00, 0, 64, 0, 56, 0x12, 0x34, 0x56}},
      {"copy", vec(EncodeCopy(0, 16, 1920, 1064, 0x10000 + 3, -1)),
       V{6, 0, 0, 0, 16, 0x07, 0x80, 0x04, 0x28, 0, 3, 0xFF, 0xFF}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.got, c.want) << c.name;
  EXPECT_EQ(EncodeFill(0, 0, 0, 0, 0, 0, 0).size(), FillLen);
  EXPECT_EQ(EncodeCopy(0, 0, 0, 0, 0, 0).size(), CopyLen);
}

TEST(ScreenTest, ExtensionMessagesRoundTrip) {
  auto fill = DecodeFill(EncodeFill(65535, 1, 2, 3, 250, 128, 7));
  ASSERT_TRUE(fill.has_value());
  // Widened to int so that one comparison covers all fields and a failure prints numbers, not
  // characters.
  EXPECT_EQ((std::array<int, 7>{fill->X, fill->Y, fill->W, fill->H, fill->R, fill->G, fill->B}),
            (std::array<int, 7>{65535, 1, 2, 3, 250, 128, 7}));

  auto copy = DecodeCopy(EncodeCopy(10, 20, 300, 400, 65535, 0));
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ((std::array<int, 6>{copy->SrcX, copy->SrcY, copy->W, copy->H, copy->DstX, copy->DstY}),
            (std::array<int, 6>{10, 20, 300, 400, 65535, 0}));

  // The body is everything behind the header, handed over untouched.
  V palette(TileHeaderLen);
  PutTileHeader(std::span<uint8_t, TileHeaderLen>(palette.data(), TileHeaderLen), MsgPalette, 128,
                64, 64, 2);
  // The first byte is n - 1 = 1, so two palette entries of three bytes follow, then the stream.
  // The decoder only has to pass these bytes on.
  const V body{1, 0, 0, 0, 255, 255, 255, 0x78, 0x9C, 0x03, 0x00};
  palette.insert(palette.end(), body.begin(), body.end());
  auto pal = DecodePalette(palette);
  ASSERT_TRUE(pal.has_value());
  EXPECT_EQ((std::array<int, 4>{pal->X, pal->Y, pal->W, pal->H}),
            (std::array<int, 4>{128, 64, 64, 2}));
  EXPECT_EQ(V(pal->Body.begin(), pal->Body.end()), body);
}

TEST(ScreenTest, ExtensionDecodersRefuseShortOrWrongKind) {
  struct Case {
    const char* name;
    V msg;
    // Whether each extension reader should accept the message.
    bool palette, fill, copy;
  };
  // The foreign messages are long enough for every reader here, so only their kind can get them
  // refused.
  const Case cases[] = {
      {"empty", {}, false, false, false},
      {"palette of 8 bytes", {4, 0, 0, 0, 0, 0, 0, 0}, false, false, false},
      {"palette of exactly 9 bytes has an empty body",
       {4, 0, 0, 0, 0, 0, 0, 0, 0},
       true,
       false,
       false},
      {"fill of 11 bytes", {5, 0, 0, 0, 0, 0, 1, 0, 1, 9, 9}, false, false, false},
      {"fill of 12 bytes", {5, 0, 0, 0, 0, 0, 1, 0, 1, 9, 9, 9}, false, true, false},
      {"longer fill still reads", {5, 0, 0, 0, 0, 0, 1, 0, 1, 9, 9, 9, 9}, false, true, false},
      {"copy of 12 bytes", {6, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0}, false, false, false},
      {"copy of 13 bytes", {6, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 9}, false, false, true},
      {"a jpeg tile is none of them",
       {2, 0, 0, 0, 0, 0, 1, 0, 1, 9, 9, 9, 9, 9},
       false,
       false,
       false},
      {"a stat is none of them", {3, 0, 0, 0, 1, 0, 1, 0, 0, 0, 9, 9, 9}, false, false, false},
      {"unknown kind", {7, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 9}, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodePalette(c.msg).has_value(), c.palette) << c.name;
    EXPECT_EQ(DecodeFill(c.msg).has_value(), c.fill) << c.name;
    EXPECT_EQ(DecodeCopy(c.msg).has_value(), c.copy) << c.name;
    // Nor do the plain readers take the new kinds.
    if (c.palette || c.fill || c.copy) {
      // The three accepted lengths are 9, 12 and 13 bytes, all enough for an init message, so that
      // refusal rests on the kind byte.
      EXPECT_FALSE(DecodeTile(c.msg).has_value()) << c.name;
      EXPECT_FALSE(DecodeStat(c.msg).has_value()) << c.name;
      EXPECT_FALSE(DecodeInit(c.msg).has_value()) << c.name;
    }
  }
}

TEST(ScreenTest, PaletteIndexWidths) {
  struct Case {
    int n, bits;
    int w;
    size_t rowBytes;
  };
  // Covers both sides of each change in index width: 2 and 3, 4 and 5, 16 and 17 colours. Rows
  // round up to whole bytes: 7 pixels of 1 bit take 1 byte, 9 take 2, and 5 pixels of 2 bits make
  // 10 bits, so 2 bytes. A width of 0 gives 0.
  const Case cases[] = {
      {1, 1, 64, 8}, {2, 1, 7, 1},    {3, 2, 64, 16}, {4, 2, 5, 2}, {5, 4, 64, 32},
      {16, 4, 3, 2}, {17, 8, 64, 64}, {256, 8, 1, 1}, {2, 1, 9, 2}, {16, 4, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PaletteBits(c.n), c.bits) << c.n;
    EXPECT_EQ(PaletteRowBytes(c.w, c.n), c.rowBytes) << c.n << " colours, " << c.w << " wide";
  }
}

}  // namespace
}  // namespace protocol
