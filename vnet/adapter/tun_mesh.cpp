// The adapter thread's loop bound to the node's mesh.
#include "vnet/mesh/mesh.h"
#include "vnet/mesh/mesh_route.h"
#include "vnet/adapter/tun.h"

namespace velmora::adapter {

void run_adapter_loop(std::string name, std::filesystem::path library_path, std::shared_ptr<mesh::Mesh> mesh,
                      std::shared_ptr<AdapterSessionSlot> slot, std::shared_ptr<std::atomic<bool>> stop,
                      std::shared_ptr<AdapterState> state) {
  AdapterRoute route;
  route.own_addr = mesh->own_addr;
  route.read_on = mesh->endpoint;
  route.route_outbound = [mesh = std::move(mesh)](std::span<const std::uint8_t> packet) {
    route_outbound(*mesh, packet);
  };
  run_adapter_loop(std::move(name), std::move(library_path), std::move(route), std::move(slot), std::move(stop),
                   std::move(state));
}

}  // namespace velmora::adapter
