#pragma once
// The command handler's view of the node's real `Mesh`.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "vnet/control/control.h"
#include "vnet/mesh/mesh.h"

namespace velmora::control {

// Pairing as the handler needs it, bound by the node.
struct PairingOps {
  // create_invite, then build_invite_link.
  std::function<std::string(const mesh::MeshPtr&)> create_invite_link;
  // parse_invite_link (its error text), then join_by_invite as an operation
  // to run on the node's runtime.
  std::function<Result<rt::Task<Result<VirtualAddr>>>(const mesh::MeshPtr&, std::string_view link)> start_join;
};

// `NodeOps` over `mesh`. A pairing member left empty makes `invite` or
// `join` end abnormally (the server then answers with the failed-run text).
std::shared_ptr<NodeOps> mesh_node_ops(mesh::MeshPtr mesh, PairingOps pairing = {});

// The pairing code of vnet/mesh/pair.h behind `PairingOps`, as the node binds it.
PairingOps mesh_pairing_ops();

}  // namespace velmora::control
