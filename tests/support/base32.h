/*
 * Turns a public key into text by regrouping its bytes into five-bit digits.
 */
#pragma once
// RFC 4648 base32 without padding, for building test inputs.
#include <cstdint>
#include <string>

#include "keys/keys.h"

namespace velmora::test {

inline std::string base32(const PublicKey& k) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (auto b : k) {
    // Bits pushed off the top were already emitted; at most 4 are pending here.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += alphabet[(acc >> bits) & 31];
    }
  }
  // A 32-byte key leaves 1 bit, which gets four zero bits on its right.
  if (bits > 0) out += alphabet[(acc << (5 - bits)) & 31];
  return out;
}

}  // namespace velmora::test
