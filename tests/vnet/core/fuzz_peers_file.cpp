// Feeds arbitrary bytes to the participants list reader and checks what it
// promises for every input: valid keys, cleaned names, no repeated keys, and
// a list that survives a write and a second read unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/node_key.h"
#include "vnet/core/config.h"
#include "vnet/core/names.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto load = velmora::core::peers_from_bytes(bytes);
  if (load.state == velmora::core::PeersFileState::Missing) std::abort();
  for (std::size_t i = 0; i < load.peers.size(); ++i) {
    const auto& p = load.peers[i];
    if (!velmora::net::is_curve_point(p.key)) std::abort();
    if (velmora::core::clean_peer_name(p.name) != p.name) std::abort();
    for (std::size_t j = 0; j < i; ++j)
      if (load.peers[j].key == p.key) std::abort();
  }
  auto again = velmora::core::peers_from_bytes(velmora::core::peers_file_text(load.peers));
  if (again.state != velmora::core::PeersFileState::Read || again.peers != load.peers) std::abort();
  return 0;
}
