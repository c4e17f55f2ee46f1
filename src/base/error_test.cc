/*
 * Checks how context and cause stack up in an Error: wrapping prepends text while the kind or
 * system code underneath stays findable through Is, and a Result hands back either a value or such
 * an error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

const ErrorKind errTest{"test: sentinel"};
const ErrorKind errOther{"test: other"};

TEST(ErrorTest, WrapPrefixesContextAndKeepsCause) {
  Error inner(errTest);
  // Each wrap puts its text in front, so the innermost message comes last. Cause peels off just
  // the outermost wrap and leaves "dial: test: sentinel".
  Error outer = Wrapf(Wrap(inner, "dial"), "connect to {}", "ws://x");
  EXPECT_EQ(outer.Message(), "connect to ws://x: dial: test: sentinel");
  EXPECT_TRUE(Is(outer, errTest));
  EXPECT_FALSE(Is(outer, errOther));
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Message(), "dial: test: sentinel");
}

TEST(ErrorTest, CodeTravelsThroughWraps) {
  Error err = Wrap(Error::FromErrno(ENOENT), "open /nope");
  EXPECT_EQ(err.Code(), std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_TRUE(Is(err, std::errc::no_such_file_or_directory));
  EXPECT_FALSE(Is(err, std::errc::permission_denied));
  EXPECT_EQ(err.Message(), "open /nope: No such file or directory");
}

TEST(ErrorTest, ResultCarriesErrorOrValue) {
  auto half = [](int n) -> Result<int> {
    // Comparing with 0 also catches negative odd numbers, since -3 % 2 is -1.
    if (n % 2 != 0) return Fail(Errorf("{} is odd", n));
    return n / 2;
  };
  EXPECT_EQ(half(4).value(), 2);
  ASSERT_FALSE(half(3).has_value());
  EXPECT_EQ(half(3).error().Message(), "3 is odd");
  EXPECT_EQ(fmt::format("{}", half(5).error()), "5 is odd");
}

}  // namespace
}  // namespace base
