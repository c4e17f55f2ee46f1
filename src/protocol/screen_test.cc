#include "protocol/screen.h"

#include <vector>

#include <gtest/gtest.h>

namespace protocol {
namespace {

using V = std::vector<uint8_t>;

V vec(auto arr) {
  return V(arr.begin(), arr.end());
}

TEST(ScreenTest, EncodeBigEndianAndCutToLowBits) {
  EXPECT_EQ(vec(EncodeInit(1920, 1080)), (V{1, 0x07, 0x80, 0x04, 0x38}));
  EXPECT_EQ(vec(EncodeInit(0x12345, -1)), (V{1, 0x23, 0x45, 0xFF, 0xFF}));

  const uint8_t jpeg[] = {0xFF, 0xD8, 0xFF, 0xD9};
  EXPECT_EQ(EncodeTile(960, 64, 40, 64, jpeg),
            (V{2, 0x03, 0xC0, 0, 64, 0, 40, 0, 64, 0xFF, 0xD8, 0xFF, 0xD9}));
  EXPECT_EQ(EncodeTile(0x10000 + 5, 0, 0, 0, {}), (V{2, 0, 5, 0, 0, 0, 0, 0, 0}));

  EXPECT_EQ(vec(EncodeStat(1, 16, 123456)), (V{3, 0, 0, 0, 1, 0, 16, 0, 0x01, 0xE2, 0x40}));
  EXPECT_EQ(vec(EncodeStat(0x1'0000'0002ULL, 0x1'0003, 0x1'0000'0004ULL)),
            (V{3, 0, 0, 0, 2, 0, 3, 0, 0, 0, 4}));
}

TEST(ScreenTest, PutTileHeaderWritesInPlace) {
  V msg(TileHeaderLen + 3, 0xAA);
  PutTileHeader(std::span<uint8_t, TileHeaderLen>(msg.data(), TileHeaderLen), 64, 128, 64, 8);
  EXPECT_EQ(msg, (V{2, 0, 64, 0, 128, 0, 64, 0, 8, 0xAA, 0xAA, 0xAA}));
}

TEST(ScreenTest, DecodeRoundTrips) {
  auto init = DecodeInit(EncodeInit(1000, 700));
  ASSERT_TRUE(init.has_value());
  EXPECT_EQ(init->Width, 1000);
  EXPECT_EQ(init->Height, 700);

  const uint8_t jpeg[] = {1, 2, 3};
  auto tileMsg = EncodeTile(65535, 1, 2, 3, jpeg);
  auto tile = DecodeTile(tileMsg);
  ASSERT_TRUE(tile.has_value());
  EXPECT_EQ(tile->X, 65535);
  EXPECT_EQ(tile->Y, 1);
  EXPECT_EQ(tile->W, 2);
  EXPECT_EQ(tile->H, 3);
  EXPECT_EQ(V(tile->JPEG.begin(), tile->JPEG.end()), (V{1, 2, 3}));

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
    bool init, tile, stat;
  };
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
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeInit(c.msg).has_value(), c.init) << c.name;
    EXPECT_EQ(DecodeTile(c.msg).has_value(), c.tile) << c.name;
    EXPECT_EQ(DecodeStat(c.msg).has_value(), c.stat) << c.name;
  }
  EXPECT_EQ(MessageKind({}), 0);
  const uint8_t three[] = {3};
  EXPECT_EQ(MessageKind(three), MsgStat);
  const V headerOnly{2, 0, 0, 0, 0, 0, 0, 0, 0};
  auto empty = DecodeTile(headerOnly);
  EXPECT_TRUE(empty->JPEG.empty());
}

}  // namespace
}  // namespace protocol
