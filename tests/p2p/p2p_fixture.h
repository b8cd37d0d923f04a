#pragma once
// Helpers for endpoint tests: fresh keys and loopback endpoints.
#include <sodium.h>

#include <string>
#include <vector>

#include "p2p/endpoint.h"

namespace velmora::p2p::testing {

inline NodeKey fresh_key() {
  if (sodium_init() < 0) abort();
  NodeKey k;
  randombytes_buf(k.secret.data(), k.secret.size());
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(k.public_key.data(), sk, k.secret.data());
  return k;
}

inline const std::vector<std::string> kAlpns = {"velmora/vnet/0", "velmora/pair/0"};

// An endpoint on 127.0.0.1 with relays disabled (or the given relay).
inline std::shared_ptr<Endpoint> loopback_endpoint(const NodeKey& key,
                                                   std::optional<std::string> relay = std::nullopt,
                                                   std::vector<std::string> alpns = kAlpns) {
  EndpointConfig cfg;
  cfg.key = key;
  cfg.alpns = std::move(alpns);
  cfg.relay_url = std::move(relay);
  cfg.bind_addrs = {asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  auto ep = Endpoint::bind(std::move(cfg));
  if (!ep) throw std::runtime_error("bind: " + ep.message());
  return *ep;
}

inline asio::ip::udp::endpoint addr_of(const Endpoint& ep) { return ep.local_addrs().front(); }

}  // namespace velmora::p2p::testing
