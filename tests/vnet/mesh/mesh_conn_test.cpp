// Peer connections on loopback: two meshes exchanging packets, the
// acceptance checks on real datagrams, refusing non-members, replacing and
// removing connections, the dial back-off and releasing the mesh.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mesh_fixture.h"
#include "net/node_key.h"
#include "tests/support/packet_inbox.h"
#include "vnet/mesh/mesh_route.h"
#include "vnet/mesh/mesh_status.h"

using namespace velmora;
using namespace velmora::mesh_test;
using rt::Task;
using p2p::CloseInfo;

namespace {

using Inbox = test::PacketInbox;

// A node: key, loopback endpoint (optionally with a relay) and mesh.
struct Node {
  NodeKey key;
  std::shared_ptr<p2p::Endpoint> ep;
  velmora::mesh::MeshPtr m;
  Inbox inbox;

  Node(rt::Runtime& rt, NodeKey k, std::optional<std::string> relay = std::nullopt) : key(k) {
    ep = loopback_endpoint(key, relay);
    auto r = create_mesh(rt.executor(), ep, velmora::net::make_endpoint_options(relay), inbox.sink(), {});
    if (!r) throw std::runtime_error(r.message());
    m = *r;
  }
  VirtualAddr addr() const { return m->own_addr; }
  // Stops the mesh as the node does and waits until the mesh is released.
  bool stop() {
    return !m || test::stop_mesh(m, 10s);
  }
  ~Node() { stop(); }
};

// Makes `a` (the lower key, so the dialler) and `b` members of each other,
// with b's loopback address as a's hint, and waits until both are connected.
bool join_directly(Node& a, Node& b) {
  set_direct_hint(*a.m, b.key.public_key, {addr_of(*b.ep)});
  if (!add_peer(*a.m, b.key.public_key, "b") || !add_peer(*b.m, a.key.public_key, "a")) return false;
  return eventually([&] { return connection_for(*a.m, b.addr()) && connection_for(*b.m, a.addr()); });
}

Task<std::optional<p2p::Incoming>> next_incoming(std::shared_ptr<p2p::Endpoint> ep) {
  co_return co_await ep->accept();
}

Task<Result<p2p::Connection>> accept_one(std::shared_ptr<p2p::Endpoint> ep) {
  auto inc = co_await ep->accept();
  if (!inc) co_return Error("endpoint closed");
  co_return co_await inc->accept();
}

Task<CloseInfo> closed_of(p2p::Connection c) { co_return co_await c.closed(); }

Task<Result<std::vector<std::uint8_t>>> recv_of(p2p::Connection c) { co_return co_await c.recv_datagram(); }

p2p::Connection dial(rt::Runtime& rt, p2p::Endpoint& from, const Node& to) {
  auto c = rt.block_on(from.connect({to.key.public_key, {}, {addr_of(*to.ep)}}, std::string(velmora::mesh::kMeshAlpn)));
  if (!c) throw std::runtime_error("connect: " + c.message());
  return *c;
}

CloseInfo wait_closed(rt::Runtime& rt, const p2p::Connection& c) {
  auto r = rt.block_on(rt::timeout(15s, closed_of(c)));
  if (!r) throw std::runtime_error("connection did not close");
  return *r;
}

// Forwards UDP datagrams from its port to `to` and drops every answer, so
// the handshakes that go through it never finish.
class OneWayForwarder {
 public:
  explicit OneWayForwarder(asio::ip::udp::endpoint to) : in_(io_), out_(io_), to_(to) {
    in_.open(asio::ip::udp::v4());
    in_.bind({asio::ip::make_address("127.0.0.1"), 0});
    out_.open(asio::ip::udp::v4());
    out_.bind({asio::ip::make_address("127.0.0.1"), 0});
    in_.non_blocking(true);
    thread_ = std::thread([this] {
      std::vector<std::uint8_t> buf(65536);
      pollfd p{in_.native_handle(), POLLIN, 0};
      while (!stop_) {
        if (poll(&p, 1, 50) <= 0) continue;
        std::error_code ec;
        asio::ip::udp::endpoint from;
        std::size_t n = in_.receive_from(asio::buffer(buf), from, 0, ec);
        if (!ec) out_.send_to(asio::buffer(buf.data(), n), to_, 0, ec);
      }
    });
  }
  ~OneWayForwarder() {
    stop_ = true;
    thread_.join();
  }
  asio::ip::udp::endpoint addr() const { return in_.local_endpoint(); }

 private:
  asio::io_context io_;
  asio::ip::udp::socket in_, out_;
  asio::ip::udp::endpoint to_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

Task<void> dial_and_forget(std::shared_ptr<p2p::Endpoint> ep, p2p::DialTarget t) {
  (void)co_await ep->connect(std::move(t), std::string(velmora::mesh::kMeshAlpn));
}

#ifdef VELMORA_RELAY_BIN
// A velmora-relay process on 127.0.0.1 (an OS-chosen port) for one test.
class RelayProcess {
 public:
  RelayProcess() {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::string bin = VELMORA_RELAY_BIN, flag = "--listen", listen = "127.0.0.1:0";
    char* argv[] = {bin.data(), flag.data(), listen.data(), nullptr};
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      int null = ::open("/dev/null", O_WRONLY);
      dup2(null, 2);
      execv(argv[0], argv);
      _exit(127);
    }
    ::close(out[1]);
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && poll(&p, 1, 20000) > 0) {
      char buf[256];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    const std::string prefix = "listening on ";
    if (line.rfind(prefix, 0) != 0) {
      stop();
      throw std::runtime_error("relay did not start: " + line);
    }
    url_ = line.substr(prefix.size(), line.find('\n') - prefix.size());
  }
  ~RelayProcess() { stop(); }
  const std::string& url() const { return url_; }

 private:
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  pid_t pid_ = -1;
  std::string url_;
};
#endif

}  // namespace

TEST(MeshConn, TwoMeshesExchangePacketsOnLoopback) {
  auto logs = LogCapture::install();
  rt::Runtime rt(4);
  auto [ka, kb] = ordered_keys();
  Node a(rt, ka), b(rt, kb);
  ASSERT_TRUE(join_directly(a, b));

  // a -> b and b -> a through route_outbound and the sinks.
  auto ab = ipv4(a.addr(), b.addr(), 100), ba = ipv4(b.addr(), a.addr(), 60);
  route_outbound(*a.m, ab);
  route_outbound(*b.m, ba);
  ASSERT_TRUE(b.inbox.wait_count(1));
  ASSERT_TRUE(a.inbox.wait_count(1));
  EXPECT_EQ(b.inbox.all()[0], ab);
  EXPECT_EQ(a.inbox.all()[0], ba);

  auto sa = peer_state_for(*a.m, b.addr()), sb = peer_state_for(*b.m, a.addr());
  EXPECT_EQ(sa->tx_pkts.load(), 1u);
  EXPECT_EQ(sa->tx_bytes.load(), ab.size());
  EXPECT_EQ(sa->rx_pkts.load(), 1u);
  EXPECT_EQ(sa->rx_bytes.load(), ba.size());
  EXPECT_GE(sa->last_rx.load(), 1u);
  EXPECT_EQ(sb->rx_bytes.load(), ab.size());
  EXPECT_EQ(a.m->spoofed.load() + b.m->spoofed.load(), 0u);

  auto rows = peer_statuses(*a.m);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].path, "direct");
  EXPECT_EQ(rows[0].tx_pkts, 1u);
  ASSERT_TRUE(rows[0].last_rx_s);
  EXPECT_LE(*rows[0].last_rx_s, 5u);
  EXPECT_NE(status_line(*a.m).find(velmora::net::addr_to_string(b.addr()) + ": direct"), std::string::npos);
  EXPECT_TRUE(eventually([&] {
    refresh_relay_flags(*a.m);
    return !sa->via_relay.load();
  }));
  EXPECT_FALSE(logs->matching("участник " + net::addr_to_string(b.addr()) + " на связи (direct, ").empty());
  EXPECT_FALSE(logs->matching("участник " + net::addr_to_string(a.addr()) + " на связи (direct, ").empty());

  // With connections being served, shutting down and closing the endpoints
  // releases both meshes.
  EXPECT_TRUE(a.stop());
  EXPECT_TRUE(b.stop());
}

// Packets that arrive one at a time go to the sink at once, a burst through
// the mesh's receive thread; either way the sink sees them in order.
TEST(MeshConn, ABurstReachesTheSinkInOrder) {
  rt::Runtime rt(4);
  auto [ka, kb] = ordered_keys();
  Node a(rt, ka), b(rt, kb);
  ASSERT_TRUE(join_directly(a, b));
  route_outbound(*a.m, ipv4(a.addr(), b.addr(), 10));
  ASSERT_TRUE(b.inbox.wait_count(1));
  constexpr std::size_t kBurst = 300;
  for (std::size_t i = 0; i < kBurst; ++i) route_outbound(*a.m, ipv4(a.addr(), b.addr(), 100 + i));
  ASSERT_TRUE(b.inbox.wait_count(1 + kBurst)) << b.inbox.all().size();
  route_outbound(*a.m, ipv4(a.addr(), b.addr(), 11));
  ASSERT_TRUE(b.inbox.wait_count(2 + kBurst));
  auto got = b.inbox.all();
  ASSERT_EQ(got.size(), 2 + kBurst);
  for (std::size_t i = 0; i < kBurst; ++i) ASSERT_EQ(got[1 + i], ipv4(a.addr(), b.addr(), 100 + i)) << i;
  EXPECT_EQ(got.back(), ipv4(a.addr(), b.addr(), 11));
}

// A mesh serving a live connection is let go by its own stop, not only once
// the connection ends, and nothing of it runs on the endpoint's thread
// afterwards: the process's exit must find nothing of it running.
TEST(MeshConn, ShutdownTakesTheSinkAwayAndReleasesTheMesh) {
  std::weak_ptr<mesh::Mesh> gone_a, gone_b;
  {
    rt::Runtime rt(4);
    auto [ka, kb] = ordered_keys();
    Node a(rt, ka), b(rt, kb);
    ASSERT_TRUE(join_directly(a, b));
    route_outbound(*b.m, ipv4(b.addr(), a.addr(), 40));
    ASSERT_TRUE(a.inbox.wait_count(1));

    // Once shutdown_mesh returns, a's connection (still open) keeps what
    // arrives instead of handing it to a's sink.
    auto link = std::dynamic_pointer_cast<velmora::mesh::ConnectionLink>(connection_for(*a.m, b.addr()));
    ASSERT_TRUE(link);
    shutdown_mesh(*a.m);
    const auto late = ipv4(b.addr(), a.addr(), 41);
    route_outbound(*b.m, late);
    auto got = rt.block_on(rt::timeout(10s, recv_of(link->connection())));
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, late);
    EXPECT_EQ(a.inbox.all().size(), 1u);

    // Dropped, a is released though its endpoint is open.
    gone_a = a.m;
    link.reset();
    a.m.reset();
    EXPECT_TRUE(eventually([&] { return gone_a.expired(); }, 10s));

    // b is stopped as `dravik echo` stops it and dropped, and the runtime
    // goes at once, serving tasks and all.
    shutdown_mesh(*b.m);
    b.ep->close();
    gone_b = b.m;
    b.m.reset();
  }
  EXPECT_TRUE(gone_a.expired());
  EXPECT_TRUE(gone_b.expired());
}

TEST(MeshConn, ReceivedDatagramsAreChecked) {
  rt::Runtime rt(4);
  Node a(rt, fresh_key());
  auto kp = fresh_key();
  auto peer_ep = loopback_endpoint(kp);
  const VirtualAddr pa = velmora::net::address_for_key(kp.public_key), own = a.addr();
  ASSERT_TRUE(add_peer(*a.m, kp.public_key, "p"));
  auto conn = dial(rt, *peer_ep, a);
  ASSERT_TRUE(eventually([&] { return connection_for(*a.m, pa) != nullptr; }));

  VirtualAddr third = pa;
  third[3] ^= 1;
  auto mk = [&](auto change) {
    auto p = ipv4(pa, own);
    change(p);
    return p;
  };
  const std::vector<std::vector<std::uint8_t>> refused = {
      mk([](auto& p) { p.resize(19); }),
      mk([](auto& p) { p[0] = 0x65; }),
      mk([](auto& p) { p[0] = 0x44; }),
      mk([](auto& p) { p[2] = 0; p[3] = 16; }),
      mk([](auto& p) { p.pop_back(); }),
      ipv4(third, own),  // forged source
      ipv4(pa, third),   // not for us
  };
  const std::vector<std::vector<std::uint8_t>> accepted = {
      ipv4(pa, own, 0),                                    // 20-byte header, total 20
      mk([](auto& p) { p.push_back(0xEE); }),              // trailing bytes stay
      mk([](auto& p) { p[10] = 0xDE; p[11] = 0xAD; }),     // checksum not looked at
  };
  for (const auto& d : refused) ASSERT_TRUE(conn.send_datagram(d));
  for (const auto& d : accepted) ASSERT_TRUE(conn.send_datagram(d));
  ASSERT_TRUE(a.inbox.wait_count(accepted.size()));
  ASSERT_TRUE(eventually([&] { return a.m->spoofed.load() == refused.size(); }));
  EXPECT_EQ(a.inbox.all(), accepted);
  auto st = peer_state_for(*a.m, pa);
  EXPECT_EQ(st->rx_pkts.load(), accepted.size());
  std::uint64_t bytes = 0;
  for (auto& d : accepted) bytes += d.size();
  EXPECT_EQ(st->rx_bytes.load(), bytes);
  EXPECT_GE(st->last_rx.load(), 1u);
  EXPECT_NE(status_line(*a.m).find("подмен " + std::to_string(refused.size())), std::string::npos);
  peer_ep->close();
}

TEST(MeshConn, NonMemberIsClosedWithCodeOne) {
  auto logs = LogCapture::install();
  rt::Runtime rt(4);
  Node a(rt, fresh_key());
  auto stranger = fresh_key();
  auto ep = loopback_endpoint(stranger);
  auto conn = dial(rt, *ep, a);
  auto info = wait_closed(rt, conn);
  EXPECT_EQ(info.app_code, 1u);
  EXPECT_EQ(info.reason, "not a member");
  EXPECT_TRUE(logs->wait_for("ключ " + net::key_to_hex(stranger.public_key) + " не в списке участников — отклонён"));
  EXPECT_EQ(connection_for(*a.m, velmora::net::address_for_key(stranger.public_key)), nullptr);
  EXPECT_TRUE(list_peers(*a.m).empty());
  ep->close();
}

TEST(MeshConn, NewerConnectionReplacesTheOlder) {
  auto logs = LogCapture::install();
  rt::Runtime rt(4);
  Node a(rt, fresh_key());
  auto kp = fresh_key();
  auto ep = loopback_endpoint(kp);
  const VirtualAddr pa = velmora::net::address_for_key(kp.public_key);
  ASSERT_TRUE(add_peer(*a.m, kp.public_key, ""));
  auto first = dial(rt, *ep, a);
  ASSERT_TRUE(eventually([&] { return connection_for(*a.m, pa) != nullptr; }));
  auto old_link = connection_for(*a.m, pa);
  auto second = dial(rt, *ep, a);
  auto info = wait_closed(rt, first);
  EXPECT_EQ(info.app_code, 0u);
  EXPECT_EQ(info.reason, "replaced");
  // The older connection's end leaves the newer one in the table.
  ASSERT_TRUE(logs->wait_for("участник " + net::addr_to_string(pa) + " отключился: "));
  ASSERT_TRUE(eventually([&] {
    auto l = connection_for(*a.m, pa);
    return l && l != old_link;
  }));
  route_outbound(*a.m, ipv4(a.addr(), pa, 33));
  auto got = rt.block_on(rt::timeout(10s, recv_of(second)));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, ipv4(a.addr(), pa, 33));
  EXPECT_FALSE(second.close_info());
  ep->close();
}

TEST(MeshConn, RemovePeerClosesWithCodeTwoAndStopsDialling) {
  rt::Runtime rt(4);
  auto [ka, kp] = ordered_keys();
  Node a(rt, ka);  // the lower key: a dials
  auto ep = loopback_endpoint(kp);
  set_direct_hint(*a.m, kp.public_key, {addr_of(*ep)});
  auto acc = rt.spawn(accept_one(ep));
  ASSERT_TRUE(add_peer(*a.m, kp.public_key, ""));
  auto conn = rt.block_on(acc.join());
  ASSERT_TRUE(conn && *conn) << (conn && !*conn ? conn->message() : "");
  ASSERT_TRUE(
      eventually([&] { return connection_for(*a.m, velmora::net::address_for_key(kp.public_key)) != nullptr; }));
  EXPECT_TRUE(remove_peer(*a.m, kp.public_key));
  auto info = wait_closed(rt, conn->value());
  EXPECT_EQ(info.app_code, 2u);
  EXPECT_EQ(info.reason, "removed");
  // A living dial task would come back after 1 s.
  auto again = rt.block_on(rt::timeout(2500ms, next_incoming(ep)));
  EXPECT_FALSE(again) << "dialled again after removal";
  ep->close();
}

TEST(MeshConn, DialsAgainAfterAServedConnectionEnds) {
  auto logs = LogCapture::install();
  rt::Runtime rt(4);
  auto [ka, kp] = ordered_keys();
  Node a(rt, ka);
  auto ep = loopback_endpoint(kp);
  set_direct_hint(*a.m, kp.public_key, {addr_of(*ep)});
  const VirtualAddr pa = velmora::net::address_for_key(kp.public_key);
  auto acc = rt.spawn(accept_one(ep));
  ASSERT_TRUE(add_peer(*a.m, kp.public_key, ""));
  auto first = rt.block_on(acc.join());
  ASSERT_TRUE(first && *first);
  ASSERT_TRUE(eventually([&] { return connection_for(*a.m, pa) != nullptr; }));
  // The peer ends the connection: a logs it, clears the entry and dials again.
  auto second_acc = rt.spawn(accept_one(ep));
  first->value().close(7, "bye");
  ASSERT_TRUE(logs->wait_for("участник " + net::addr_to_string(pa) + " отключился: "));
  auto second = rt.block_on(rt::timeout(10s, second_acc.join()));
  ASSERT_TRUE(second && *second && **second);
  ASSERT_TRUE(logs->wait_for("участник " + net::addr_to_string(pa) + " на связи (direct, ", 2));
  EXPECT_TRUE(logs->matching("не дозвонился").empty());
  ep->close();
}

TEST(MeshConn, DialBackOffAndRelease) {
  auto logs = LogCapture::install();
  rt::Runtime rt(4);
  auto [ka, kb] = ordered_keys();
  std::weak_ptr<mesh::Mesh> weak;
  {
    Node a(rt, ka);  // relays disabled and no address known: every attempt fails
    weak = a.m;
    ASSERT_TRUE(add_peer(*a.m, kb.public_key, "b"));
    const std::string prefix = "не дозвонился до " + net::addr_to_string(net::address_for_key(kb.public_key)) + ": ";
    ASSERT_TRUE(logs->wait_for(prefix, 5, 30s));
    std::vector<std::string> waits;
    for (auto& l : logs->matching(prefix)) waits.push_back(l.substr(l.rfind("повтор через ")));
    waits.resize(5);
    EXPECT_EQ(waits, (std::vector<std::string>{"повтор через 1 с\n", "повтор через 2 с\n", "повтор через 4 с\n",
                                               "повтор через 5 с\n", "повтор через 5 с\n"}));
    EXPECT_TRUE(a.stop());  // shutdown_mesh lets the mesh go
  }
  EXPECT_TRUE(weak.expired());
}

#ifdef VELMORA_RELAY_BIN
TEST(MeshConn, TwoMeshesThroughALocalRelay) {
  RelayProcess relay;
  rt::Runtime rt(4);
  auto [ka, kb] = ordered_keys();
  Node a(rt, ka, relay.url()), b(rt, kb, relay.url());
  ASSERT_TRUE(eventually([&] { return a.ep->relay_online() && b.ep->relay_online(); }));
  ASSERT_TRUE(add_peer(*b.m, ka.public_key, "a"));
  ASSERT_TRUE(add_peer(*a.m, kb.public_key, "b"));  // no direct address: the relay carries it
  ASSERT_TRUE(eventually([&] { return connection_for(*a.m, b.addr()) && connection_for(*b.m, a.addr()); }));
  ASSERT_TRUE(eventually([&] {
    auto st = peer_state_for(*a.m, b.addr());
    return st->via_relay.load() && peer_state_for(*b.m, a.addr())->via_relay.load();
  }));
  EXPECT_EQ(peer_statuses(*a.m)[0].path, "relay");

  auto ab = ipv4(a.addr(), b.addr(), 500), ba = ipv4(b.addr(), a.addr(), 40);
  route_outbound(*a.m, ab);
  route_outbound(*b.m, ba);
  ASSERT_TRUE(b.inbox.wait_count(1));
  ASSERT_TRUE(a.inbox.wait_count(1));
  EXPECT_EQ(b.inbox.all()[0], ab);
  EXPECT_EQ(a.inbox.all()[0], ba);

  // Ceiling 0 on the relayed path: dropped and counted, nothing arrives.
  set_relay_limit(*a.m, 0);
  route_outbound(*a.m, ab);
  EXPECT_EQ(peer_state_for(*a.m, b.addr())->relay_dropped.load(), 1u);
  set_relay_limit(*a.m, 256);
  route_outbound(*a.m, ipv4(a.addr(), b.addr(), 7));
  ASSERT_TRUE(b.inbox.wait_count(2));
  EXPECT_EQ(b.inbox.all().size(), 2u);
  EXPECT_EQ(b.inbox.all()[1], ipv4(a.addr(), b.addr(), 7));
}
#endif

TEST(MeshConn, UnfinishedIncomingAttemptsAreBounded) {
  auto logs = LogCapture::install();
  rt::Runtime rt(4);
  Node a(rt, fresh_key());
  a.m->incoming_limit = 2;
  OneWayForwarder fwd(addr_of(*a.ep));
  auto stranger = loopback_endpoint(fresh_key());
  // Three handshakes that stall: two are let in, the third is refused.
  for (int i = 0; i < 3; ++i) rt.spawn(dial_and_forget(stranger, {a.key.public_key, {}, {fwd.addr()}}));
  ASSERT_TRUE(logs->wait_for("слишком много незавершённых входящих подключений (2) — новые отклоняются"));
  EXPECT_EQ(a.m->pending_incoming.load(), 2u);

  // The stalled handshakes end with the endpoint's handshake time-out and
  // free their places: a participant gets in again.
  ASSERT_TRUE(logs->wait_for("входящее не состоялось: ", 2, 30s));
  ASSERT_TRUE(eventually([&] { return a.m->pending_incoming.load() == 0; }));
  auto kp = fresh_key();
  ASSERT_TRUE(add_peer(*a.m, kp.public_key, "p"));
  auto ep = loopback_endpoint(kp);
  auto conn = dial(rt, *ep, a);
  ASSERT_TRUE(
      eventually([&] { return connection_for(*a.m, velmora::net::address_for_key(kp.public_key)) != nullptr; }));
  // Serving a participant does not hold a place.
  EXPECT_EQ(a.m->pending_incoming.load(), 0u);
  EXPECT_EQ(logs->matching("слишком много").size(), 1u);
  ep->close();
  stranger->close();
}
