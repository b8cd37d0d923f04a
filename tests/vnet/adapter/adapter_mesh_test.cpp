// End to end: two nodes whose meshes talk over loopback, each with its
// adapter in a namespace of its own. A ping from one namespace to the other
// node's address crosses adapter, mesh, peer connection, mesh and adapter,
// and its answer comes back the same way.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

#include "net/address.h"
#include "net/node_endpoint.h"
#include "net/node_key.h"
#include "adapter_wait.h"
#include "p2p/endpoint.h"
#include "rt/runtime.h"
#include "vnet/mesh/mesh.h"
#include "vnet/adapter/tun.h"

namespace velmora::test {
namespace {

struct Node {
  NodeKey key;
  std::shared_ptr<p2p::Endpoint> ep;
  mesh::MeshPtr mesh;
  std::shared_ptr<adapter::AdapterSessionSlot> slot = std::make_shared<adapter::AdapterSessionSlot>();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<adapter::AdapterState> state = std::make_shared<adapter::AdapterState>();
  std::thread adapter;
  std::future<void> adapter_done;

  Node(rt::Runtime& rt, std::uint8_t seed) {
    std::array<std::uint8_t, 32> secret{};
    secret.fill(seed);
    key = net::node_key_from_secret(secret);
    p2p::EndpointConfig cfg;
    cfg.key = key;
    cfg.alpns = {std::string(mesh::kMeshAlpn), std::string(mesh::kPairAlpn)};
    cfg.bind_addrs = {asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    auto ep_or = p2p::Endpoint::bind(std::move(cfg));
    if (!ep_or) throw std::runtime_error("bind: " + ep_or.message());
    ep = *ep_or;
    // The node's packet sink: into the adapter when it is up.
    auto sink = [slot = slot](mesh::Mesh&, std::span<const std::uint8_t> p) { adapter_packet_sink(*slot, p); };
    auto m = mesh::create_mesh(rt.executor(), ep, net::make_endpoint_options(std::nullopt), sink, {});
    if (!m) throw std::runtime_error("mesh: " + m.message());
    mesh = *m;
  }

  void start_adapter(const Netns& ns) {
    auto done = std::make_shared<std::promise<void>>();
    adapter_done = done->get_future();
    adapter = ns.thread([this, done] {
      run_adapter_loop("Velmora", ADAPTER_LIBRARY, mesh, slot, stop, state);
      done->set_value();
    });
  }

  bool up() const {
    std::lock_guard lock(state->mutex);
    return state->up;
  }

  // The node's stop order: adapter flag and session, then mesh and endpoint.
  bool stop_all() {
    stop->store(true);
    shutdown_adapter_session(*slot);
    bool ended = true;
    if (adapter.joinable()) {
      ended = adapter_done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
      if (ended) {
        adapter.join();
      } else {
        adapter.detach();
      }
    }
    shutdown_mesh(*mesh);
    ep->close();
    return ended;
  }
};

TEST(AdapterMesh, PingCrossesTwoNodes) {
  rt::Runtime rt(4);
  Node a(rt, 0x11), b(rt, 0x22);
  set_direct_hint(*a.mesh, b.key.public_key, b.ep->local_addrs());
  set_direct_hint(*b.mesh, a.key.public_key, a.ep->local_addrs());
  ASSERT_TRUE(add_peer(*a.mesh, b.key.public_key, "b"));
  ASSERT_TRUE(add_peer(*b.mesh, a.key.public_key, "a"));
  const VirtualAddr addr_a = a.mesh->own_addr, addr_b = b.mesh->own_addr;
  ASSERT_TRUE(wait_until([&] { return connection_for(*a.mesh, addr_b) && connection_for(*b.mesh, addr_a); },
                         std::chrono::seconds(20)));

  Netns ns_a, ns_b;
  a.start_adapter(ns_a);
  b.start_adapter(ns_b);
  ASSERT_TRUE(wait_until([&] { return a.up() && b.up(); }));

  const auto ping = ns_a.exec({"ping", "-n", "-c", "3", "-i", "0.2", "-W", "3", net::addr_to_string(addr_b)});
  EXPECT_EQ(ping.exit_code, 0) << ping.output;
  EXPECT_EQ(a.mesh->spoofed.load() + b.mesh->spoofed.load(), 0u);

  EXPECT_TRUE(a.stop_all());
  EXPECT_TRUE(b.stop_all());
}

}  // namespace
}  // namespace velmora::test
