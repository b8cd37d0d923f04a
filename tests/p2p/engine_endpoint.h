#pragma once
// An endpoint on 127.0.0.1 whose engine the test reaches: for tests that
// set the engine's knobs before it starts (congestion controller, turn
// hook, readers) or read its counters.
#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>

#include "p2p/endpoint.h"
#include "p2p/engine.h"

namespace velmora::p2p::testing {

struct EngineEndpoint {
  std::shared_ptr<detail::Engine> engine;
  std::shared_ptr<Endpoint> ep;
};

// `setup` runs on the engine before it starts.
inline EngineEndpoint engine_endpoint(const NodeKey& key, const std::function<void(detail::Engine&)>& setup = {}) {
  EndpointConfig cfg;
  cfg.key = key;
  cfg.alpns = {"velmora/vnet/0"};
  cfg.bind_addrs = {asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  auto e = std::make_shared<detail::Engine>();
  if (setup) setup(*e);
  if (auto st = e->start(std::move(cfg)); !st) {
    e->shutdown();
    throw std::runtime_error("bind: " + st.message());
  }
  return {e, std::make_shared<Endpoint>(e)};
}

}  // namespace velmora::p2p::testing
