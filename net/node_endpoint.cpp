#include "net/node_endpoint.h"

#include <cstdlib>

#include "p2p/relay_client.h"
#include "rt/log.h"

namespace velmora::net {

namespace {
constexpr int kRelayWaitSeconds = 20;

bool env_present(const char* name) { return std::getenv(name) != nullptr; }
}  // namespace

std::shared_ptr<const p2p::CryptoProvider> build_crypto_provider() {
  auto p = std::make_shared<p2p::CryptoProvider>();
  if (env_present("DRAVIK_PQ_ONLY")) {
    p->groups = {"X25519MLKEM768"};
  } else {
    p->groups = {"X25519", "secp256r1", "secp384r1"};
  }
  return p;
}

NetOptions make_endpoint_options(const std::optional<std::string>& relay_url) {
  NetOptions o;
  if (relay_url) o.relays = std::vector<std::string>{*relay_url};
  if (!env_present("DRAVIK_NO_LAN")) o.address_lookup.push_back(AddressLookup::LanDiscovery);
  o.crypto_provider = build_crypto_provider();
  return o;
}

rt::Task<Result<std::shared_ptr<p2p::Endpoint>>> bind_endpoint(const NodeKey& key, std::vector<std::string> alpns,
                                                               const NetOptions& options) {
  p2p::EndpointConfig cfg;
  cfg.key = key;
  cfg.alpns = std::move(alpns);
  cfg.crypto = options.crypto_provider;
  for (auto l : options.address_lookup) {
    if (l == AddressLookup::LanDiscovery) cfg.lan_service = kLanServiceName;
  }
  // Every virtual address lies in 100.64.0.0/10, which the adapter takes:
  // none of them, the adapter's own included, is ever a direct path.
  cfg.no_direct_nets.push_back(asio::ip::make_network_v4(asio::ip::make_address_v4("100.64.0.0"), 10));
  if (options.relays) {
    for (const auto& url : *options.relays) {
      auto parsed = p2p::parse_relay_url(url);
      if (!parsed) co_return parsed.error();
    }
    // The endpoint holds one relay session: the first (and in practice only) URL.
    if (!options.relays->empty()) cfg.relay_url = options.relays->front();
  }
  auto ep = p2p::Endpoint::bind(std::move(cfg));
  if (!ep) co_return ep.error();
  std::shared_ptr<p2p::Endpoint> endpoint = *ep;
  if (endpoint->relays_enabled()) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kRelayWaitSeconds);
    while (!endpoint->relay_online() && std::chrono::steady_clock::now() < deadline) {
      co_await rt::sleep(std::chrono::milliseconds(50));
    }
    if (!endpoint->relay_online()) {
      VLOG_WARN("velmora_net", "за {} с не удалось подключиться к relay", kRelayWaitSeconds);
    }
  }
  co_return endpoint;
}

Result<p2p::DialTarget> peer_endpoint_addr(const PublicKey& key, const NetOptions& options) {
  p2p::DialTarget t;
  t.key = key;
  if (options.relays && !options.relays->empty()) {
    auto parsed = p2p::parse_relay_url(options.relays->front());
    if (!parsed) return parsed.error();
    t.relay_url = options.relays->front();
  }
  return t;
}

PathInfo path_info(const p2p::Connection& conn) {
  auto p = conn.path();
  if (p.kind == PathKind::Unknown) return {};
  return {p.kind, p.rtt};
}

}  // namespace velmora::net
