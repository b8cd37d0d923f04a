// Hole punching: two nodes behind two NAT routers, a relay in a "public"
// namespace. Cone NATs (MASQUERADE) give a direct path that survives being
// cut and comes back; symmetric NATs (--random-fully) keep the relay.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

#include "tests/support/programs.h"
#include "tests/support/netns_endpoint.h"
#include "net/node_endpoint.h"

namespace velmora::direct_test {
namespace {

using namespace std::chrono_literals;
using e2e::Netns;
using e2e::run;

void must(const Netns& ns, std::vector<std::string> argv) {
  auto r = ns.exec(argv);
  if (r.exit_code != 0) throw std::runtime_error("failed in " + ns.name() + ": " + r.output);
}

// pub: bridge 10.200.0.0/24 with the relay on .1; router ra (.2) serves
// 192.168.11.0/24 with node a, router rb (.3) serves 192.168.12.0/24 with b.
// Routers masquerade and drop every inbound packet that no outbound one
// opened.
class NatPair : public ::testing::Test {
 protected:
  void build(bool symmetric) {
    must(pub_, {"ip", "link", "add", "br0", "type", "bridge"});
    must(pub_, {"ip", "addr", "add", "10.200.0.1/24", "dev", "br0"});
    must(pub_, {"ip", "link", "set", "br0", "up"});
    struct Side {
      const Netns* router;
      const Netns* node;
      std::string wan, net;
    };
    for (auto [router, node, wan, net] : {Side{&ra_, &a_, "10.200.0.2", "192.168.11"},
                                          Side{&rb_, &b_, "10.200.0.3", "192.168.12"}}) {
      e2e::link(*router, "lan0", net + ".1/24", *node, "eth0", net + ".2/24");
      const std::string port = "w" + router->name().substr(router->name().size() - 2);
      run({"ip", "link", "add", "name", port, "netns", pub_.name(), "type", "veth", "peer", "name", "wan0", "netns",
           router->name()});
      must(pub_, {"ip", "link", "set", port, "master", "br0"});
      must(pub_, {"ip", "link", "set", port, "up"});
      must(*router, {"ip", "addr", "add", wan + "/24", "dev", "wan0"});
      must(*router, {"ip", "link", "set", "wan0", "up"});
      must(*router, {"sysctl", "-qw", "net.ipv4.ip_forward=1"});
      std::vector<std::string> nat{"iptables", "-t", "nat", "-A", "POSTROUTING", "-o", "wan0", "-j", "MASQUERADE"};
      if (symmetric) nat.push_back("--random-fully");
      must(*router, nat);
      must(*router, {"iptables", "-A", "FORWARD", "-i", "wan0", "-m", "conntrack", "--ctstate",
                     "ESTABLISHED,RELATED", "-j", "ACCEPT"});
      must(*router, {"iptables", "-A", "FORWARD", "-i", "wan0", "-j", "DROP"});
      // The router itself takes nothing unsolicited either (an accepted one
      // would leave a conntrack entry that moves the next mapping's port).
      must(*router, {"iptables", "-A", "INPUT", "-i", "wan0", "-m", "conntrack", "--ctstate",
                     "ESTABLISHED,RELATED", "-j", "ACCEPT"});
      must(*router, {"iptables", "-A", "INPUT", "-i", "wan0", "-j", "DROP"});
      must(*node, {"ip", "route", "add", "default", "via", net + ".1"});
    }
    auto argv = pub_.prefix();
    argv.insert(argv.end(), {e2e::relay_path(), "--listen", "10.200.0.1:3340"});
    relay_ = std::make_unique<e2e::Process>(argv, tmp_.sub("relay.log"));
    ASSERT_TRUE(relay_->wait_log("listening on", 10s)) << relay_->log();

    ka_ = fresh_key();
    kb_ = fresh_key();
    a_ep_ = endpoint_in(a_.name(), config(ka_));
    b_ep_ = endpoint_in(b_.name(), config(kb_));
    for (auto* ep : {&a_ep_, &b_ep_}) {
      ASSERT_TRUE(e2e::wait_until([&] { return (*ep)->relay_online(); }, 10s));
    }
    rt_.spawn(accept_into(a_ep_, &at_a_, &mu_));
    auto c = rt_.block_on(rt::timeout(15s, b_ep_->connect({ka_.public_key, kRelay, {}}, "velmora/vnet/0")));
    ASSERT_TRUE(c && *c) << (c ? c->message() : "timed out");
    at_b_ = **c;
    ASSERT_TRUE(e2e::wait_until([&] { return bool(accepted()); }, 10s));
  }

  static inline const std::string kRelay = "http://10.200.0.1:3340";

  static p2p::EndpointConfig config(const NodeKey& k) {
    p2p::EndpointConfig cfg;
    cfg.key = k;
    cfg.alpns = kAlpns;
    cfg.relay_url = kRelay;
    return cfg;
  }

  p2p::Connection accepted() {
    std::lock_guard lk(mu_);
    return at_a_;
  }

  // Both ends report `kind`.
  bool both(net::PathKind kind) {
    auto a = accepted();
    return a && net::path_info(a).kind == kind && net::path_info(at_b_).kind == kind;
  }

  // A datagram from b comes back from a's echo.
  bool round_trip(std::uint8_t tag) {
    const std::vector<std::uint8_t> msg{9, 9, tag};
    for (int k = 0; k < 20; ++k) {
      if (!at_b_.send_datagram(msg)) return false;
      auto back = rt_.block_on(rt::timeout(250ms, at_b_.recv_datagram()));
      if (back && *back && **back == msg) return true;
    }
    return false;
  }

  void cut(bool on) {
    for (const char* dir : {"-s", "-d"}) {
      must(ra_, {"iptables", on ? "-I" : "-D", "FORWARD", dir, "10.200.0.3", "-j", "DROP"});
    }
  }

  rt::Runtime rt_{4};
  e2e::TempDir tmp_;
  Netns pub_{"pub"}, ra_{"ra"}, rb_{"rb"}, a_{"a"}, b_{"b"};
  std::unique_ptr<e2e::Process> relay_;
  NodeKey ka_, kb_;
  std::shared_ptr<p2p::Endpoint> a_ep_, b_ep_;
  std::mutex mu_;
  p2p::Connection at_a_, at_b_;
};

TEST_F(NatPair, ConeNatsGoDirectFallBackToRelayAndReturn) {
  build(false);
  // Starts on the relay: b dialled by key alone.
  EXPECT_EQ(net::path_info(at_b_).kind, net::PathKind::Relay);
  ASSERT_TRUE(e2e::wait_until([&] { return both(net::PathKind::Direct); }, 10s))
      << p2p::path_kind_name(net::path_info(at_b_).kind) << " / "
      << p2p::path_kind_name(net::path_info(accepted()).kind);
  EXPECT_TRUE(net::path_info(at_b_).rtt.has_value());
  EXPECT_TRUE(round_trip(1));

  cut(true);
  ASSERT_TRUE(e2e::wait_until([&] { return both(net::PathKind::Relay); }, 5s))
      << p2p::path_kind_name(net::path_info(at_b_).kind) << " / "
      << p2p::path_kind_name(net::path_info(accepted()).kind);
  EXPECT_TRUE(round_trip(2));

  cut(false);
  ASSERT_TRUE(e2e::wait_until([&] { return both(net::PathKind::Direct); }, 10s))
      << p2p::path_kind_name(net::path_info(at_b_).kind) << " / "
      << p2p::path_kind_name(net::path_info(accepted()).kind);
  EXPECT_TRUE(round_trip(3));
  EXPECT_FALSE(at_b_.close_info().has_value());
  a_ep_->close();
  b_ep_->close();
}

// A steady stream of datagrams while the connection moves from the relay
// to the direct path: every one of them comes back. Packets still on their
// way through the relay at the switch arrive all the same.
TEST_F(NatPair, NoDatagramLostWhileMovingToTheDirectPath) {
  build(false);
  EXPECT_EQ(net::path_info(at_b_).kind, net::PathKind::Relay);
  std::mutex mu;
  std::set<std::uint32_t> back;
  auto collect = [](p2p::Connection c, std::mutex* mu, std::set<std::uint32_t>* back) -> rt::Task<void> {
    while (auto d = co_await c.recv_datagram()) {
      if (d->size() != 4) continue;
      const std::uint32_t n = std::uint32_t{(*d)[0]} << 24 | std::uint32_t{(*d)[1]} << 16 |
                              std::uint32_t{(*d)[2]} << 8 | (*d)[3];
      std::lock_guard lk(*mu);
      back->insert(n);
    }
  };
  auto collector = rt_.spawn(collect(at_b_, &mu, &back));
  std::uint32_t sent = 0;
  std::optional<std::chrono::steady_clock::time_point> direct_at;
  const auto start = std::chrono::steady_clock::now();
  // Until half a second after both ends went direct (or 15 s without it).
  while (!direct_at || std::chrono::steady_clock::now() - *direct_at < 500ms) {
    if (std::chrono::steady_clock::now() - start > 15s) break;
    const std::vector<std::uint8_t> msg{static_cast<std::uint8_t>(sent >> 24), static_cast<std::uint8_t>(sent >> 16),
                                        static_cast<std::uint8_t>(sent >> 8), static_cast<std::uint8_t>(sent)};
    ASSERT_TRUE(at_b_.send_datagram(msg));
    ++sent;
    if (!direct_at && both(net::PathKind::Direct)) direct_at = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(direct_at) << p2p::path_kind_name(net::path_info(at_b_).kind) << " / "
                         << p2p::path_kind_name(net::path_info(accepted()).kind);
  auto all_back = [&] {
    std::lock_guard lk(mu);
    return back.size() == sent;
  };
  e2e::wait_until(all_back, 3s);
  std::lock_guard lk(mu);
  std::string missing;
  for (std::uint32_t i = 0; i < sent; ++i) {
    if (!back.count(i)) missing += " " + std::to_string(i);
  }
  EXPECT_EQ(back.size(), sent) << "missing:" << missing;
  collector.abort();
  a_ep_->close();
  b_ep_->close();
}

TEST_F(NatPair, SymmetricNatsStayOnRelay) {
  build(true);
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(net::path_info(at_b_).kind, net::PathKind::Relay);
    EXPECT_EQ(net::path_info(accepted()).kind, net::PathKind::Relay);
  }
  EXPECT_TRUE(round_trip(4));
  a_ep_->close();
  b_ep_->close();
}

}  // namespace
}  // namespace velmora::direct_test
