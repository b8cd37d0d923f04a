#pragma once
// Direct paths beside QUIC: path-probe messages on the endpoint's UDP
// sockets, sealed with crypto_box between the two nodes' keys (Ed25519 keys
// converted to X25519).
//
// Wire form: a QUIC-like long header that no QUIC stack accepts (first byte
// 0xC3, version kProbeVersion, empty connection IDs), the sender's 32-byte
// Ed25519 key, a 24-byte nonce, then the box of:
//   type (1) | transaction id (8) | body
//     probe:           no body
//     probe reply:     the source address the prober was seen from
//     candidate offer: count (1), then that many addresses
//   address: family (4 or 6) | 4 or 16 address bytes | port (2, big endian)
#include <asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "keys/keys.h"

namespace velmora::p2p::paths {

inline constexpr std::uint32_t kProbeVersion = 0x56454c50;  // not a QUIC version
inline constexpr std::size_t kMaxCandidates = 16;
inline constexpr auto kProbeInterval = std::chrono::milliseconds(1000);
// A validated path that carries no datagrams is probed less often, up to
// this interval.
inline constexpr auto kIdleProbeInterval = std::chrono::milliseconds(2000);
// A validated path without a reply for a probe interval and this long: the
// connection is asked for an acknowledgement (a peer that restarted
// answers it with a reset), once a probe interval, within kOverdueWindow
// of the last reply.
inline constexpr auto kProbeOverdue = std::chrono::milliseconds(500);
inline constexpr auto kOverdueWindow = std::chrono::seconds(15);
// A direct path is kept while a reply came within this time.
inline constexpr auto kPathLifetime = std::chrono::milliseconds(3000);
inline constexpr auto kOfferInterval = std::chrono::seconds(5);
// How long a connection carried only by the relay outlives the relay.
inline constexpr auto kRelayLostGrace = std::chrono::seconds(5);
inline constexpr auto kTick = std::chrono::milliseconds(250);

enum class MsgType : std::uint8_t { Probe = 1, Reply = 2, Offer = 3 };

struct Message {
  MsgType type = MsgType::Probe;
  std::uint64_t txid = 0;
  std::vector<asio::ip::udp::endpoint> addrs;  // reply: one (observed); offer: the candidates
};

// X25519 forms of this node's key.
struct BoxKeys {
  std::array<std::uint8_t, 32> pk{}, sk{};
};
BoxKeys box_keys(const NodeKey& key);

// The crypto_box key shared by this node and `peer` (the costly part of
// sealing and opening); nullopt when `peer` does not convert to an X25519
// key.
using SharedKey = std::array<std::uint8_t, 32>;
std::optional<SharedKey> shared_key(const BoxKeys& own, const PublicKey& peer);

// Shared keys computed once per peer (network thread only). Holds at most
// `kMaxKeys`; beyond that it starts over.
class SharedKeys {
 public:
  static constexpr std::size_t kMaxKeys = 1024;
  SharedKeys() = default;
  explicit SharedKeys(BoxKeys own) : own_(own) {}
  ~SharedKeys();
  SharedKeys(const SharedKeys&) = delete;
  SharedKeys& operator=(const SharedKeys&) = delete;
  SharedKeys& operator=(SharedKeys&& o) noexcept;
  // Null when `peer` does not convert to an X25519 key.
  const SharedKey* with(const PublicKey& peer);

 private:
  void clear();
  BoxKeys own_;
  std::map<PublicKey, SharedKey> keys_;
};

// Whether `pkt` starts like a probe message (cheap test before opening).
bool looks_like_probe(std::span<const std::uint8_t> pkt);
// The sealed packet from `self` for the peer `to`; empty when `to` does not
// convert to an X25519 key.
std::vector<std::uint8_t> seal(const NodeKey& self, const BoxKeys& own, const PublicKey& to, const Message& m);
// The sender's claimed key (before opening).
std::optional<PublicKey> sender_of(std::span<const std::uint8_t> pkt);
// Opens a packet from `from` (the claimed sender); nullopt when it is not
// authentic or malformed.
std::optional<Message> open(const BoxKeys& own, const PublicKey& from, std::span<const std::uint8_t> pkt);
// The same with the key shared with the peer already at hand.
std::vector<std::uint8_t> seal(const NodeKey& self, const SharedKey& key, const Message& m);
std::optional<Message> open(const SharedKey& key, const PublicKey& from, std::span<const std::uint8_t> pkt);

// Per-connection direct-path state (network thread only).
struct Candidate {
  asio::ip::udp::endpoint addr;
  std::optional<std::uint64_t> txid;  // outstanding probe
  std::chrono::steady_clock::time_point sent{};
  std::optional<std::chrono::steady_clock::time_point> last_ok;  // last reply (or grace for a dialled address)
  std::chrono::nanoseconds rtt{0};
};

struct ConnPaths {
  std::vector<Candidate> cands;
  std::optional<std::chrono::steady_clock::time_point> last_offer;
  std::vector<asio::ip::udp::endpoint> offered;  // what the last offer held
  bool started = false;
  // Datagrams counted at the last probe round: unchanged means idle.
  std::uint64_t dgrams_seen = 0;
  std::chrono::steady_clock::time_point idle_since{};
  std::chrono::steady_clock::time_point last_overdue_ping{};
  // When the relay last said the peer left it.
  std::optional<std::chrono::steady_clock::time_point> peer_gone;
};

}  // namespace velmora::p2p::paths
