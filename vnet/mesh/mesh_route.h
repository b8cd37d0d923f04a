#pragma once
// Routing of adapter packets: outbound to the participant that owns the
// destination, the acceptance checks of received datagrams, and the relay
// ceiling with its token buckets.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "keys/keys.h"
#include "vnet/mesh/peer_state.h"

namespace velmora::mesh {

struct Mesh;

// Sends one IPv4 packet from the adapter to the participant that owns its
// destination, or drops it (counted where the mesh counts). Read locks only;
// never waits for the network; never reports a failure.
void route_outbound(Mesh& m, std::span<const std::uint8_t> packet);
// Sends `packet` as one datagram on the live connection of `addr`, if any.
// No checks, no limiter, no counters; failures are ignored.
void send_to_address(Mesh& m, const VirtualAddr& addr, std::vector<std::uint8_t> packet);
// Ceiling in kbit/s per participant on relayed paths; nullopt = unlimited.
void set_relay_limit(Mesh& m, std::optional<std::uint64_t> kbps);
std::optional<std::uint64_t> relay_limit(const Mesh& m);
// Sets every participant's relay flag from its connection's current path.
void refresh_relay_flags(Mesh& m);

// The header checks of outbound routing: the destination of a packet that
// may be routed, nullopt when it is dropped uncounted.
std::optional<VirtualAddr> outbound_destination(std::span<const std::uint8_t> packet);
// The acceptance checks of a received datagram.
bool accept_inbound(std::span<const std::uint8_t> d, const VirtualAddr& from, const VirtualAddr& own);
// One relay-limiter decision for a packet of `n` bytes at `now` with the
// ceiling `rate` (bytes/s, not unlimited): true when it may pass.
bool relay_bucket_admit(RelayBucket& b, std::uint64_t rate, std::size_t n, Clock::time_point now);

}  // namespace velmora::mesh
