#pragma once
// Ending a test's mesh the way the node ends its own.
#include <chrono>
#include <memory>

#include "tests/support/eventually.h"
#include "vnet/mesh/mesh.h"

namespace velmora::test {

// Stops `m` as the node does (its tasks aborted, its endpoint closed), drops
// it and waits up to `limit` until its tasks have let it go too. True when
// they did; `m` is empty afterwards either way.
inline bool stop_mesh(mesh::MeshPtr& m, std::chrono::milliseconds limit) {
  shutdown_mesh(*m);
  m->endpoint->close();
  std::weak_ptr<mesh::Mesh> gone = m;
  m.reset();
  return eventually([&] { return gone.expired(); }, limit);
}

}  // namespace velmora::test
