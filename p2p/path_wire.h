#pragma once
// The messages of direct paths beside QUIC: path probes on the endpoint's
// UDP sockets (and offers through the relay), sealed with crypto_box between the two nodes' keys (Ed25519 keys
// converted to X25519).
//
// Wire form: a QUIC-like long header that no QUIC stack accepts (first byte
// 0xC3, version kProbeVersion, empty connection IDs), the sender's 32-byte
// Ed25519 key, a 24-byte box nonce, then the box of:
//   type (1) | txid (8) | seq (8, big endian) | body
//     probe:           cookie flag (1: 0 or 1), then the 16-byte cookie
//                      when the flag is 1
//     probe reply:     the source address the prober was seen from, then
//                      the count (8) of the prober's connection packets
//                      received from that address
//     candidate offer: count (1), then that many addresses
//     challenge:       the 16-byte cookie
//   address: family (4 or 6) | 4 or 16 address bytes | port (2, big endian)
// txid: a probe's fresh random nonce, which its reply or challenge echoes.
// seq: the sender's counter for this peer, seeded at each start from the
// clock and one up per message; the receiver takes each value once, and
// none more than kReplayWindow below the highest it took.
#include <asio/ip/udp.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "keys/keys.h"

namespace velmora::p2p::paths {

inline constexpr std::uint32_t kProbeVersion = 0x56454c51;  // not a QUIC version
inline constexpr std::size_t kMaxCandidates = 16;  // addresses in one offer
// Messages more than this far below the highest counter taken are dropped.
inline constexpr std::uint64_t kReplayWindow = 64;

enum class MsgType : std::uint8_t { Probe = 1, Reply = 2, Offer = 3, Challenge = 4 };

inline constexpr std::size_t kCookieLen = 16;
using Cookie = std::array<std::uint8_t, kCookieLen>;

struct Message {
  MsgType type = MsgType::Probe;
  std::uint64_t txid = 0;
  std::vector<asio::ip::udp::endpoint> addrs;  // reply: one (observed); offer: the candidates
  std::uint64_t seq = 0;
  std::optional<Cookie> cookie;  // probe: the one a challenge gave (if any); challenge: always
  std::uint64_t rx = 0;          // reply: the prober's packets counted from the observed address
};

// Which counter values of one peer were taken (see `seq` above).
class ReplayWindow {
 public:
  // True, and remembered, when `seq` is new and within the window.
  bool accept(std::uint64_t seq);

 private:
  bool any_ = false;
  std::uint64_t top_ = 0;
  std::uint64_t bits_ = 0;  // bit i: top_ - i taken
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
// The box's contents alone: encode is empty for a message that cannot go
// out (a reply without its address, a challenge without its cookie);
// decode takes exactly what encode makes, nothing else.
std::vector<std::uint8_t> encode(const Message& m);
std::optional<Message> decode(std::span<const std::uint8_t> plain);
// The same with the key shared with the peer already at hand.
std::vector<std::uint8_t> seal(const NodeKey& self, const SharedKey& key, const Message& m);
std::optional<Message> open(const SharedKey& key, const PublicKey& from, std::span<const std::uint8_t> pkt);

}  // namespace velmora::p2p::paths
