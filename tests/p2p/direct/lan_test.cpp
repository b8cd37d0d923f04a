// LAN discovery: nodes on one bridge with relays off dial each other by key
// alone; with "DRAVIK_NO_LAN" present nothing is multicast and dials fail.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/netns_endpoint.h"
#include "net/node_endpoint.h"
#include "p2p/mdns.h"
#include "tests/support/programs.h"

namespace velmora::direct_test {
namespace {

using namespace std::chrono_literals;
using e2e::Netns;
using e2e::run;

// Three namespaces, each with one veth into a bridge in a fourth.
struct Lan {
  Netns sw{"sw"};
  std::vector<std::unique_ptr<Netns>> nodes;
  explicit Lan(int n) {
    run({"ip", "-n", sw.name(), "link", "add", "br0", "type", "bridge"});
    run({"ip", "-n", sw.name(), "link", "set", "br0", "up"});
    for (int i = 0; i < n; ++i) {
      nodes.push_back(std::make_unique<Netns>("n" + std::to_string(i)));
      const auto& ns = nodes.back()->name();
      const std::string port = "p" + std::to_string(i);
      run({"ip", "link", "add", "name", port, "netns", sw.name(), "type", "veth", "peer", "name", "eth0", "netns",
           ns});
      run({"ip", "-n", sw.name(), "link", "set", port, "master", "br0"});
      run({"ip", "-n", sw.name(), "link", "set", port, "up"});
      // No IPv6 on the link: its own multicast (MLD, router solicitations)
      // would blur the count of what the node sends.
      run({"ip", "netns", "exec", ns, "sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1"});
      run({"ip", "-n", ns, "addr", "add", "10.77.0." + std::to_string(i + 1) + "/24", "dev", "eth0"});
      run({"ip", "-n", ns, "link", "set", "eth0", "up"});
      run({"ip", "netns", "exec", ns, "iptables", "-A", "OUTPUT", "-d", "224.0.0.0/4"});
    }
  }
  // Multicast packets node `i` has sent.
  long multicast_sent(int i) const {
    auto r = run({"ip", "netns", "exec", nodes[i]->name(), "iptables", "-nvxL", "OUTPUT"});
    auto pos = r.output.find("224.0.0.0/4");
    if (pos == std::string::npos) return -1;
    auto line_start = r.output.rfind('\n', pos) + 1;
    return std::strtol(r.output.c_str() + line_start, nullptr, 10);
  }
};

// Binds through the node's own options, so "DRAVIK_NO_LAN" is read as the
// node reads it. The binding runs on a runtime started inside the namespace,
// so every socket is made there.
std::shared_ptr<p2p::Endpoint> node_endpoint(rt::Runtime&, const std::string& ns, const NodeKey& key) {
  return in_netns(ns, [&] {
    rt::Runtime local(1);
    auto opts = net::make_endpoint_options(std::nullopt);
    auto ep = local.block_on(bind_endpoint(key, kAlpns, opts));
    if (!ep) throw std::runtime_error("bind: " + ep.message());
    return *ep;
  });
}

// Sends `msg` until the peer's echo server sends it back (datagrams may be
// lost while the path settles).
void expect_echo(rt::Runtime& rt, const p2p::Connection& conn, const std::vector<std::uint8_t>& msg) {
  std::optional<Result<std::vector<std::uint8_t>>> back;
  for (int k = 0; k < 20 && !back; ++k) {
    ASSERT_TRUE(conn.send_datagram(msg));
    back = rt.block_on(rt::timeout(250ms, conn.recv_datagram()));
  }
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, msg);
}

TEST(LanDiscovery, NodesDialEachOtherByKeyAlone) {
  ::unsetenv("DRAVIK_NO_LAN");  // mDNS only inside this test's namespaces
  rt::Runtime rt(4);
  Lan lan(3);
  std::vector<NodeKey> keys;
  std::vector<std::shared_ptr<p2p::Endpoint>> eps;
  for (int i = 0; i < 3; ++i) {
    keys.push_back(fresh_key());
    eps.push_back(node_endpoint(rt, lan.nodes[i]->name(), keys.back()));
    rt.spawn(echo_server(eps.back()));
  }
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      if (i == j) continue;
      SCOPED_TRACE(std::to_string(i) + " -> " + std::to_string(j));
      auto c = rt.block_on(rt::timeout(15s, eps[i]->connect({keys[j].public_key, {}, {}}, "velmora/vnet/0")));
      ASSERT_TRUE(c && *c) << (c ? c->message() : "timed out");
      auto conn = **c;
      EXPECT_EQ(net::path_info(conn).kind, net::PathKind::Direct);
      expect_echo(rt, conn, {1, 2, 3, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(j)});
    }
  }
  for (int i = 0; i < 3; ++i) EXPECT_GT(lan.multicast_sent(i), 0);
  for (auto& ep : eps) ep->close();
  ::setenv("DRAVIK_NO_LAN", "1", 1);
}

// A relay that cannot be reached does not keep two nodes on one LAN apart:
// they dial each other directly, as without relays. (Bound on the endpoint
// itself: the node's own binding first waits 20 s for its relay.)
TEST(LanDiscovery, NodesOnOneLanDialEachOtherWhileTheRelayIsUnreachable) {
  rt::Runtime rt(4);
  Lan lan(2);
  auto bind = [](const std::string& ns, const NodeKey& key) {
    return in_netns(ns, [&] {
      p2p::EndpointConfig cfg;
      cfg.key = key;
      cfg.alpns = kAlpns;
      cfg.lan_service = "velmora";
      cfg.relay_url = "http://10.77.0.250:3340";  // on the LAN's subnet, answered by no one
      auto ep = p2p::Endpoint::bind(std::move(cfg));
      if (!ep) throw std::runtime_error("bind: " + ep.message());
      return *ep;
    });
  };
  auto ka = fresh_key(), kb = fresh_key();
  auto a = bind(lan.nodes[0]->name(), ka);
  auto b = bind(lan.nodes[1]->name(), kb);
  rt.spawn(echo_server(b));
  ASSERT_FALSE(a->relay_online());
  auto c = rt.block_on(rt::timeout(15s, a->connect({kb.public_key, {}, {}}, "velmora/vnet/0")));
  ASSERT_TRUE(c && *c) << (c ? c->message() : "timed out");
  EXPECT_EQ(net::path_info(**c).kind, net::PathKind::Direct);
  expect_echo(rt, **c, {7, 7, 7});
  a->close();
  b->close();
}

TEST(LanDiscovery, NoLanSendsNoMulticastAndDialsFail) {
  rt::Runtime rt(4);
  Lan lan(2);
  // The quiet node has the variable (empty value: only presence counts);
  // its peer announces, so the quiet node could find it if it listened.
  ::unsetenv("DRAVIK_NO_LAN");
  auto kb = fresh_key();
  auto b = node_endpoint(rt, lan.nodes[1]->name(), kb);
  rt.spawn(echo_server(b));
  ::setenv("DRAVIK_NO_LAN", "", 1);
  auto ka = fresh_key();
  auto a = node_endpoint(rt, lan.nodes[0]->name(), ka);
  for (int k = 0; k < 3; ++k) {
    auto c = rt.block_on(rt::timeout(15s, a->connect({kb.public_key, {}, {}}, "velmora/vnet/0")));
    ASSERT_TRUE(c);
    EXPECT_FALSE(*c);
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(lan.multicast_sent(0), 0);
  EXPECT_GT(lan.multicast_sent(1), 0);
  a->close();
  b->close();
  ::setenv("DRAVIK_NO_LAN", "1", 1);
}

}  // namespace
}  // namespace velmora::direct_test
