#pragma once
// The node's endpoint options and binding, the dial target of a participant
// and the path report of a connection, over the p2p endpoint (p2p/endpoint.h).
//
//   NetOptions opts = make_endpoint_options(relay_url);          // reads the environment
//   auto ep = co_await bind_endpoint(key, {"velmora/vnet/0", "velmora/pair/0"}, opts);
//   auto target = peer_endpoint_addr(peer_key, opts);            // Result<p2p::DialTarget>
//   auto conn = co_await (*ep)->connect(*target, "velmora/vnet/0");
//   PathInfo p = path_info(*conn);                                // PathKind::Relay / Direct / Unknown
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keys/keys.h"
#include "p2p/endpoint.h"
#include "rt/result.h"
#include "rt/runtime.h"

namespace velmora::net {

// Address lookup services of the endpoint: only LAN discovery exists.
enum class AddressLookup { LanDiscovery };

// Service name under which nodes announce and browse on the LAN.
inline constexpr const char* kLanServiceName = "velmora";

struct NetOptions {
  std::vector<AddressLookup> address_lookup;           // empty, or LAN discovery
  std::optional<std::vector<std::string>> relays;      // nullopt: no relays at all
  std::shared_ptr<const p2p::CryptoProvider> crypto_provider;
};

// Relay list from the optional URL, LAN discovery unless "DRAVIK_NO_LAN" is
// present, and build_crypto_provider(). Reads the environment at each call.
NetOptions make_endpoint_options(const std::optional<std::string>& relay_url);

// Key-exchange groups X25519, secp256r1, secp384r1; with "DRAVIK_PQ_ONLY"
// present only X25519MLKEM768, which this build does not have, so binding
// then fails and says so (never a silent fall back to classical groups).
std::shared_ptr<const p2p::CryptoProvider> build_crypto_provider();

// Binds the endpoint: an unparsable relay URL or unusable sockets fail;
// with relays it then waits until the relay session is online, at most 20 s,
// and logs the WARN event "за 20 с не удалось подключиться к relay" (target
// "velmora_net") when it is not.
rt::Task<Result<std::shared_ptr<p2p::Endpoint>>> bind_endpoint(const NodeKey& key, std::vector<std::string> alpns,
                                                               const NetOptions& options);

// The dial target of a participant: its key, plus the first relay URL when
// there is one (an unparsable URL is the error). No direct addresses.
Result<p2p::DialTarget> peer_endpoint_addr(const PublicKey& key, const NetOptions& options);

using p2p::PathKind;

struct PathInfo {
  PathKind kind = PathKind::Unknown;
  std::optional<std::chrono::nanoseconds> rtt;  // absent with PathKind::Unknown
};

PathInfo path_info(const p2p::Connection& conn);

}  // namespace velmora::net
