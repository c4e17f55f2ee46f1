/*
 * Table-driven checks that compare quoting, UTF-8 validation, name cleaning and base64url encoding
 * with expected literals. Bytes outside ASCII are written as hex escapes, so malformed input stays
 * visible; a literal is split where the next character would be read as another hex digit.
 * Mismatches are reported with EXPECT, so the remaining rows still run.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(StringsTest, Quote) {
  struct Case {
    // A view built from a plain literal ends at the first zero byte, so an input containing one
    // would need an explicit length.
    std::string_view in, want;
  };
  // Raw strings show the backslashes exactly as Quote emits them. A truncated sequence has no
  // valid length, so its bytes are escaped one by one: e2 82 gives \xe2\x82.
  const Case cases[] = {
      {"", R"("")"},
      {"a b.txt", R"("a b.txt")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"line\nnext\ttab\r", R"("line\nnext\ttab\r")"},
      {"bell\x07"
       "del\x7f",
       R"("bell\adel\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xe2\x82", R"("\xe2\x82")"},  // truncated sequence
      // Terminal escapes and invisible controls from another machine.
      {"red\x1b[31m\x1b]0;title\x07", R"("red\x1b[31m\x1b]0;title\a")"},
      {"csi\xc2\x9b"
       "2J nel\xc2\x85",
       R"("csi\u009b2J nel\u0085")"},
      {"rtl\xe2\x80\xaegnp.exe \xe2\x81\xa6x\xe2\x81\xa9 ls\xe2\x80\xa8",
       R"("rtl\u202egnp.exe \u2066x\u2069 ls\u2028")"},
      {"\xc2\xa0nbsp \xe2\x80\x8bzw", "\"\xc2\xa0nbsp \xe2\x80\x8bzw\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(StringsTest, Utf8Validation) {
  struct Case {
    std::string_view in;
    bool valid;
  };
  // The second byte decides several rows: after e0 it must be at least a0, after ed at most 9f,
  // and after f4 at most 8f.
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},  // é € 😀
      {"\xc0\xaf", false},                             // overlong '/'
      {"\xe0\x80\xaf", false},                         // overlong
      {"\xed\xa0\x80", false},                         // surrogate
      {"\xf4\x90\x80\x80", false},                     // above U+10FFFF
      {"\xf0\x9f\x98", false},                         // truncated
      {"\x80", false},                                 // lone continuation
      {"\xff", false},
  };
  // Quote turns malformed bytes into readable escapes in the failure message.
  for (const auto& c : cases)
    EXPECT_EQ(IsValidUtf8(c.in), c.valid) << Quote(c.in);
}

TEST(StringsTest, CleanName) {
  struct Case {
    std::string_view name;
    // Owns its bytes because one row embeds a zero byte; that row passes the length 13, which must
    // match if the text changes.
    std::string in;
    size_t max;
    std::string want;
  };
  const std::string sixtyFive(65, 'a');
  // With a cap of 5, "abc def" is cut back to the four code points before d, then loses the
  // trailing space, giving "abc" and the ellipsis: fewer than the cap.
  const Case cases[] = {
      {"plain", "Wenna", 64, "Wenna"},
      {"multi-byte kept",
       "Ren\xc3\xa9"
       "e \xf0\x9f\x98\x80",
       64,
       "Ren\xc3\xa9"
       "e \xf0\x9f\x98\x80"},
      {"invalid bytes",
       "a\xff"
       "b\xe2\x82",
       64,
       "a\xef\xbf\xbd"
       "b\xef\xbf\xbd\xef\xbf\xbd"},
      {"C0 controls", std::string("a\nb\tc\0d\x1b[31me", 13), 64, "a b c d [31me"},
      {"DEL and C1",
       "a\x7f"
       "b\xc2\x85"
       "c\xc2\x9b"
       "d",
       64, "a b c d"},
      {"bidi overrides",
       "\xe2\x80\xae"
       "evil\xe2\x80\xac.exe",
       64, "evil .exe"},
      {"bidi isolates and marks",
       "a\xe2\x81\xa6"
       "b\xe2\x81\xa9"
       "c\xe2\x80\x8f"
       "d\xd8\x9c"
       "e",
       64, "a b c d e"},
      {"line and paragraph separators", "one\xe2\x80\xa8two\xe2\x80\xa9three", 64, "one two three"},
      {"whitespace collapsed and trimmed", "  Wenna \t\r\n  from   IT  ", 64, "Wenna from IT"},
      {"only controls", "\x01\x02\xe2\x80\xae", 64, ""},
      {"exactly the cap", std::string(64, 'a'), 64, std::string(64, 'a')},
      {"over the cap", sixtyFive, 64, std::string(63, 'a') + "\xe2\x80\xa6"},
      {"cap counts code points", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 3,
       "\xc3\xa9\xc3\xa9\xe2\x80\xa6"},
      {"no space before the ellipsis", "abc def", 5, "abc\xe2\x80\xa6"},
      {"huge input", std::string(65536, 'x') + "\xe2\x80\xae", 64,
       std::string(63, 'x') + "\xe2\x80\xa6"},
  };
  for (const auto& c : cases) {
    std::string got = CleanName(c.in, c.max);
    EXPECT_EQ(got, c.want) << c.name;
    // Holds for malformed input too, and shows that a cut never splits a multi-byte character.
    EXPECT_TRUE(IsValidUtf8(got)) << c.name;
  }
}

TEST(Base64URLTest, Vectors) {
  struct Case {
    std::string in, want;
  };
  // Lengths 1 to 6 cover each possible remainder: "f" is 01100110, so 011001 gives Z and the last
  // 10, padded with zeros to 100000, gives g. The final row yields 62, 63, 62, 63, the two
  // characters specific to the URL alphabet.
  const Case cases[] = {
      {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "-_-_"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Base64URL(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace base
