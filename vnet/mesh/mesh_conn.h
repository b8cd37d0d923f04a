#pragma once
// The mesh's connection tasks: accepting, dialling and serving participants,
// the path watcher and the signs of life that reach the dial tasks. Used
// inside the mesh library only.
#include <memory>

#include "keys/keys.h"
#include "p2p/endpoint.h"
#include "rt/runtime.h"
#include "vnet/mesh/mesh.h"
#include "vnet/mesh/peer_state.h"

namespace velmora::mesh {

rt::Task<void> accept_loop(MeshPtr m);
rt::Task<void> handle_incoming(MeshPtr m, p2p::Incoming incoming);
rt::Task<void> serve_connection(MeshPtr m, p2p::Connection conn);
// Dials the participant, serves the connection and dials again, with
// back-off after failures; a kick on `state` (signs of life, waking up)
// cuts a wait short, and a connection that a reset ended (the peer
// restarted) is dialled again at once.
rt::Task<void> dial_peer(MeshPtr m, PublicKey key, VirtualAddr addr, std::shared_ptr<PeerState> state);
// The endpoint's signs of life reach the dial tasks (called by create_mesh).
void watch_life_signs(Mesh& m);
rt::Task<void> watch_paths(std::weak_ptr<Mesh> m);

// The inviting side of one pairing connection ("velmora/pair/0"); provided
// by the pairing code.
rt::Task<void> serve_pairing(MeshPtr m, p2p::Connection conn);

}  // namespace velmora::mesh
