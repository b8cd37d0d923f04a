#pragma once
// The relay's UDP address probe: on its port number the relay answers a
// kProbeSize-byte request with a reply of the same size carrying the source
// address it saw (a node's reflexive address). Both start with kProbeMarker,
// which has the QUIC fixed bit (0x40) clear, so they can share a socket with
// QUIC.
#include <asio/ip/udp.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace velmora::p2p::relay {

inline constexpr std::size_t kProbeSize = 40;
inline constexpr std::uint8_t kProbeMarker = 0x30;
using ProbeId = std::array<std::uint8_t, 12>;

std::array<std::uint8_t, kProbeSize> encode_probe_request(const ProbeId& id);
std::optional<ProbeId> parse_probe_request(std::span<const std::uint8_t> datagram);
std::array<std::uint8_t, kProbeSize> encode_probe_reply(const ProbeId& id, const asio::ip::udp::endpoint& observed);
struct ProbeReply {
  ProbeId id{};
  asio::ip::udp::endpoint observed;
};
std::optional<ProbeReply> parse_probe_reply(std::span<const std::uint8_t> datagram);

}  // namespace velmora::p2p::relay
