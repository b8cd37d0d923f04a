// Untrusted input of the direct-path layer: multicast DNS messages from the
// LAN and probe packets from anywhere (and the contents of a probe box, as
// a peer with our key could send them).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "p2p/mdns.h"
#include "p2p/path_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  static const NodeKey self = [] {
    NodeKey k;
    k.secret.fill(7);
    return k;
  }();
  static const p2p::paths::BoxKeys box = p2p::paths::box_keys(self);
  std::span<const std::uint8_t> in(data, size);
  for (const auto& a : p2p::mdns::parse_announcements(in, "velmora")) (void)p2p::mdns::verify(a);
  (void)p2p::mdns::is_query_for(in, "velmora");
  if (auto sender = p2p::paths::sender_of(in)) (void)p2p::paths::open(box, *sender, in);
  // The contents of a box as if it had opened: what decodes encodes back
  // to the same bytes.
  if (auto m = p2p::paths::decode(in)) {
    auto again = p2p::paths::encode(*m);
    if (again.size() != size || !std::equal(again.begin(), again.end(), data)) __builtin_trap();
  }
  return 0;
}
