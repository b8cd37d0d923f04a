#pragma once
// What limits per source address count by: an IPv4 address (as
// ::ffff:a.b.c.d, the same for its IPv4-mapped IPv6 form), or the /64
// network of an IPv6 address. One host usually holds a whole /64: counting
// its addresses one by one would let it take as much as it likes.
#include <asio/ip/address.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace velmora::p2p {

using SourceKey = std::array<std::uint8_t, 16>;

SourceKey source_key(const asio::ip::address& ip);

struct SourceKeyHash {
  std::size_t operator()(const SourceKey& k) const noexcept {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
  }
};

}  // namespace velmora::p2p
