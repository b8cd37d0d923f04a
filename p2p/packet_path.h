#pragma once
// Where one packet came from, or where a connection's packets go.
#include <asio/ip/udp.hpp>

#include "keys/keys.h"
#include "p2p/path_kind.h"

namespace velmora::p2p {

struct PacketPath {
  PathKind kind = PathKind::Unknown;
  asio::ip::udp::endpoint addr;  // Direct
  PublicKey relay_peer{};        // Relay: the key the relay addresses
};

}  // namespace velmora::p2p
