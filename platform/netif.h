#pragma once
// Network interface configuration: the address and MTU of an interface
// given by its index (the adapter's LUID on Windows).
#include <array>
#include <cstdint>

#include "rt/result.h"

namespace velmora::netif {

// Sets the static IPv4 address `addr` with its prefix length (no gateway) on
// the interface; an address already there is replaced. Errors are OS messages.
Status set_ipv4_address(std::uint64_t ifindex, const std::array<std::uint8_t, 4>& addr, unsigned prefix);

// Sets the interface's MTU. Errors are OS messages.
Status set_mtu(std::uint64_t ifindex, std::uint32_t mtu);

}  // namespace velmora::netif
