/*
 * Checks the exact JSON text of control records, what decoding accepts and refuses, and the byte
 * layout and size limits of chunks. The encoding cases compare whole strings, so key order and
 * escaping are part of what they fix.
 */
#include "protocol/files.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace protocol {
namespace {

using V = std::vector<uint8_t>;

TEST(FileMsgTest, EncodeOmitsEmptyButOp) {
  struct Case {
    FileMsg msg;
    std::string_view want;
  };
  // The cases pin both sides of the omission rule: an empty listing loses its "entries" key and an
  // empty file its "size", while an entry inside a list keeps "size":0 and "mod":0. The id
  // 4294967295 is the largest that fits 32 bits.
  const Case cases[] = {
      {{.Op = "list"}, R"({"op":"list"})"},
      {{.Op = "list-result", .Drives = {"/", "/home/ann"}},
       R"({"op":"list-result","drives":["/","/home/ann"]})"},
      {{.Op = "list-result", .Path = "/tmp/empty"}, R"({"op":"list-result","path":"/tmp/empty"})"},
      {{.Op = "list-result",
        .Path = "/d",
        .Entries = {{"sub", 0, true, 1700000000}, {"a.txt", 0, false, 0}}},
       R"({"op":"list-result","path":"/d","entries":[{"name":"sub","size":0,"dir":true,"mod":1700000000},{"name":"a.txt","size":0,"dir":false,"mod":0}]})"},
      {{.Op = "get-start", .ID = 1, .Path = "/x/a.bin", .Name = "a.bin", .Size = 16385},
       R"({"op":"get-start","id":1,"path":"/x/a.bin","name":"a.bin","size":16385})"},
      {{.Op = "get-start", .ID = 2, .Path = "/x/empty", .Name = "empty"},
       R"({"op":"get-start","id":2,"path":"/x/empty","name":"empty"})"},
      {{.Op = "put-start",
        .ID = 4294967295u,
        .Rel = "Photos/sub/b.txt",
        .Name = "b.txt",
        .Size = 10},
       R"({"op":"put-start","id":4294967295,"rel":"Photos/sub/b.txt","name":"b.txt","size":10})"},
      {{.Op = "error", .ID = 3, .Msg = "incomplete upload: expected 10 bytes, received 4"},
       R"({"op":"error","id":3,"msg":"incomplete upload: expected 10 bytes, received 4"})"},
      {{.Op = "error", .Msg = "open <x>: denied & gone"},
       R"({"op":"error","msg":"open \u003cx\u003e: denied \u0026 gone"})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(EncodeFileMsg(c.msg), c.want);
}

TEST(FileMsgTest, DecodeRoundTripsAndReadsMissingAsZero) {
  // Every field is set to something other than its default, so a key lost in either direction
  // breaks the equality. The negative Size and Mod in the entry show that signed values pass
  // unchanged.
  FileMsg full{.Op = "list-result",
               .ID = 7,
               .Path = "/p",
               .Rel = "r/s",
               .Name = "n",
               .Size = INT64_MAX,
               .Msg = "m",
               .Entries = {{"e", -1, false, -5}},
               .Drives = {"/"}};
  EXPECT_EQ(DecodeFileMsg(EncodeFileMsg(full)).value(), full);

  // The entry lacks "size" and "mod", which read as 0, and the unknown key "extra" is ignored.
  auto got = DecodeFileMsg(R"({"op":"list-result","entries":[{"name":"d","dir":true}],"extra":1})");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Entries, (std::vector<FileEntry>{{"d", 0, true, 0}}));
  EXPECT_EQ(DecodeFileMsg(R"({"op":"frobnicate"})").value().Op,
            "frobnicate");  // the receiver drops it
  // Null counts as missing, even for "op", so the result equals a default record.
  EXPECT_EQ(DecodeFileMsg(R"({"id":null})").value(), FileMsg{});
}

TEST(FileMsgTest, DecodeRefusesMalformed) {
  // The numbers sit just past their limits: 4294967296 is 2^32, one more than an id holds, and
  // 9223372036854775808 is 2^63, one more than a size holds. 1.0 is refused although it is whole,
  // because the parser stores it as a float. The last case ends its path in a lone UTF-8 lead
  // byte.
  const std::string_view cases[] = {
      "",
      "{",
      "\"list\"",
      R"({"op":["list"]})",
      R"({"op":"cancel","id":-1})",
      R"({"op":"cancel","id":4294967296})",
      R"({"op":"cancel","id":"1"})",
      R"({"op":"cancel","id":1.0})",
      R"({"op":"put-start","size":9223372036854775808})",
      R"({"op":"put-start","size":99999999999999999999999})",
      R"({"op":"list-result","entries":{}})",
      R"({"op":"list-result","entries":["a"]})",
      R"({"op":"list-result","entries":[{"name":"a","dir":1}]})",
      R"({"op":"list-result","drives":"/"})",
      R"({"op":"list-result","drives":[1]})",
      "{\"op\":\"get\",\"path\":\"/tmp/\xc3\"}",
  };
  for (auto in : cases)
    EXPECT_FALSE(DecodeFileMsg(in).has_value()) << base::Quote(in);
}

TEST(ChunkTest, HeaderIsBigEndianId) {
  // 258 is 1 * 256 + 2, so the two low bytes are 1 and 2 and they come last.
  EXPECT_EQ(EncodeChunkHeader(258), (std::array<uint8_t, 4>{0, 0, 1, 2}));
  const uint8_t data[] = {9, 8};
  EXPECT_EQ(EncodeChunk(0x01020304, data), (V{1, 2, 3, 4, 9, 8}));

  const V msg{0, 0, 1, 2, 0xAB};
  auto chunk = DecodeChunk(msg);
  ASSERT_TRUE(chunk.has_value());
  EXPECT_EQ(chunk->ID, 258u);
  EXPECT_EQ(V(chunk->Data.begin(), chunk->Data.end()), V{0xAB});
}

TEST(ChunkTest, Limits) {
  struct Case {
    size_t len;
    bool ok;
  };
  // The edges on both sides: 3 is one byte short of a header, 4 is a chunk with no data, 4 + 16384
  // is the largest accepted and one more byte fails.
  const Case cases[] = {
      {0, false}, {3, false}, {4, true}, {4 + FileChunkSize, true}, {5 + FileChunkSize, false}};
  for (const auto& c : cases) {
    V msg(c.len, 0);
    EXPECT_EQ(DecodeChunk(msg).has_value(), c.ok) << c.len;
  }
  V full(FileChunkSize, 1);
  EXPECT_EQ(EncodeChunk(1, full).size(), 16388u);
}

}  // namespace
}  // namespace protocol
