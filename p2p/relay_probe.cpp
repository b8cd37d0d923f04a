#include "p2p/relay_probe.h"

#include <algorithm>

namespace velmora::p2p::relay {

namespace {

constexpr std::array<std::uint8_t, 4> kProbeMagic = {'v', 'r', 'l', 'y'};
constexpr std::uint8_t kProbeRequest = 1;
constexpr std::uint8_t kProbeReply = 2;

std::array<std::uint8_t, kProbeSize> probe_base(std::uint8_t kind, const ProbeId& id) {
  std::array<std::uint8_t, kProbeSize> d{};
  d[0] = kProbeMarker;
  std::copy(kProbeMagic.begin(), kProbeMagic.end(), d.begin() + 1);
  d[5] = kind;
  std::copy(id.begin(), id.end(), d.begin() + 6);
  return d;
}
bool probe_head_ok(std::span<const std::uint8_t> d, std::uint8_t kind) {
  return d.size() == kProbeSize && d[0] == kProbeMarker && std::equal(kProbeMagic.begin(), kProbeMagic.end(), d.begin() + 1) &&
         d[5] == kind;
}
ProbeId probe_id(std::span<const std::uint8_t> d) {
  ProbeId id;
  std::copy(d.begin() + 6, d.begin() + 18, id.begin());
  return id;
}
}  // namespace

std::array<std::uint8_t, kProbeSize> encode_probe_request(const ProbeId& id) { return probe_base(kProbeRequest, id); }

std::optional<ProbeId> parse_probe_request(std::span<const std::uint8_t> datagram) {
  if (!probe_head_ok(datagram, kProbeRequest)) return std::nullopt;
  return probe_id(datagram);
}

std::array<std::uint8_t, kProbeSize> encode_probe_reply(const ProbeId& id, const asio::ip::udp::endpoint& observed) {
  auto d = probe_base(kProbeReply, id);
  asio::ip::address a = observed.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v4()) {
    d[18] = 4;
    auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), d.begin() + 19);
  } else {
    d[18] = 6;
    auto b = a.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), d.begin() + 19);
  }
  d[35] = std::uint8_t(observed.port() >> 8);
  d[36] = std::uint8_t(observed.port());
  return d;
}

std::optional<ProbeReply> parse_probe_reply(std::span<const std::uint8_t> datagram) {
  if (!probe_head_ok(datagram, kProbeReply)) return std::nullopt;
  ProbeReply r;
  r.id = probe_id(datagram);
  asio::ip::address addr;
  if (datagram[18] == 4) {
    asio::ip::address_v4::bytes_type b;
    std::copy(datagram.begin() + 19, datagram.begin() + 23, b.begin());
    addr = asio::ip::address_v4(b);
  } else if (datagram[18] == 6) {
    asio::ip::address_v6::bytes_type b;
    std::copy(datagram.begin() + 19, datagram.begin() + 35, b.begin());
    addr = asio::ip::address_v6(b);
  } else {
    return std::nullopt;
  }
  r.observed = asio::ip::udp::endpoint(addr, std::uint16_t((datagram[35] << 8) | datagram[36]));
  return r;
}

}  // namespace velmora::p2p::relay
