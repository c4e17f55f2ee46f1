/*
 * Checks the JSON text and decoding of input events and clipboard messages. Separate tests cover
 * exact output, lenient reading of missing or unknown content, refusal of malformed text, and
 * values that must survive a round trip.
 */
#include "protocol/input.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace protocol {
namespace {

TEST(InputEventTest, EncodeOmitsZeroFieldsButType) {
  struct Case {
    InputEvent ev;
    std::string_view want;
  };
  // X, Y and the deltas are doubles, so whole values are written with a fraction, as in 1.0 and
  // -120.0, while "btn", "fps" and "q" stay integers. The default event still writes its empty
  // "t".
  const Case cases[] = {
      {{.Type = "mouse", .Action = "move"}, R"({"t":"mouse","act":"move"})"},
      {{.Type = "mouse", .X = 0.5, .Y = 0.25, .Action = "down"},
       R"({"t":"mouse","x":0.5,"y":0.25,"act":"down"})"},
      {{.Type = "mouse", .X = 1, .Y = 1, .Button = 2, .Action = "up"},
       R"({"t":"mouse","x":1.0,"y":1.0,"btn":2,"act":"up"})"},
      {{.Type = "scroll", .X = 0.1, .DeltaY = -120, .DeltaX = 240},
       R"({"t":"scroll","x":0.1,"dy":-120.0,"dx":240.0})"},
      {{.Type = "key", .Action = "down", .Code = "KeyA"},
       R"({"t":"key","act":"down","code":"KeyA"})"},
      {{.Type = "tune", .FPS = 30, .Quality = 50}, R"({"t":"tune","fps":30,"q":50})"},
      {{.Type = "tune", .Quality = 50}, R"({"t":"tune","q":50})"},
      {{.Type = "caps", .Caps = {"lossless", "copy"}},
       R"({"t":"caps","caps":["lossless","copy"]})"},
      {{.Type = "caps"}, R"({"t":"caps"})"},
      {{}, R"({"t":""})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(EncodeInputEvent(c.ev), c.want);
}

TEST(InputEventTest, DecodeReadsMissingAsZero) {
  struct Case {
    std::string_view in;
    InputEvent want;
  };
  // Decoding doesn't judge values: button 7, a negative fps and the type "wave" all pass through.
  // An integer is accepted for a double field, so "x":1 reads as 1.0. An empty, null or missing
  // "caps" gives the same event.
  const Case cases[] = {
      {R"({"t":"mouse","act":"move"})", {.Type = "mouse", .Action = "move"}},
      {R"({"t":"mouse","x":1,"y":0.75,"btn":7,"act":"down"})",
       {.Type = "mouse", .X = 1, .Y = 0.75, .Button = 7, .Action = "down"}},
      {R"({"t":"scroll","dy":60})", {.Type = "scroll", .DeltaY = 60}},
      {R"({"t":"tune","fps":-5,"q":99})", {.Type = "tune", .FPS = -5, .Quality = 99}},
      {R"({"t":"tune","fps":9223372036854775807})", {.Type = "tune", .FPS = INT64_MAX}},
      {R"({"t":"key","code":"F07","act":"up","extra":{}})",
       {.Type = "key", .Action = "up", .Code = "F07"}},
      {R"({"x":null})", {}},
      {R"({"t":"wave"})", {.Type = "wave"}},  // unknown types are the reader's to drop
      {R"({"t":"caps","caps":["copy","lossless"]})",
       {.Type = "caps", .Caps = {"copy", "lossless"}}},
      // Names are the reader's to judge, repeats and unknown ones included.
      {R"({"t":"caps","caps":["zstd","copy","copy",""]})",
       {.Type = "caps", .Caps = {"zstd", "copy", "copy", ""}}},
      {R"({"t":"caps","caps":[]})", {.Type = "caps"}},
      {R"({"t":"caps","caps":null})", {.Type = "caps"}},
      {R"({"t":"caps"})", {.Type = "caps"}},
  };
  for (const auto& c : cases) {
    auto got = DecodeInputEvent(c.in);
    // The assertion must stop the test on failure, because the next line dereferences got. The
    // error text is evaluated only when the assertion fails, so got.error() isn't called on a
    // success.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(InputEventTest, DecodeRefusesMalformed) {
  // Integer fields refuse any number written as a float, so 1e3 fails although it equals 1000.
  // 9223372036854775808 is one past the int64_t maximum, and 1e400 is too large for a double and
  // already fails in the parser. The bytes 0xC1 and, in the clipboard test, 0xFF never occur in
  // valid UTF-8.
  const std::string_view cases[] = {
      "",
      "mouse",
      "[]",
      R"({"t":5})",
      R"({"t":"mouse","x":"0.5"})",
      R"({"t":"mouse","btn":1.5})",
      R"({"t":"mouse","btn":true})",
      R"({"t":"tune","fps":9223372036854775808})",
      R"({"t":"tune","q":1e3})",
      R"({"t":"mouse","x":1e400})",
      "{\"t\":\"key\",\"code\":\"Key\xc1\"}",
      R"({"t":"caps","caps":"lossless"})",
      R"({"t":"caps","caps":{"lossless":true}})",
      R"({"t":"caps","caps":["lossless",1]})",
      R"({"t":"caps","caps":["copy",null]})",
      R"({"t":"caps","caps":[["copy"]]})",
      R"({"t":"caps","caps":true})",
  };
  for (auto in : cases)
    EXPECT_FALSE(DecodeInputEvent(in).has_value()) << base::Quote(in);
}

TEST(InputEventTest, RoundTrip) {
  // 1.0 / 3 has no finite decimal form, so equality holds only if the writer prints enough digits
  // to restore the same double. The last caps entry adds non-ASCII text.
  const InputEvent cases[] = {
      {.Type = "mouse", .X = 0.123456789, .Y = 1.0 / 3, .Button = 1, .Action = "down"},
      {.Type = "caps", .Caps = {std::string(ExtLossless), std::string(ExtCopy), "caf\xc3\xa9"}},
  };
  for (const auto& ev : cases)
    EXPECT_EQ(DecodeInputEvent(EncodeInputEvent(ev)).value(), ev) << ev.Type;
}

TEST(ClipMsgTest, EncodeDecode) {
  EXPECT_EQ(EncodeClipMsg({"a<b & \"c\"\n"}), R"({"text":"a\u003cb \u0026 \"c\"\n"})");
  EXPECT_EQ(EncodeClipMsg({""}), R"({"text":""})");
  EXPECT_EQ(DecodeClipMsg(R"({"text":"h\u00e9llo"})").value().Text, "h\xc3\xa9llo");
  // A missing "text" reads as empty, but one of the wrong type is an error.
  EXPECT_EQ(DecodeClipMsg(R"({"other":1})").value().Text, "");
  EXPECT_FALSE(DecodeClipMsg(R"({"text":1})").has_value());
  EXPECT_FALSE(DecodeClipMsg("text").has_value());
  EXPECT_FALSE(DecodeClipMsg("{\"text\":\"\xff\"}").has_value());

  // A text of exactly MaxClipboardBytes, 262144 bytes, passes through both directions whole.
  std::string big(MaxClipboardBytes, 'x');
  EXPECT_EQ(DecodeClipMsg(EncodeClipMsg({big})).value().Text, big);
}

}  // namespace
}  // namespace protocol
