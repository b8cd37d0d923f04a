// The header checks of both directions on arbitrary bytes: no crash, no read
// beyond the buffer, and an accepted datagram always passes the outbound
// checks when its destination is in 100.64.0.0/10.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "vnet/mesh/mesh.h"
#include "vnet/mesh/mesh_route.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> d(data, size);
  auto dst = velmora::mesh::outbound_destination(d);
  if (size >= 20) {
    const velmora::VirtualAddr from{data[12], data[13], data[14], data[15]};
    const velmora::VirtualAddr own{data[16], data[17], data[18], data[19]};
    bool ok = velmora::mesh::accept_inbound(d, from, own);
    if (ok && own[0] == 100 && (own[1] & 0xC0) == 0x40 && (!dst || *dst != own)) std::abort();
    if (dst && !ok) std::abort();
  } else if (dst) {
    std::abort();
  }
  return 0;
}
