/*
 * Runs Interfaces against the real host, so it needs a loopback interface that is up and holds
 * 127.0.0.1.
 */
#include "internal/platform/netif/netif.h"

#include <gtest/gtest.h>

namespace qim::netif {
namespace {

TEST(NetIf, ListsTheLoopbackInterface) {
  auto ifs = Interfaces();
  ASSERT_TRUE(ifs) << ifs.error().message();
  bool loopback = false;
  for (const Interface& i : *ifs) {
    EXPECT_GT(i.Index, 0) << i.Name;
    if (!i.Loopback) continue;
    loopback = true;
    EXPECT_TRUE(i.Up);
    bool has127 = false;
    for (const netaddr::IP& ip : i.Addresses) has127 = has127 || ip.String() == "127.0.0.1";
    EXPECT_TRUE(has127);
  }
  EXPECT_TRUE(loopback);
  // Strictly rising indices show both the order and that no index is listed twice.
  for (std::size_t k = 1; k < ifs->size(); ++k) EXPECT_LT((*ifs)[k - 1].Index, (*ifs)[k].Index);
}

}  // namespace
}  // namespace qim::netif
