// Endpoints that reach each other only through a real velmora-relay process,
// and the binding rules around the relay (wait, warning, bad URLs).
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "tests/p2p/relay/relay_harness.h"
#include "net/node_endpoint.h"
#include "p2p_fixture.h"
#include "tests/support/log_capture.h"
#include "rt/log.h"

using namespace std::chrono_literals;
using namespace velmora;
using velmora::p2p::testing::accept_one;
using velmora::p2p::testing::fresh_key;
using velmora::test::eventually;
using velmora::test::kEventLimit;
using velmora::test::RelayProcess;
using rt::Task;

namespace {

const std::vector<std::string>& kAlpns = velmora::test::kNodeAlpns;

using velmora::test::LogCapture;

std::shared_ptr<p2p::Endpoint> bind_or_throw(rt::Runtime& rt, const NodeKey& k, const velmora::net::NetOptions& o) {
  auto ep = rt.block_on(bind_endpoint(k, kAlpns, o));
  if (!ep) throw std::runtime_error(ep.message());
  return *ep;
}

struct Linked {
  p2p::Connection dialled, accepted;
};

Linked link_by_key(rt::Runtime& rt, std::shared_ptr<p2p::Endpoint> a, std::shared_ptr<p2p::Endpoint> b,
                   const NodeKey& ka, const velmora::net::NetOptions& opts) {
  auto acc = rt.spawn(accept_one(a));
  auto target = peer_endpoint_addr(ka.public_key, opts);
  if (!target) throw std::runtime_error(target.message());
  EXPECT_TRUE(target->direct_addrs.empty());
  auto c = rt.block_on(b->connect(*target, "velmora/vnet/0"));
  if (!c) throw std::runtime_error("connect: " + c.message());
  auto s = rt.block_on(acc.join());
  if (!s || !*s) throw std::runtime_error("accept failed");
  return {*c, s->value()};
}

bool datagram_gets_through(rt::Runtime& rt, const p2p::Connection& from, const p2p::Connection& to) {
  std::vector<std::uint8_t> d(1150, 0x5a);
  for (int i = 0; i < 50; ++i) {
    (void)from.send_datagram(d);
    auto r = rt.block_on(rt::timeout(200ms, to.recv_datagram()));
    if (r && *r) return **r == d;
  }
  return false;
}

TEST(RelayPath, EndpointsConnectByKeyAloneThroughTheRelay) {
  RelayProcess relay;
  rt::Runtime rt(4);
  auto opts = velmora::net::make_endpoint_options(relay.url());
  auto ka = fresh_key(), kb = fresh_key();
  auto a = bind_or_throw(rt, ka, opts);
  auto b = bind_or_throw(rt, kb, opts);
  EXPECT_TRUE(a->relay_online());
  EXPECT_TRUE(b->relay_online());

  auto l = link_by_key(rt, a, b, ka, opts);
  EXPECT_EQ(l.accepted.remote_key(), kb.public_key);
  for (const auto* c : {&l.dialled, &l.accepted}) {
    auto info = velmora::net::path_info(*c);
    EXPECT_EQ(info.kind, velmora::net::PathKind::Relay);
    EXPECT_TRUE(info.rtt.has_value());
  }
  EXPECT_TRUE(datagram_gets_through(rt, l.dialled, l.accepted));
  EXPECT_TRUE(datagram_gets_through(rt, l.accepted, l.dialled));

  // Killing the relay and starting it again on the same port: both sessions
  // come back on their own, and packets flow again.
  relay.kill_now();
  EXPECT_TRUE(eventually([&] { return !a->relay_online() && !b->relay_online(); }, kEventLimit));
  relay.restart();
  EXPECT_TRUE(eventually([&] { return a->relay_online() && b->relay_online(); }, kEventLimit));
  EXPECT_TRUE(datagram_gets_through(rt, l.dialled, l.accepted));
  auto again = link_by_key(rt, a, b, ka, opts);
  EXPECT_EQ(velmora::net::path_info(again.dialled).kind, velmora::net::PathKind::Relay);
}

TEST(RelayPath, UnreachableRelayDelaysBindingOnceWithAWarning) {
  // A port held by a bound socket that does not listen: connecting is
  // refused, and no other test can take the port meanwhile.
  asio::io_context hold_io;
  asio::ip::tcp::socket hold(hold_io, asio::ip::tcp::v4());
  hold.bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t port = hold.local_endpoint().port();
  auto capture = std::make_shared<LogCapture>();
  log::replace(*log::Filter::parse("velmora_net=warn"), capture);
  rt::Runtime rt(2);
  auto opts = velmora::net::make_endpoint_options("http://127.0.0.1:" + std::to_string(port));
  auto start = std::chrono::steady_clock::now();
  auto ep = rt.block_on(bind_endpoint(fresh_key(), kAlpns, opts));
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(ep) << ep.message();
  EXPECT_GE(waited, 19s);
  EXPECT_FALSE((*ep)->relay_online());
  auto lines = capture->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARN"), std::string::npos);
  EXPECT_NE(lines[0].find("за 20 с не удалось подключиться к relay"), std::string::npos) << lines[0];
}

TEST(RelayPath, BindingOptionsAndRefusals) {
  rt::Runtime rt(2);
  auto k = fresh_key();

  // No relay: no wait, the target is the key alone, paths default to direct ones.
  auto none = velmora::net::make_endpoint_options(std::nullopt);
  EXPECT_FALSE(none.relays.has_value());
  auto ep = rt.block_on(bind_endpoint(k, kAlpns, none));
  ASSERT_TRUE(ep) << ep.message();
  EXPECT_FALSE((*ep)->relays_enabled());
  auto t = peer_endpoint_addr(k.public_key, none);
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->relay_url.has_value());
  EXPECT_TRUE(t->direct_addrs.empty());

  // A relay URL that is not a URL: binding and dial targets fail at once.
  for (std::string bad : {"not a url", "ftp://relay.example", "http://", "http://host:99999"}) {
    SCOPED_TRACE(bad);
    auto o = velmora::net::make_endpoint_options(bad);
    auto r = rt.block_on(bind_endpoint(k, kAlpns, o));
    EXPECT_FALSE(r);
    EXPECT_FALSE(peer_endpoint_addr(k.public_key, o));
  }

  // LAN discovery follows the mere presence of DRAVIK_NO_LAN.
  ::setenv("DRAVIK_NO_LAN", "", 1);
  EXPECT_TRUE(velmora::net::make_endpoint_options(std::nullopt).address_lookup.empty());
  ::unsetenv("DRAVIK_NO_LAN");
  EXPECT_EQ(velmora::net::make_endpoint_options(std::nullopt).address_lookup.size(), 1u);
  ::setenv("DRAVIK_NO_LAN", "1", 1);

  // Groups: classical by default; DRAVIK_PQ_ONLY asks for the hybrid group
  // this build lacks, and binding says so instead of falling back.
  EXPECT_EQ(velmora::net::build_crypto_provider()->groups,
            (std::vector<std::string>{"X25519", "secp256r1", "secp384r1"}));
  ::setenv("DRAVIK_PQ_ONLY", "", 1);
  auto pq = velmora::net::make_endpoint_options(std::nullopt);
  ::unsetenv("DRAVIK_PQ_ONLY");
  EXPECT_EQ(pq.crypto_provider->groups, std::vector<std::string>{"X25519MLKEM768"});
  auto r = rt.block_on(bind_endpoint(k, kAlpns, pq));
  ASSERT_FALSE(r);
  EXPECT_NE(r.message().find("X25519MLKEM768"), std::string::npos) << r.message();
  EXPECT_NE(r.message().find("недоступна"), std::string::npos) << r.message();
}

}  // namespace
