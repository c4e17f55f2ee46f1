/*
 * Checks the digits with the real random source, a scripted one and a failing one, and the
 * grouping with plain and multi-byte text. The scripted and failing sources go straight to
 * RandomDigitsFrom, which makes the result exact.
 */
#include <array>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/agent.h"

namespace agent {
namespace {

TEST(RandomDigitsTest, GivesDecimalDigits) {
  for (int n : {0, 1, 6, 9, 100}) {
    std::string d = RandomDigits(n);
    ASSERT_EQ(d.size(), static_cast<size_t>(n));
    for (char c : d)
      EXPECT_TRUE(c >= '0' && c <= '9') << d;
  }
  EXPECT_EQ(RandomDigits(-3), "");
  // Every digit turns up, roughly evenly: 10000 digits, each 1000 +- 200.
  std::array<int, 10> counts{};
  for (char c : RandomDigits(10000))
    counts[static_cast<size_t>(c - '0')]++;
  // One count typically strays by about 30, the root of 10000 x 0.1 x 0.9, so 200 leaves chance
  // failures very unlikely.
  for (int c : counts)
    EXPECT_NEAR(c, 1000, 200);
}

TEST(RandomDigitsTest, DrawsAgainRatherThanFavourLowDigits) {
  // Bytes 250-255 would make 0-5 more likely than 6-9; they are skipped.
  std::vector<uint8_t> bytes = {255, 250, 9, 253, 19, 249, 0, 7};
  size_t next = 0;
  // Fills the whole pool of 4 + 8 bytes: the eight listed, then ones.
  auto source = [&](uint8_t* buf, size_t len) -> base::Status {
    for (size_t i = 0; i < len; i++)
      buf[i] = next < bytes.size() ? bytes[next++] : 1;
    return {};
  };
  // 255, 250 and 253 are skipped; 9, 19 and 249 each give 9, and 0 gives 0.
  EXPECT_EQ(internal::RandomDigitsFrom(4, source), "9990");
}

TEST(RandomDigitsDeathTest, StopsWhenTheRandomSourceFails) {
  auto broken = [](uint8_t*, size_t) -> base::Status { return base::Fail("getrandom: boom"); };
  // The death test runs this in a child process, so the exit does not end the test program.
  EXPECT_EXIT(internal::RandomDigitsFrom(9, broken), ::testing::ExitedWithCode(1),
              "agent: random source unavailable: getrandom: boom");
}

TEST(GroupDigitsTest, InsertsTheSeparatorEveryNBytes) {
  struct Case {
    std::string s;
    int n;
    std::string sep;
    std::string want;
  } cases[] = {
      {"123456789", 3, " ", "123 456 789"},
      {"1234", 3, " ", "123 4"},
      {"123", 3, " ", "123"},
      {"", 3, " ", ""},
      {"123456789", 0, " ", "123456789"},
      {"123456789", -1, " ", "123456789"},
      {"123456", 2, "-", "12-34-56"},
      {"12345", 1, "\u2009", "1\u20092\u20093\u20094\u20095"},
      // Offsets count bytes; a character is never split.
      {"a\u00e9bc", 2, " ", "a\u00e9b c"},
      {"ab\u00e9c", 2, " ", "ab \u00e9 c"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GroupDigits(c.s, c.n, c.sep), c.want) << c.s << " " << c.n;
}

}  // namespace
}  // namespace agent
