#pragma once
// Fresh node keys and endpoints on 127.0.0.1 for the tests that connect
// nodes to each other.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "p2p/endpoint.h"
#include "tests/support/fresh_key.h"

namespace velmora::test {

// The protocols a node speaks: the network itself and pairing.
inline const std::vector<std::string> kNodeAlpns = {"velmora/vnet/0", "velmora/pair/0"};

// An endpoint on 127.0.0.1 at a port the OS picks, with relays disabled (or
// the given relay).
inline std::shared_ptr<p2p::Endpoint> loopback_endpoint(const NodeKey& key,
                                                        std::optional<std::string> relay = std::nullopt,
                                                        std::vector<std::string> alpns = kNodeAlpns) {
  p2p::EndpointConfig cfg;
  cfg.key = key;
  cfg.alpns = std::move(alpns);
  cfg.relay_url = std::move(relay);
  cfg.bind_addrs = {asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  auto ep = p2p::Endpoint::bind(std::move(cfg));
  if (!ep) throw std::runtime_error("bind: " + ep.message());
  return *ep;
}

inline asio::ip::udp::endpoint addr_of(const p2p::Endpoint& ep) { return ep.local_addrs().front(); }

}  // namespace velmora::test
