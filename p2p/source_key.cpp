#include "p2p/source_key.h"

#include <cstring>

namespace velmora::p2p {

SourceKey source_key(const asio::ip::address& ip) {
  SourceKey k{};
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    k[10] = 0xff;
    k[11] = 0xff;
    std::memcpy(k.data() + 12, b.data(), 4);
    return k;
  }
  auto v6 = ip.to_v6();
  if (v6.is_v4_mapped()) return source_key(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
  auto b = v6.to_bytes();
  std::memcpy(k.data(), b.data(), 8);
  return k;
}

}  // namespace velmora::p2p
