// route_outbound for a 100-participant table (direct paths, and relayed
// paths through the limiter with a ceiling that never drops), and the
// acceptance checks of a received datagram.
//
//   mesh_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "net/address.h"
#include "tests/support/fresh_key.h"
#include "vnet/mesh/mesh.h"
#include "vnet/mesh/mesh_route.h"

using namespace velmora;

namespace {

class CountingLink final : public velmora::mesh::PeerLink {
 public:
  explicit CountingLink(velmora::net::PathKind kind) : kind_(kind) {}
  Status send_datagram(std::span<const std::uint8_t> p) override {
    sent.fetch_add(1, std::memory_order_relaxed);
    bytes.fetch_add(p.size(), std::memory_order_relaxed);
    return {};
  }
  velmora::net::PathInfo path_info() const override { return net::PathInfo{kind_, std::nullopt}; }
  void close(std::uint64_t, std::string_view) override {}
  std::atomic<std::uint64_t> sent{0}, bytes{0};

 private:
  velmora::net::PathKind kind_;
};

// Draws again when the first byte is zero, about once in 256 keys.
NodeKey high_key() {
  for (;;) {
    NodeKey k = test::fresh_key();
    if (k.public_key[0] != 0) return k;  // every participant below sorts lower: no dial tasks
  }
}

// Fills in only some IPv4 header fields: version 4 with a 20-byte header, total length and both
// addresses. The length is big-endian, so 1200 becomes 4 and 176. size must be at least 20, as the
// destination ends at byte 19.
std::vector<std::uint8_t> packet(const VirtualAddr& src, const VirtualAddr& dst, std::size_t size) {
  std::vector<std::uint8_t> p(size, 0x5A);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(size >> 8);
  p[3] = static_cast<std::uint8_t>(size);
  std::memcpy(p.data() + 12, src.data(), 4);
  std::memcpy(p.data() + 16, dst.data(), 4);
  return p;
}

struct Bed {
  rt::Runtime rt{1};
  std::shared_ptr<p2p::Endpoint> ep;
  velmora::mesh::MeshPtr m;
  std::vector<std::vector<std::uint8_t>> packets;
  std::vector<std::shared_ptr<CountingLink>> links;

  explicit Bed(bool relayed) {
    p2p::EndpointConfig cfg;
    cfg.key = high_key();
    cfg.alpns = {std::string(velmora::mesh::kMeshAlpn)};
    cfg.bind_addrs = {asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    auto ep_r = p2p::Endpoint::bind(std::move(cfg));
    if (!ep_r) throw std::runtime_error(ep_r.message());
    ep = *ep_r;
    auto mr = mesh::create_mesh(rt.executor(), ep, net::NetOptions{}, nullptr, {});
    if (!mr) throw std::runtime_error(mr.message());
    m = *mr;
    shutdown_mesh(*m);  // no path watcher: the flags stay as set below
    for (std::uint32_t i = 0; i < 100; ++i) {
      PublicKey k{};
      std::memcpy(k.data() + 1, &i, 4);
      auto addr = add_peer(*m, k, "p" + std::to_string(i));
      if (!addr) throw std::runtime_error(addr.message());
      auto link =
          std::make_shared<CountingLink>(relayed ? velmora::net::PathKind::Relay : velmora::net::PathKind::Direct);
      attach_link(*m, *addr, link);
      links.push_back(link);
      packets.push_back(packet(m->own_addr, *addr, 1200));
    }
    refresh_relay_flags(*m);
    // Relayed: the limiter runs for every packet with a ceiling that never drops.
    set_relay_limit(*m, relayed ? std::optional<std::uint64_t>(~std::uint64_t{0}) : std::nullopt);
  }
  ~Bed() { ep->close(); }
};

void BM_RouteOutbound(benchmark::State& state) {
  Bed bed(state.range(0) != 0);
  std::size_t i = 0;
  for (auto _ : state) {
    route_outbound(*bed.m, bed.packets[i]);
    // Moves on to the next participant each time, so the lookup does not hit the same entry over
    // and over.
    if (++i == bed.packets.size()) i = 0;
  }
  std::uint64_t sent = 0;
  for (auto& l : bed.links) sent += l->sent.load();
  if (sent != static_cast<std::uint64_t>(state.iterations())) state.SkipWithError("packets were dropped");
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) ? "relayed, limiter on" : "direct");
}
BENCHMARK(BM_RouteOutbound)->Arg(0)->Arg(1);

void BM_AcceptInbound(benchmark::State& state) {
  const VirtualAddr from{100, 71, 3, 200}, own{100, 90, 131, 193};
  auto p = packet(from, own, static_cast<std::size_t>(state.range(0)));
  std::uint64_t ok = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(p.data());
    ok += velmora::mesh::accept_inbound(p, from, own);
  }
  if (ok != static_cast<std::uint64_t>(state.iterations())) state.SkipWithError("refused");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AcceptInbound)->Arg(20)->Arg(1200);

}  // namespace

BENCHMARK_MAIN();
