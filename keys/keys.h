#pragma once
// Key and address types shared by every layer.
#include <array>
#include <cstdint>

namespace velmora {

// A 32-byte Ed25519 public key: a participant's identity everywhere.
using PublicKey = std::array<std::uint8_t, 32>;

// The node's key pair: the 32-byte Ed25519 seed and its public key.
struct NodeKey {
  std::array<std::uint8_t, 32> secret{};
  PublicKey public_key{};
};

// An IPv4 address as its four octets in network order.
using VirtualAddr = std::array<std::uint8_t, 4>;

}  // namespace velmora
