// Who counts as one client for what the service holds for it: an IPv6 host
// picks its addresses from a whole /64, so a new address must not buy it a
// new share.
#include <gtest/gtest.h>

#include "service/util.h"

namespace chunkup::service {
namespace {

TEST(ClientOf, AnIpv6NetworkIsOneClientAndAnIpv4AddressIsOneWhateverItsForm) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"203.0.113.7", "203.0.113.7", true},
      {"203.0.113.7", "::ffff:203.0.113.7", true},
      {"203.0.113.7", "203.0.113.8", false},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
      {"2001:db8:1:2::1", "2001:DB8:1:2:0:0:0:9", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"::1", "127.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ClientOf(c.a) == ClientOf(c.b), c.same) << c.a << " and " << c.b;
}

}  // namespace
}  // namespace chunkup::service
