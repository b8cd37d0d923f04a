// The UDP port an endpoint binds when it is given no addresses: the one its
// key names, the same after a restart, and any free one when that is taken.
#include <gtest/gtest.h>

#include "tests/support/netns_endpoint.h"
#include "tests/support/programs.h"

namespace velmora::direct_test {
namespace {

std::uint16_t v4_port(const p2p::Endpoint& ep) {
  for (const auto& a : ep.local_addrs()) {
    if (a.address().is_v4()) return a.port();
  }
  return 0;
}

TEST(KeyedPort, SameAfterRestartAndAnyFreeOneWhenTaken) {
  e2e::Netns ns("port");
  const NodeKey k = fresh_key();
  const std::uint16_t port = p2p::stable_port(k.public_key);
  EXPECT_GE(port, p2p::kStablePortFirst);
  EXPECT_LT(port, p2p::kStablePortFirst + p2p::kStablePortCount);
  EXPECT_NE(p2p::stable_port(fresh_key().public_key), 0);

  p2p::EndpointConfig cfg;
  cfg.key = k;
  cfg.alpns = kAlpns;
  auto first = endpoint_in(ns.name(), cfg);
  EXPECT_EQ(v4_port(*first), port);
  for (const auto& a : first->local_addrs()) EXPECT_EQ(a.port(), port) << a.address().to_string();
  // The same key bound again while the port is held: any free port.
  auto second = endpoint_in(ns.name(), cfg);
  EXPECT_NE(v4_port(*second), port);
  EXPECT_NE(v4_port(*second), 0);
  // Given addresses of its own, the endpoint binds those.
  p2p::EndpointConfig own = cfg;
  own.bind_addrs = {asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  auto third = endpoint_in(ns.name(), own);
  EXPECT_NE(v4_port(*third), port);
  second->close();
  third->close();
  second.reset();
  third.reset();
  // A restart: the first one gone, the next process of that key has its port.
  first->close();
  first.reset();
  auto again = endpoint_in(ns.name(), cfg);
  EXPECT_EQ(v4_port(*again), port);
  again->close();
}

}  // namespace
}  // namespace velmora::direct_test
