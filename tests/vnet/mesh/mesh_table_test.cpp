// The participant table, outbound routing with its relay limiter, relay
// flags and status rows, on a mesh whose connections are in-memory links.
#include <gtest/gtest.h>

#include <map>

#include "mesh_fixture.h"
#include "net/node_key.h"
#include "vnet/mesh/mesh_route.h"
#include "vnet/mesh/mesh_status.h"

using namespace velmora;
using namespace velmora::mesh_test;

namespace {

// A key whose first byte is neither 0x00 nor 0xFF, so keys made with
// key_with(0x00, ..) sort lower and keys made with key_with(0xFF, ..) higher.
NodeKey middle_key() {
  for (;;) {
    auto k = fresh_key();
    if (k.public_key[0] != 0x00 && k.public_key[0] != 0xFF) return k;
  }
}

struct TableMesh {
  rt::Runtime rt{2};
  NodeKey own = middle_key();
  std::shared_ptr<p2p::Endpoint> ep = loopback_endpoint(own);
  velmora::mesh::MeshPtr m;
  std::vector<std::vector<std::uint8_t>> delivered;

  explicit TableMesh(std::vector<velmora::core::SavedPeer> initial = {}) {
    auto r = velmora::mesh::create_mesh(rt.executor(), ep, velmora::net::make_endpoint_options(std::nullopt), nullptr,
                                        initial);
    if (!r) throw std::runtime_error(r.message());
    m = *r;
  }
  // The aborted tasks let go of the mesh while the runtime still runs.
  ~TableMesh() { test::stop_mesh(m, 5s); }
  VirtualAddr add(const PublicKey& k, std::string name = "") {
    auto r = add_peer(*m, k, std::move(name));
    if (!r) throw std::runtime_error(r.message());
    return *r;
  }
  bool has_dial_task(const PublicKey& k) {
    std::shared_lock lk(m->peers.mu);
    return m->peers.by_addr.at(velmora::mesh::addr_key(velmora::net::address_for_key(k))).dial_task.has_value();
  }
};

// Two different keys (both sorting below middle keys) with the same address.
std::pair<PublicKey, PublicKey> colliding_keys() {
  std::map<std::uint32_t, PublicKey> seen;
  for (std::uint32_t i = 0;; ++i) {
    PublicKey k = key_with(0x00, 0x11);
    std::memcpy(k.data() + 1, &i, 4);
    auto [it, fresh] = seen.emplace(velmora::mesh::addr_key(velmora::net::address_for_key(k)), k);
    if (!fresh) return {it->second, k};
  }
}

}  // namespace

TEST(MeshTable, AddPeerRefusesOwnKeyAndTakenAddress) {
  TableMesh t;
  auto own = add_peer(*t.m, t.own.public_key, "я");
  ASSERT_FALSE(own);
  EXPECT_EQ(own.message(), "это ключ этого же компьютера — нужен ключ другого");

  auto [first, second] = colliding_keys();
  VirtualAddr a = t.add(first, "Первый");
  auto clash = add_peer(*t.m, second, "Второй");
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.message(), "адрес " + net::addr_to_string(a) + " уже занят участником «Первый»");
  auto peers = list_peers(*t.m);
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].key, first);
  EXPECT_EQ(peers[0].name, "Первый");
  // The same collision with an empty name shows «».
  t.add(first, "");
  EXPECT_EQ(add_peer(*t.m, second, "x").message(), "адрес " + net::addr_to_string(a) + " уже занят участником «»");
  // Removing the other key that maps to the same address removes nothing.
  EXPECT_FALSE(remove_peer(*t.m, second));
  EXPECT_TRUE(is_member(*t.m, first));
  EXPECT_FALSE(is_member(*t.m, second));
}

TEST(MeshTable, ReAddRenamesAndKeepsStateAndDialTask) {
  TableMesh t;
  PublicKey higher = key_with(0xFF, 0x22), lower = key_with(0x00, 0x22);
  VirtualAddr a = t.add(higher, "old");
  t.add(lower, "low");
  // Only the participant whose key sorts above ours is dialled.
  EXPECT_TRUE(t.has_dial_task(higher));
  EXPECT_FALSE(t.has_dial_task(lower));

  auto st = peer_state_for(*t.m, a);
  ASSERT_TRUE(st);
  st->tx_pkts = 7;
  std::optional<rt::JoinHandle<void>> task;
  {
    std::shared_lock lk(t.m->peers.mu);
    task = t.m->peers.by_addr.at(velmora::mesh::addr_key(a)).dial_task;
  }
  auto again = add_peer(*t.m, higher, "new");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, a);
  EXPECT_EQ(peer_state_for(*t.m, a), st);
  EXPECT_EQ(st->tx_pkts.load(), 7u);
  {
    std::shared_lock lk(t.m->peers.mu);
    const auto& e = t.m->peers.by_addr.at(velmora::mesh::addr_key(a));
    EXPECT_EQ(e.name, "new");
    ASSERT_TRUE(e.dial_task);
    EXPECT_FALSE(task->is_finished());
  }
  // Removing and adding again gives a fresh state.
  EXPECT_TRUE(remove_peer(*t.m, higher));
  EXPECT_TRUE(eventually([&] { return task->is_finished(); }));
  EXPECT_FALSE(remove_peer(*t.m, higher));
  t.add(higher);
  EXPECT_NE(peer_state_for(*t.m, a), st);
  EXPECT_EQ(peer_state_for(*t.m, a)->tx_pkts.load(), 0u);
}

TEST(MeshTable, RemoveClosesTheConnectionWithRemoved) {
  TableMesh t;
  PublicKey k = key_with(0x00, 0x33);
  VirtualAddr a = t.add(k);
  auto link = std::make_shared<FakeLink>();
  attach_link(*t.m, a, link);
  EXPECT_EQ(connection_for(*t.m, a), link);
  EXPECT_TRUE(remove_peer(*t.m, k));
  EXPECT_EQ(connection_for(*t.m, a), nullptr);
  ASSERT_EQ(link->closes.size(), 1u);
  EXPECT_EQ(link->closes[0], (std::pair<std::uint64_t, std::string>{2, "removed"}));

  // A second link for one address replaces the first with 0 "replaced".
  auto l1 = std::make_shared<FakeLink>(), l2 = std::make_shared<FakeLink>();
  attach_link(*t.m, a, l1);
  attach_link(*t.m, a, l2);
  EXPECT_EQ(connection_for(*t.m, a), l2);
  ASSERT_EQ(l1->closes.size(), 1u);
  EXPECT_EQ(l1->closes[0], (std::pair<std::uint64_t, std::string>{0, "replaced"}));
}

TEST(MeshTable, ListPeersSortsByNameBytesThenKey) {
  TableMesh t;
  const std::vector<std::pair<std::string, std::uint8_t>> adds = {
      {"ёж", 1}, {"alpha", 2}, {"Zeta", 3}, {"яблоко", 4}, {"Ёж", 5}, {"", 6}, {"same", 9}, {"same", 8}};
  for (auto& [name, fill] : adds) t.add(key_with(0x00, fill), name);
  std::vector<std::pair<std::string, std::uint8_t>> got;
  for (auto& p : list_peers(*t.m)) got.emplace_back(p.name, p.key[1]);
  const std::vector<std::pair<std::string, std::uint8_t>> want = {
      {"", 6}, {"Zeta", 3}, {"alpha", 2}, {"same", 8}, {"same", 9}, {"Ёж", 5}, {"яблоко", 4}, {"ёж", 1}};
  EXPECT_EQ(got, want);
}

TEST(MeshTable, CreateMeshStopsAtTheFirstRefusal) {
  rt::Runtime rt(2);
  auto own = fresh_key();
  auto ep = loopback_endpoint(own);
  std::vector<velmora::core::SavedPeer> initial = {
      {key_with(0x00, 1), "a"}, {own.public_key, "self"}, {key_with(0x00, 2), "b"}};
  auto r = velmora::mesh::create_mesh(rt.executor(), ep, velmora::net::make_endpoint_options(std::nullopt), nullptr,
                                      initial);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.message(), "это ключ этого же компьютера — нужен ключ другого");
  ep->close();
}

TEST(MeshTable, NamesCallbackAndShutdown) {
  TableMesh t({{key_with(0x00, 1), "a"}, {key_with(0xFF, 2), "b"}});
  EXPECT_EQ(t.m->own_key, t.own.public_key);
  EXPECT_EQ(t.m->own_addr, velmora::net::address_for_key(t.own.public_key));
  EXPECT_EQ(list_peers(*t.m).size(), 2u);

  set_device_name(*t.m, "  Мой#ноут\n ");
  EXPECT_EQ(device_name(*t.m), "Мойноут");

  notify_peers_changed(*t.m);  // nothing installed: nothing happens
  int first = 0, second = 0;
  std::size_t seen = 0;
  set_on_change(*t.m, [&](mesh::Mesh&) { ++first; });
  // The callback may call back into the mesh (no lock is held).
  set_on_change(*t.m, [&](mesh::Mesh& m) {
    ++second;
    seen = list_peers(m).size();
  });
  notify_peers_changed(*t.m);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(seen, 2u);

  shutdown_mesh(*t.m);
  shutdown_mesh(*t.m);
  EXPECT_EQ(list_peers(*t.m).size(), 2u);
  std::shared_lock lk(t.m->peers.mu);
  auto& e = t.m->peers.by_addr.at(velmora::mesh::addr_key(velmora::net::address_for_key(key_with(0xFF, 2))));
  ASSERT_TRUE(e.dial_task);
  EXPECT_TRUE(eventually([&] { return e.dial_task->is_finished(); }));
}

// ---------------------------------------------------------------------------
// Routing

TEST(MeshRoute, HeaderChecksAndNoRoute) {
  TableMesh t;
  VirtualAddr peer = t.add(key_with(0x00, 1));
  VirtualAddr idle = t.add(key_with(0x00, 2));  // a participant without a connection
  auto link = std::make_shared<FakeLink>();
  attach_link(*t.m, peer, link);
  auto st = peer_state_for(*t.m, peer);
  const VirtualAddr own = t.m->own_addr;

  auto v6 = ipv4(own, peer);
  v6[0] = 0x65;
  auto hl16 = ipv4(own, peer);
  hl16[0] = 0x44;
  auto too_long = ipv4(own, peer);
  too_long[3] += 1;
  auto below_hl = ipv4(own, peer);
  below_hl[2] = 0;
  below_hl[3] = 19;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> pkt;
    std::uint64_t sent, no_route;
  };
  VirtualAddr nobody{100, 64, 0, 1};
  if (nobody == peer || nobody == idle) nobody[3] = 2;
  auto short19 = ipv4(own, peer);
  short19.resize(19);
  const Case cases[] = {
      {"19 bytes", short19, 0, 0},
      {"IPv6", v6, 0, 0},
      {"header length 16", hl16, 0, 0},
      {"total length beyond the bytes", too_long, 0, 0},
      {"total length below the header", below_hl, 0, 0},
      {"outside 100.64/10 (100.128.0.1)", ipv4(own, {100, 128, 0, 1}), 0, 0},
      {"outside 100.64/10 (10.0.0.1)", ipv4(own, {10, 0, 0, 1}), 0, 0},
      {"no participant", ipv4(own, nobody), 0, 1},
      {"participant not connected", ipv4(own, idle), 0, 1},
      {"routed", ipv4(own, peer), 1, 0},
  };
  for (const auto& c : cases) {
    const auto sent0 = link->sent.load(), nr0 = t.m->no_route.load();
    route_outbound(*t.m, c.pkt);
    EXPECT_EQ(link->sent.load() - sent0, c.sent) << c.what;
    EXPECT_EQ(t.m->no_route.load() - nr0, c.no_route) << c.what;
    EXPECT_EQ(t.m->send_err.load(), 0u) << c.what;
  }
  EXPECT_EQ(st->tx_pkts.load(), 1u);
  EXPECT_EQ(st->tx_bytes.load(), ipv4(own, peer).size());

  // Trailing bytes beyond the total length go out with the packet.
  auto trailing = ipv4(own, peer);
  trailing.resize(trailing.size() + 5, 0xAB);
  route_outbound(*t.m, trailing);
  EXPECT_EQ(link->bytes.load(), ipv4(own, peer).size() * 1 + trailing.size());

  // A link left over from a removed participant is used without counting.
  VirtualAddr ghost{100, 99, 1, 1};
  auto ghost_link = std::make_shared<FakeLink>(velmora::net::PathKind::Relay);
  attach_link(*t.m, ghost, ghost_link);
  route_outbound(*t.m, ipv4(own, ghost));
  EXPECT_EQ(ghost_link->sent.load(), 1u);
}

TEST(MeshRoute, SendFailuresAreCountedAndOnlyFiveLogged) {
  auto logs = LogCapture::install();
  TableMesh t;
  VirtualAddr peer = t.add(key_with(0x00, 1));
  auto link = std::make_shared<FakeLink>();
  link->fail = true;
  attach_link(*t.m, peer, link);
  auto pkt = ipv4(t.m->own_addr, peer, 100);
  for (int i = 0; i < 8; ++i) route_outbound(*t.m, pkt);
  EXPECT_EQ(t.m->send_err.load(), 8u);
  EXPECT_EQ(peer_state_for(*t.m, peer)->tx_pkts.load(), 0u);
  auto warn = logs->matching("не ушёл");
  ASSERT_EQ(warn.size(), 5u);
  EXPECT_NE(warn[0].find(" WARN пакет 120 байт к " + net::addr_to_string(peer) + " не ушёл: send queue full"),
            std::string::npos)
      << warn[0];
}

TEST(MeshRoute, RelayLimiterAtTheDefaultCeiling) {
  TableMesh t;
  VirtualAddr relayed = t.add(key_with(0x00, 1));
  VirtualAddr direct = t.add(key_with(0x00, 2));
  VirtualAddr unknown = t.add(key_with(0x00, 3));
  shutdown_mesh(*t.m);  // the flags change only when this test refreshes them
  auto lr = std::make_shared<FakeLink>(velmora::net::PathKind::Relay),
       ld = std::make_shared<FakeLink>(velmora::net::PathKind::Direct),
       lu = std::make_shared<FakeLink>(velmora::net::PathKind::Unknown);
  attach_link(*t.m, relayed, lr);
  attach_link(*t.m, direct, ld);
  attach_link(*t.m, unknown, lu);
  // Until the flags are refreshed a relayed connection is not limited.
  for (int i = 0; i < 20; ++i) route_outbound(*t.m, ipv4(t.m->own_addr, relayed, 1180));
  EXPECT_EQ(lr->sent.load(), 20u);
  refresh_relay_flags(*t.m);
  EXPECT_TRUE(peer_state_for(*t.m, relayed)->via_relay);
  EXPECT_TRUE(peer_state_for(*t.m, unknown)->via_relay);
  EXPECT_FALSE(peer_state_for(*t.m, direct)->via_relay);

  // 16384 bytes at once: thirteen packets of 1200 bytes pass, the 14th not.
  auto st = peer_state_for(*t.m, relayed);
  for (int i = 0; i < 14; ++i) route_outbound(*t.m, ipv4(t.m->own_addr, relayed, 1180));
  EXPECT_EQ(lr->sent.load(), 20u + 13u);
  EXPECT_EQ(st->relay_dropped.load(), 1u);
  EXPECT_EQ(st->tx_pkts.load(), 33u);
  {
    std::lock_guard lk(st->bucket_mu);
    EXPECT_LT(st->bucket.tokens, 1200.0);
  }
  // Direct paths are never limited.
  for (int i = 0; i < 30; ++i) route_outbound(*t.m, ipv4(t.m->own_addr, direct, 1180));
  EXPECT_EQ(ld->sent.load(), 30u);

  // Ceiling 0: everything relayed is dropped and counted; direct passes.
  set_relay_limit(*t.m, 0);
  const auto before = lu->sent.load();
  for (int i = 0; i < 3; ++i) route_outbound(*t.m, ipv4(t.m->own_addr, unknown, 20));
  EXPECT_EQ(lu->sent.load(), before);
  EXPECT_EQ(peer_state_for(*t.m, unknown)->relay_dropped.load(), 3u);
  route_outbound(*t.m, ipv4(t.m->own_addr, direct, 20));
  EXPECT_EQ(ld->sent.load(), 31u);
  {
    auto su = peer_state_for(*t.m, unknown);
    std::lock_guard lk(su->bucket_mu);
    EXPECT_FALSE(su->bucket.last_refill);  // a zero ceiling never touches the bucket
  }

  // Unlimited: relayed packets always pass and the bucket is left alone.
  set_relay_limit(*t.m, std::nullopt);
  for (int i = 0; i < 50; ++i) route_outbound(*t.m, ipv4(t.m->own_addr, unknown, 1180));
  EXPECT_EQ(lu->sent.load(), before + 50);
  auto su = peer_state_for(*t.m, unknown);
  std::lock_guard lk(su->bucket_mu);
  EXPECT_FALSE(su->bucket.last_refill);
}

TEST(MeshRoute, BucketRefill) {
  const auto t0 = mesh::Clock::time_point{} + std::chrono::hours(1);
  struct Step {
    std::chrono::nanoseconds at;  // after t0
    std::size_t n;
    bool pass;
    double tokens_after;
  };
  struct Case {
    const char* what;
    std::uint64_t rate;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"first packet finds the cap (16384 at 32000 B/s)", 32000, {{0ns, 1200, true, 15184}}},
      {"half a second refills 16000, cut to the cap",
       32000,
       {{0ns, 16000, true, 384}, {0ns, 1200, false, 384}, {500ms, 16384, true, 0}}},
      {"a refill below one byte still adds up",
       32000,
       {{0ns, 16384, true, 0}, {10us, 1, false, 0.32}, {20us, 1, false, 0.64}, {40us, 1, true, 0.28}}},
      {"a clock that went backwards refills nothing", 32000, {{1s, 16384, true, 0}, {0ns, 1, false, 0}}},
      {"from 65536 B/s the cap is a quarter second", 1'000'000, {{0ns, 250000, true, 0}, {0ns, 1, false, 0}}},
      {"below that the cap stays 16384", 40000, {{0ns, 16385, false, 16384}}},
  };
  for (const auto& c : cases) {
    velmora::mesh::RelayBucket b;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      EXPECT_EQ(relay_bucket_admit(b, c.rate, s.n, t0 + s.at), s.pass) << c.what << " step " << i;
      EXPECT_NEAR(b.tokens, s.tokens_after, 1e-6) << c.what << " step " << i;
    }
  }
  velmora::mesh::RelayBucket zero;
  EXPECT_FALSE(relay_bucket_admit(zero, 0, 1, t0));
}

TEST(MeshRoute, RelayCeilingUnits) {
  TableMesh t;
  EXPECT_EQ(t.m->relay_rate.load(), 32000u);
  EXPECT_EQ(relay_limit(*t.m), 256u);
  struct Case {
    std::optional<std::uint64_t> kbps;
    std::uint64_t rate;
    std::optional<std::uint64_t> reported;
  };
  const std::uint64_t wraps = 18446744073709552ull;  // kbps * 1000 no longer fits 64 bits
  const std::uint64_t huge = (velmora::mesh::kRelayUnlimited - 1) / 125 + 1;  // kbps * 125 no longer fits
  const Case cases[] = {
      {256, 32000, 256},
      {1, 125, 1},
      {0, 0, 0},
      {std::nullopt, velmora::mesh::kRelayUnlimited, std::nullopt},
      {18446744073709551ull, 18446744073709551ull * 125, 18446744073709551ull},
      {wraps, wraps * 125, wraps},
      // Too large for the byte rate: saturates instead of wrapping to a tiny
      // (or zero) rate; the set value is still reported.
      {huge, velmora::mesh::kRelayUnlimited - 1, huge},
      {~std::uint64_t{0}, velmora::mesh::kRelayUnlimited - 1, ~std::uint64_t{0}},
  };
  for (const auto& c : cases) {
    set_relay_limit(*t.m, c.kbps);
    EXPECT_EQ(t.m->relay_rate.load(), c.rate) << (c.kbps ? *c.kbps : 0);
    EXPECT_EQ(relay_limit(*t.m), c.reported) << (c.kbps ? *c.kbps : 0);
  }
  // A saturated ceiling lets relayed traffic through.
  VirtualAddr a = t.add(key_with(0x00, 1));
  auto link = std::make_shared<FakeLink>(velmora::net::PathKind::Relay);
  attach_link(*t.m, a, link);
  refresh_relay_flags(*t.m);
  set_relay_limit(*t.m, huge);
  for (int i = 0; i < 100; ++i) route_outbound(*t.m, ipv4(t.m->own_addr, a, 1180));
  EXPECT_EQ(link->sent.load(), 100u);
}

TEST(MeshRoute, RelayFlagFollowsTheConnection) {
  TableMesh t;
  PublicKey k = key_with(0x00, 1);
  VirtualAddr a = t.add(k);
  shutdown_mesh(*t.m);
  auto st = peer_state_for(*t.m, a);
  refresh_relay_flags(*t.m);
  EXPECT_FALSE(st->via_relay);
  auto link = std::make_shared<FakeLink>(velmora::net::PathKind::Relay);
  attach_link(*t.m, a, link);
  refresh_relay_flags(*t.m);
  EXPECT_TRUE(st->via_relay);
  {
    std::unique_lock lk(t.m->conns.mu);
    t.m->conns.by_addr.clear();
  }
  refresh_relay_flags(*t.m);
  EXPECT_FALSE(st->via_relay);
  attach_link(*t.m, a, std::make_shared<FakeLink>(velmora::net::PathKind::Direct));
  refresh_relay_flags(*t.m);
  EXPECT_FALSE(st->via_relay);
}

// ---------------------------------------------------------------------------
// Acceptance checks of received datagrams

TEST(MeshReceive, AcceptanceChecks) {
  const VirtualAddr from{100, 70, 1, 2}, own{100, 80, 3, 4}, other{100, 70, 1, 3};
  auto good = ipv4(from, own);
  auto mk = [&](auto change) {
    auto p = ipv4(from, own);
    change(p);
    return p;
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> d;
    bool ok;
  };
  const Case cases[] = {
      {"well formed", good, true},
      {"20-byte header only", ipv4(from, own, 0), true},
      {"trailing bytes", mk([](auto& p) { p.push_back(1); }), true},
      {"wrong checksum", mk([](auto& p) { p[10] = 0xDE; p[11] = 0xAD; }), true},
      {"19 bytes", std::vector<std::uint8_t>(good.begin(), good.begin() + 19), false},
      {"version 6", mk([](auto& p) { p[0] = 0x65; }), false},
      {"header length 16", mk([](auto& p) { p[0] = 0x44; }), false},
      {"total below header", mk([](auto& p) { p[2] = 0; p[3] = 16; }), false},
      {"shorter than total", mk([](auto& p) { p.pop_back(); }), false},
      {"source of another participant", ipv4(other, own), false},
      {"destination of a third", ipv4(from, other), false},
  };
  for (const auto& c : cases) EXPECT_EQ(velmora::mesh::accept_inbound(c.d, from, own), c.ok) << c.what;
}

// ---------------------------------------------------------------------------
// Status rows and the summary line

TEST(MeshStatus, RowsAndLine) {
  TableMesh t;
  EXPECT_TRUE(peer_statuses(*t.m).empty());
  EXPECT_EQ(status_line(*t.m), "участников нет | ошибок 0 подмен 0");

  PublicKey kd = key_with(0x00, 1), kr = key_with(0x00, 2), ku = key_with(0x00, 3), ko = key_with(0x00, 4),
            ke = key_with(0x00, 5);
  VirtualAddr ad = t.add(kd, "b"), ar = t.add(kr, "b"), au = t.add(ku, "c"), ao = t.add(ko, "d"), ae = t.add(ke, "");
  attach_link(*t.m, ad, std::make_shared<FakeLink>(velmora::net::PathKind::Direct, 12900us));
  attach_link(*t.m, ar, std::make_shared<FakeLink>(velmora::net::PathKind::Relay));
  attach_link(*t.m, au, std::make_shared<FakeLink>(velmora::net::PathKind::Unknown));
  auto sd = peer_state_for(*t.m, ad);
  sd->tx_pkts = 340;
  sd->rx_pkts = 338;
  sd->tx_bytes = 1000;
  sd->rx_bytes = 2000;
  sd->relay_dropped = 3;
  // Last datagram 2.5 s ago.
  std::this_thread::sleep_for(3s);
  sd->last_rx = t.m->now_ms() - 2500 + 1;
  auto so = peer_state_for(*t.m, ao);
  so->tx_pkts = 9;
  so->last_rx = t.m->now_ms() + 60000;  // later than now: shown as 0
  t.m->send_err = 4;
  t.m->spoofed = 2;

  auto rows = peer_statuses(*t.m);
  ASSERT_EQ(rows.size(), 5u);
  // Empty name first; equal names by address text.
  EXPECT_EQ(rows[0].addr, velmora::net::addr_to_string(ae));
  const bool d_first = velmora::net::addr_to_string(ad) < velmora::net::addr_to_string(ar);
  const auto& rd = rows[d_first ? 1 : 2];
  const auto& rr = rows[d_first ? 2 : 1];
  EXPECT_EQ(rd.addr, velmora::net::addr_to_string(ad));
  EXPECT_EQ(rd.id, velmora::net::key_to_hex(kd));
  EXPECT_EQ(rd.name, "b");
  EXPECT_EQ(rd.path, "direct");
  EXPECT_EQ(rd.rtt_ms, 12u);
  EXPECT_EQ(rd.tx_pkts, 340u);
  EXPECT_EQ(rd.rx_pkts, 338u);
  EXPECT_EQ(rd.tx_bytes, 1000u);
  EXPECT_EQ(rd.rx_bytes, 2000u);
  EXPECT_EQ(rd.relay_dropped, 3u);
  EXPECT_EQ(rd.last_rx_s, 2u);
  EXPECT_EQ(rr.path, "relay");
  EXPECT_EQ(rr.rtt_ms, std::nullopt);
  EXPECT_EQ(rr.last_rx_s, std::nullopt);
  EXPECT_EQ(rows[3].addr, velmora::net::addr_to_string(au));
  EXPECT_EQ(rows[3].path, "relay");  // no selected path is reported as relay
  EXPECT_EQ(rows[4].addr, velmora::net::addr_to_string(ao));
  EXPECT_EQ(rows[4].path, "offline");
  EXPECT_EQ(rows[4].rtt_ms, std::nullopt);
  EXPECT_EQ(rows[4].last_rx_s, 0u);

  std::string d_part = velmora::net::addr_to_string(ad) + ": direct 12 мс, отпр 340 прин 338";
  std::string r_part = velmora::net::addr_to_string(ar) + ": relay, отпр 0 прин 0";
  std::string want = velmora::net::addr_to_string(ae) + ": нет связи; " +
                     (d_first ? d_part + "; " + r_part : r_part + "; " + d_part) + "; " +
                     velmora::net::addr_to_string(au) + ": relay, отпр 0 прин 0; " + net::addr_to_string(ao) +
                     ": нет связи | ошибок 4 подмен 2";
  EXPECT_EQ(status_line(*t.m), want);
}

TEST(MeshStatus, DurationFormat) {
  const std::pair<std::optional<std::chrono::nanoseconds>, const char*> cases[] = {
      {std::nullopt, "None"},
      {12500us, "Some(12.5ms)"},
      {1204ms, "Some(1.204s)"},
      {850us, "Some(850µs)"},
      {0ns, "Some(0ns)"},
      {999ns, "Some(999ns)"},
      {1500ns, "Some(1.5µs)"},
      {2s, "Some(2s)"},
      {1000000001ns, "Some(1.000000001s)"},
      {12000001ns, "Some(12.000001ms)"},
      {90s, "Some(90s)"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(velmora::mesh::format_rtt(d), want);
}
