#pragma once
// Direct paths beside QUIC: path-probe messages on the endpoint's UDP
// sockets, sealed with crypto_box between the two nodes' keys (Ed25519 keys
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
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "keys/keys.h"

namespace velmora::p2p::paths {

inline constexpr std::uint32_t kProbeVersion = 0x56454c51;  // not a QUIC version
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
// A candidate neither offered again, nor heard from, nor answering for
// this long is forgotten.
inline constexpr auto kCandidateTtl = std::chrono::seconds(30);
// A direct path taken for a connection must show, within this time, that
// the connection's own packets get through on it (the peer counts them
// and its probe replies say so); else, when at least two replies came
// meanwhile without that, it is left, and its address waits a back-off
// before it is taken again (doubled on each failure, up to the last).
inline constexpr auto kCarryTimeout = std::chrono::seconds(5);
inline constexpr auto kBackoff = std::chrono::minutes(5);
inline constexpr auto kMaxBackoff = std::chrono::minutes(60);
// Our addresses as peers' replies show them, offered while this recent.
inline constexpr auto kReflexiveTtl = std::chrono::seconds(60);
// Messages more than this far below the highest counter taken are dropped.
inline constexpr std::uint64_t kReplayWindow = 64;
// A probe from an address nobody offered is answered with a challenge, at
// most one per source a second (and kMaxChallengesPerSecond in all); a
// cookie stays good for one to two kCookieSlot.
inline constexpr auto kChallengeGap = std::chrono::seconds(1);
inline constexpr std::size_t kMaxChallengesPerSecond = 64;
inline constexpr std::size_t kChallengeTable = 1024;
inline constexpr auto kCookieSlot = std::chrono::seconds(10);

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

// Per-connection direct-path state (network thread only).
struct Candidate {
  asio::ip::udp::endpoint addr;
  std::optional<std::uint64_t> txid;  // outstanding probe
  std::chrono::steady_clock::time_point sent{};
  std::optional<std::chrono::steady_clock::time_point> last_ok;  // last reply (or grace for a dialled address)
  std::chrono::nanoseconds rtt{0};
  // Offered, heard from or answering: the candidate lives kCandidateTtl on.
  std::chrono::steady_clock::time_point fresh{};
  // The peer's count of our packets from this path, at its last reply.
  std::uint64_t peer_rx = 0;
  bool peer_rx_known = false;
  // The cookie of a challenge for the outstanding probe: the next probe
  // carries it.
  std::optional<Cookie> cookie;
  // Left for not carrying the connection: not taken before this.
  std::optional<std::chrono::steady_clock::time_point> backoff_until;
  int failures = 0;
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
  // Packets of the connection sent on its direct path that no probe reply
  // has shown to have arrived yet: since when (see kCarryTimeout).
  std::optional<std::chrono::steady_clock::time_point> unproven_since;
  // Replies to probes sent after those packets that showed none of them
  // arriving: a path is left only after two (a lost packet or reply alone
  // does not make it look like one that carries only probes).
  int unproven_replies = 0;
};

}  // namespace velmora::p2p::paths
