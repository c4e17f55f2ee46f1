#include "protocol/json.h"

#include <gtest/gtest.h>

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
  EXPECT_FALSE(ParseJson("1 2").has_value());
  EXPECT_TRUE(ParseJson(" [1] \n").has_value());
}

}  // namespace
}  // namespace protocol
