/*
 * Checks how JSON text is written, compacted, searched for one member's raw text and refused when
 * malformed. Expected results are mostly exact strings, so a change in spacing, escaping or member
 * order fails here. The last test feeds deeply nested text to the decoders built on the same
 * parser, covering signals, candidates, ICE settings, input, clips and file messages.
 */
#include "protocol/json.h"

#include <functional>
#include <utility>

#include <gtest/gtest.h>

#include "protocol/files.h"
#include "protocol/input.h"
#include "protocol/signal.h"

namespace protocol {
namespace {

TEST(JsonTest, WriterEscapesHtmlCharactersAndKeepsOrder) {
  OrderedJson obj = OrderedJson::object();
  obj["z"] = "<script>&</script>";
  obj["a"] = 1;
  EXPECT_EQ(WriteJson(obj), R"({"z":"\u003cscript\u003e\u0026\u003c/script\u003e","a":1})");
  EXPECT_EQ(WriteJson(obj, 2),
            "{\n  \"z\": \"\\u003cscript\\u003e\\u0026\\u003c/script\\u003e\",\n  \"a\": 1\n}");
}

TEST(JsonTest, WriterReplacesInvalidUtf8) {
  OrderedJson obj = OrderedJson::object();
  // The literal is split because a hex escape takes every hex digit after it, and b is one. The
  // byte 0xff can't occur in UTF-8 and must come out as U+FFFD, the bytes EF BF BD.
  obj["s"] = std::string("a\xff") + "b";
  EXPECT_EQ(WriteJson(obj),
            "{\"s\":\"a\xef\xbf\xbd"
            "b\"}");
}

TEST(JsonTest, RawMember) {
  struct Case {
    std::string_view text, key;
    std::optional<std::string_view> want;
  };
  // A brace inside a string must not end the value, inner spacing survives, the last of two equal
  // keys wins, and an escaped key matches its decoded form. Longer names, nested members and a
  // top-level array give nullopt.
  const Case cases[] = {
      {R"({"a":1,"ice":{"x":[1,"}"]},"b":2})", "ice", R"({"x":[1,"}"]})"},
      {R"( { "ice" : [ 1 , 2 ] } )", "ice", "[ 1 , 2 ]"},
      {R"({"ice":"a\"b"})", "ice", R"("a\"b")"},
      {R"({"ice":1,"ice":true})", "ice", "true"},
      {R"({"i\u0063e":null})", "ice", "null"},
      {R"({"nice":1})", "ice", std::nullopt},
      {R"({"x":{"ice":1}})", "ice", std::nullopt},
      {R"([1])", "ice", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RawMember(c.text, c.key), c.want) << c.text;
}

TEST(JsonTest, CompactKeepsStrings) {
  EXPECT_EQ(CompactJson(" { \"a b\" : [ 1 ,\n\t2 ] , \"c\":\" \\\" x \" } "),
            R"({"a b":[1,2],"c":" \" x "})");
}

TEST(JsonTest, ParseErrorsAreValues) {
  auto bad = ParseJson("{\"a\":");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("invalid JSON: ")) << bad.error().Message();
  // Two values in one text are an error, while whitespace around a single value is accepted.
  EXPECT_FALSE(ParseJson("1 2").has_value());
  EXPECT_TRUE(ParseJson(" [1] \n").has_value());
}

// Hostile nesting is refused by the one reader before the library's
// recursive code runs, for every decoder that takes JSON text.
TEST(JsonTest, DeepNestingIsRefusedByEveryDecoder) {
  // Wraps inner in depth pairs of brackets: nested(2) gives [[1]].
  auto nested = [](size_t depth, std::string_view inner = "1") {
    std::string s(depth, '[');
    s += inner;
    s.append(depth, ']');
    return s;
  };
  // The limit itself is still accepted; one level more is refused.
  EXPECT_TRUE(ParseJson(nested(MaxJsonDepth)).has_value());
  EXPECT_FALSE(ParseJson(nested(MaxJsonDepth + 1)).has_value());
  // Brackets inside strings do not count.
  EXPECT_TRUE(ParseJson("[\"" + std::string(1000, '[') + "\"]").has_value());

  using Decoder = std::function<bool(std::string_view)>;
  const std::pair<const char*, Decoder> decoders[] = {
      {"signal", [](std::string_view t) { return DecodeSignal(t).has_value(); }},
      {"candidate", [](std::string_view t) { return DecodeCandidate(t).has_value(); }},
      {"ice settings", [](std::string_view t) { return ParseIceSettings(t).has_value(); }},
      {"input", [](std::string_view t) { return DecodeInputEvent(t).has_value(); }},
      {"clip", [](std::string_view t) { return DecodeClipMsg(t).has_value(); }},
      {"files", [](std::string_view t) { return DecodeFileMsg(t).has_value(); }},
  };
  for (size_t depth : {size_t{100000}, size_t{1000000}}) {
    const std::string arrays = nested(depth);
    // The same depth inside a member every decoder reads or passes through.
    std::string objects = R"({"type":"ice","to":"a","cand":)";
    for (size_t i = 0; i < depth; ++i)
      objects += R"({"a":)";
    objects += "1";
    objects.append(depth, '}');
    objects += "}";
    // Each decoder must return a failure for both shapes, not exhaust the stack.
    for (const auto& [name, decode] : decoders) {
      EXPECT_FALSE(decode(arrays)) << name << " " << depth;
      EXPECT_FALSE(decode(objects)) << name << " " << depth;
    }
  }
}

}  // namespace
}  // namespace protocol
