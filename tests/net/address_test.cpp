#include <gtest/gtest.h>

#include <cstring>

#include "net/address.h"

namespace velmora {
namespace {

PublicKey key_with_prefix(std::uint64_t n) {
  PublicKey k{};
  std::memcpy(k.data(), &n, sizeof n);  // little-endian host
  return k;
}

TEST(AddressForKey, KnownDigests) {
  PublicKey zeros{};
  PublicKey counting{};
  for (int i = 0; i < 32; ++i) counting[i] = static_cast<std::uint8_t>(i);
  struct {
    PublicKey key;
    const char* want;
  } cases[] = {
      {zeros, "100.90.131.193"},            // digest 2A DA 83 C1
      {counting, "100.104.233.87"},         // digest E5 28 E9 57
      {key_with_prefix(105056), "100.64.0.1"},       // digest D1 00 00 00: host bits all zero
      {key_with_prefix(74751), "100.127.255.254"},   // digest 1C 3F FF FF: host bits all one
  };
  for (const auto& c : cases) EXPECT_EQ(net::addr_to_string(net::address_for_key(c.key)), c.want);
}

TEST(AddressForKey, AlwaysInsideTheRangeAndNeverItsEnds) {
  for (std::uint64_t n = 0; n < 20000; ++n) {
    auto a = net::address_for_key(key_with_prefix(n * 7919));
    ASSERT_EQ(a[0], 100);
    ASSERT_GE(a[1], 64);
    ASSERT_LE(a[1], 127);
    ASSERT_NE(net::addr_to_string(a), "100.64.0.0");
    ASSERT_NE(net::addr_to_string(a), "100.127.255.255");
  }
}

}  // namespace
}  // namespace velmora
