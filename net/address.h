#pragma once
// Virtual addresses in 100.64.0.0/10, computed from a public key alone.
#include <string>

#include "keys/keys.h"

namespace velmora::net {

// BLAKE3 of the 32 key bytes; the 22 host bits are (h1 & 0x3F), h2, h3.
// Host part all zeros gives 100.64.0.1, all ones gives 100.127.255.254.
VirtualAddr address_for_key(const PublicKey& key);

// Dotted decimal form, for example "100.90.131.193".
std::string addr_to_string(const VirtualAddr& addr);

}  // namespace velmora::net
