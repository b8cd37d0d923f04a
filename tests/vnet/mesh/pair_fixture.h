#pragma once
// Helpers for the pairing tests: keys, loopback endpoints, meshes behind a
// local relay, a log capture and bounded waits.
#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/address.h"
#include "net/node_endpoint.h"
#include "p2p/endpoint.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_endpoint.h"
#include "tests/support/mesh_stop.h"
#include "vnet/mesh/mesh.h"
#include "vnet/mesh/pair.h"

namespace velmora::pair_test {

using namespace std::chrono_literals;

using test::fresh_key;
using test::LogCapture;

inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 15s) {
  return test::eventually(pred, limit);
}

// An endpoint on 127.0.0.1 with the given relay (or none) and ALPNs, online
// at the relay when it has one.
inline std::shared_ptr<p2p::Endpoint> loopback_endpoint(const NodeKey& key, std::optional<std::string> relay,
                                                        std::vector<std::string> alpns = {
                                                            std::string(mesh::kMeshAlpn),
                                                            std::string(mesh::kPairAlpn)}) {
  auto ep = test::loopback_endpoint(key, relay, std::move(alpns));
  if (relay && !eventually([&] { return ep->relay_online(); }, 20s)) throw std::runtime_error("relay offline");
  return ep;
}

// A node's network side: endpoint and mesh, with a counting
// participants-changed callback.
struct Node {
  NodeKey key;
  std::shared_ptr<p2p::Endpoint> ep;
  mesh::MeshPtr m;
  std::atomic<int> changes{0};

  Node(rt::Runtime& rt, std::optional<std::string> relay, std::string name = "", mesh::PacketSink sink = {})
      : key(fresh_key()) {
    ep = loopback_endpoint(key, relay);
    auto r = create_mesh(rt.executor(), ep, net::make_endpoint_options(relay), std::move(sink), {});
    if (!r) throw std::runtime_error(r.message());
    m = *r;
    set_device_name(*m, name);
    set_on_change(*m, [this](mesh::Mesh&) { changes.fetch_add(1); });
  }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  // Stops the mesh as a node does and waits until its tasks have let it go.
  ~Node() { test::stop_mesh(m, 10s); }
  // The participants as (name, key) pairs.
  std::vector<std::pair<std::string, PublicKey>> peers() const {
    std::vector<std::pair<std::string, PublicKey>> out;
    for (auto& p : list_peers(*m)) out.emplace_back(p.name, p.key);
    return out;
  }
};

}  // namespace velmora::pair_test
