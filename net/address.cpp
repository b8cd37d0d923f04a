#include "net/address.h"

#include <blake3.h>
#include <fmt/format.h>

namespace velmora::net {

VirtualAddr address_for_key(const PublicKey& key) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, key.data(), key.size());
  std::uint8_t d[4];
  blake3_hasher_finalize(&h, d, sizeof d);
  // The second octet stays within 64 to 127: a d[1] of 0xDA leaves 0x1A, which is 26, and gives
  // 90.
  VirtualAddr a{100, static_cast<std::uint8_t>(64 + (d[1] & 0x3F)), d[2], d[3]};
  const bool all_zero = (d[1] & 0x3F) == 0 && d[2] == 0 && d[3] == 0;
  const bool all_one = (d[1] & 0x3F) == 0x3F && d[2] == 0xFF && d[3] == 0xFF;
  // The two replaced values are the network and broadcast addresses of the range.
  if (all_zero) a = {100, 64, 0, 1};
  if (all_one) a = {100, 127, 255, 254};
  return a;
}

std::string addr_to_string(const VirtualAddr& a) { return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]); }

}  // namespace velmora::net
