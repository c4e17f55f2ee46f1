#include "base/strings.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(StringsTest, Quote) {
  struct Case {
    std::string_view in, want;
  };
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
  for (const auto& c : cases)
    EXPECT_EQ(IsValidUtf8(c.in), c.valid) << Quote(c.in);
}

}  // namespace
}  // namespace base
