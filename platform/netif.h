#pragma once
// Network interfaces: the list of the host's interface addresses, and the
// configuration (address, MTU) of an interface given by its index (the
// adapter's LUID on Windows).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rt/result.h"

namespace velmora::platform::netif {

// One IPv4 or IPv6 address of an interface, with that interface's state.
struct InterfaceAddress {
  std::string name;  // the interface's name
  bool ipv6 = false;
  // The address in network order: the first 4 bytes for IPv4.
  std::array<std::uint8_t, 16> address{};
  bool up = false;
  bool loopback = false;
  bool multicast = false;
  std::optional<std::uint32_t> mtu;  // none: the system would not say
};

// Every IPv4 and IPv6 address of the host's interfaces, in the system's
// order (an interface with no address is not listed). Errors are OS messages.
Result<std::vector<InterfaceAddress>> interfaces();

// Sets the static IPv4 address `addr` with its prefix length (no gateway) on
// the interface; an address already there is replaced. Errors are OS messages.
Status set_ipv4_address(std::uint64_t ifindex, const std::array<std::uint8_t, 4>& addr, unsigned prefix);

// Sets the interface's MTU. Errors are OS messages.
Status set_mtu(std::uint64_t ifindex, std::uint32_t mtu);

}  // namespace velmora::platform::netif
