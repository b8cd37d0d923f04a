#pragma once
// What an endpoint is bound with (its key, ALPNs, key-exchange groups,
// relay, LAN service, addresses and admission limits) and what a dial names.
#include <asio/ip/network_v4.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keys/keys.h"
#include "p2p/admission.h"

namespace velmora::p2p {

// The TLS key-exchange groups offered, in preference order, by name:
// "X25519", "secp256r1", "secp384r1" are available; any other name (such as
// "X25519MLKEM768") makes binding fail with a text that says so.
struct CryptoProvider {
  std::vector<std::string> groups;
};

// The UDP port an endpoint of this key binds when it is given no addresses:
// the same on every start, spread over 20000..29999 (below the range the
// system hands out for ports of its own choosing, above the usual fixed
// service ports).
inline constexpr std::uint16_t kStablePortFirst = 20000;
inline constexpr std::uint16_t kStablePortCount = 10000;
std::uint16_t stable_port(const PublicKey& key);

struct EndpointConfig {
  NodeKey key;
  std::vector<std::string> alpns;                 // in preference order; at least one
  std::shared_ptr<const CryptoProvider> crypto;   // null: X25519, secp256r1, secp384r1
  std::optional<std::string> relay_url;           // nullopt: relays disabled
  // LAN discovery by multicast DNS under this service name (empty: off).
  std::string lan_service;
  // Addresses to bind; empty: 0.0.0.0 and [::] on the key's own port
  // (stable_port), each on any free port when that one is taken.
  std::vector<asio::ip::udp::endpoint> bind_addrs;
  // Networks that never carry a direct path: addresses in them are neither
  // offered, nor probed, nor answered. A network that this host routes into
  // a tunnel over its own connections belongs here: a "direct" path into it
  // would run inside the very connection it is meant to carry, where probes
  // can still come back while the connection's own packets go round in
  // circles and are lost.
  std::vector<asio::ip::network_v4> no_direct_nets;
  // Limits on new incoming handshakes, checked before any state is made for
  // them (see p2p/admission.h). Peers whose connection on the first ALPN
  // stayed up a few seconds count as known and keep a share of the slots.
  AdmissionLimits admission;
};

// Where to dial: the peer's key, optionally its relay and known direct
// addresses. With a direct address the packets go there; without one they go
// through the endpoint's own relay session (relay_url is informational: an
// endpoint holds one session, to the relay it was bound with).
struct DialTarget {
  PublicKey key{};
  std::optional<std::string> relay_url;
  std::vector<asio::ip::udp::endpoint> direct_addrs;
};

}  // namespace velmora::p2p
