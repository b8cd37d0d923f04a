// The interface list, read in a network namespace of the test's own with
// interfaces of known state: address, flags and MTU of each.
#include "platform/netif.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/netns.h"

namespace velmora::platform::netif {
namespace {

const InterfaceAddress* find(const std::vector<InterfaceAddress>& list, const std::string& name, bool ipv6,
                             std::vector<std::uint8_t> prefix) {
  for (const auto& a : list) {
    if (a.name == name && a.ipv6 == ipv6 && std::equal(prefix.begin(), prefix.end(), a.address.begin())) return &a;
  }
  return nullptr;
}

TEST(Netif, ListsEveryAddressWithItsInterfaceState) {
  // This thread (and the commands it starts) in a namespace of its own.
  ASSERT_NO_THROW(test::enter_fresh_netns()) << "needs root";
  ASSERT_EQ(std::system("ip link add nva0 type veth peer name nvb0"
                        " && ip link set nva0 mtu 1280 up && ip link set nvb0 multicast off up"
                        " && ip addr add 10.77.1.1/24 dev nva0 && ip addr add fd00:77::1/64 dev nva0 nodad"
                        " && ip addr add 10.77.2.1/24 dev nvb0"
                        " && ip link add nvc0 type veth peer name nvd0 && ip addr add 10.77.3.1/24 dev nvc0"),
            0);
  auto list = interfaces();
  ASSERT_TRUE(list) << list.message();

  struct Case {
    const char* name;
    bool ipv6;
    std::vector<std::uint8_t> addr;
    bool up, loopback, multicast;
    std::uint32_t mtu;
  };
  const Case cases[] = {
      {"lo", false, {127, 0, 0, 1}, true, true, false, 65536},
      {"lo", true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, true, true, false, 65536},
      {"nva0", false, {10, 77, 1, 1}, true, false, true, 1280},
      {"nva0", true, {0xfd, 0x00, 0, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, true, false, true, 1280},
      {"nvb0", false, {10, 77, 2, 1}, true, false, false, 1500},
      {"nvc0", false, {10, 77, 3, 1}, false, false, true, 1500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.ipv6 ? " v6" : " v4"));
    const auto* a = find(*list, c.name, c.ipv6, c.addr);
    ASSERT_NE(a, nullptr);
    if (!c.ipv6) {
      for (int i = 4; i < 16; ++i) EXPECT_EQ(a->address[i], 0);
    }
    EXPECT_EQ(a->up, c.up);
    EXPECT_EQ(a->loopback, c.loopback);
    EXPECT_EQ(a->multicast, c.multicast);
    ASSERT_TRUE(a->mtu.has_value());
    EXPECT_EQ(*a->mtu, c.mtu);
  }
  // The interfaces without an address (the peers nvd0) are not listed.
  for (const auto& a : *list) EXPECT_NE(a.name, "nvd0");
}

}  // namespace
}  // namespace velmora::platform::netif
