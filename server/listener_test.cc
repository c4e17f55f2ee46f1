/*
 * Checks that SourceKey gives equal keys to addresses that belong under one per-address limit,
 * different keys to the rest, and an empty key to text that is no address.
 */
#include "server/listener.h"

#include <gtest/gtest.h>

namespace signal_server {
namespace {

TEST(SourceKeyTest, GroupsIPv4ByAddressAndIPv6ByItsSlash56) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.1", true},
      {"192.0.2.1", "192.0.2.2", false},
      {"::ffff:192.0.2.1", "192.0.2.1", true},
      {"2001:db8:1:100::1", "2001:db8:1:100::2", true},
      // Another /64 of the same /56: one subscriber.
      {"2001:db8:1:100::1", "2001:db8:1:1ff::1", true},
      {"2001:db8:1:100::1", "2001:db8:1:200::1", false},
      {"2001:db8:1:100::1", "2001:db8:2:100::1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.a, c.b));
    std::string a = SourceKey(c.a), b = SourceKey(c.b);
    // Two rejected addresses would both give an empty key and compare equal, so a pair expected to
    // match could pass without being grouped.
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a == b, c.same) << a << " " << b;
  }
  EXPECT_EQ(SourceKey("not an address"), "");
}

}  // namespace
}  // namespace signal_server
