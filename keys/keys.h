#pragma once
// Key and address types shared by every layer.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velmora {

// A 32-byte Ed25519 public key: a participant's identity everywhere.
using PublicKey = std::array<std::uint8_t, 32>;

// Hash of a public key for unordered containers: keys are uniformly
// distributed, so their first bytes serve.
struct PublicKeyHash {
  std::size_t operator()(const PublicKey& k) const noexcept {
    std::size_t h;
    static_assert(sizeof h <= sizeof(PublicKey));
    std::memcpy(&h, k.data(), sizeof h);
    return h;
  }
};

// The node's key pair: the 32-byte Ed25519 seed and its public key.
struct NodeKey {
  std::array<std::uint8_t, 32> secret{};
  PublicKey public_key{};
};

// An IPv4 address as its four octets in network order.
using VirtualAddr = std::array<std::uint8_t, 4>;

}  // namespace velmora
