#pragma once
// The path manager: the direct paths of the endpoint's connections beside
// the relay. It keeps each connection's candidate addresses (offered by the
// peer through the relay, the address a connection started on, LAN
// announcements, probes that answered a cookie challenge), probes them,
// answers the peers' probes, learns our own addresses from the replies and
// from the relay's address probe, and chooses each connection's packet path.
//
// It makes no system call and reads no clock: the endpoint hands it the path
// packets and the time, and it acts through PathHost (tests give it a fake
// one). Network thread only.
#include <asio/ip/network_v4.hpp>
#include <asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "keys/keys.h"
#include "p2p/packet_path.h"
#include "p2p/path_wire.h"
#include "p2p/relay_probe.h"

namespace velmora::p2p::paths {

using Clock = std::chrono::steady_clock;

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
// The probe round runs this often.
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
inline constexpr std::size_t kMaxReflexive = 4;
// A probe from an address nobody offered is answered with a challenge, at
// most one per source a second (and kMaxChallengesPerSecond in all); a
// cookie stays good for one to two kCookieSlot.
inline constexpr auto kChallengeGap = std::chrono::seconds(1);
inline constexpr std::size_t kMaxChallengesPerSecond = 64;
inline constexpr std::size_t kChallengeTable = 1024;
inline constexpr auto kCookieSlot = std::chrono::seconds(10);
// The relay's address probe: every second until it answers, then every
// 10 s (NAT mappings can move).
inline constexpr auto kRelayProbeFirst = std::chrono::seconds(1);
inline constexpr auto kRelayProbeEvery = std::chrono::seconds(10);

// One candidate address of a connection's peer.
struct Candidate {
  asio::ip::udp::endpoint addr;
  std::optional<std::uint64_t> txid;  // outstanding probe
  Clock::time_point sent{};
  std::optional<Clock::time_point> last_ok;  // last reply (or grace for a dialled address)
  std::chrono::nanoseconds rtt{0};
  // Offered, heard from or answering: the candidate lives kCandidateTtl on.
  Clock::time_point fresh{};
  // The peer's count of our packets from this path, at its last reply.
  std::uint64_t peer_rx = 0;
  bool peer_rx_known = false;
  // The cookie of a challenge for the outstanding probe: the next probe
  // carries it.
  std::optional<Cookie> cookie;
  // Left for not carrying the connection: not taken before this.
  std::optional<Clock::time_point> backoff_until;
  int failures = 0;

  // A reply came within kPathLifetime.
  bool validated(Clock::time_point now) const { return last_ok && now - *last_ok <= kPathLifetime; }
  bool backed_off(Clock::time_point now) const { return backoff_until && now < *backoff_until; }
};

// The direct-path state of one connection: the engine keeps it with the
// connection and fills in the evidence, the manager does the rest.
struct ConnPaths {
  // ---- written by the engine ----
  // A packet of the connection went out on its direct path since the
  // probe round last looked.
  bool sent_direct = false;
  // The packets of this connection that decrypted, per direct source
  // address (the few latest sources): the peer's probe replies tell it.
  struct RxFrom {
    asio::ip::udp::endpoint addr;
    std::uint64_t n = 0;
  };
  std::array<RxFrom, 4> rx_from{};
  std::size_t rx_from_next = 0;
  void count_rx(const asio::ip::udp::endpoint& from);
  // How many of the connection's packets counted from `addr`.
  std::uint64_t rx_count(const asio::ip::udp::endpoint& addr) const;

  // ---- the manager's ----
  std::vector<Candidate> cands;
  std::optional<Clock::time_point> last_offer;
  std::vector<asio::ip::udp::endpoint> offered;  // what the last offer held
  bool started = false;
  // Datagrams counted at the last probe round: unchanged means idle.
  std::uint64_t dgrams_seen = 0;
  Clock::time_point idle_since{};
  Clock::time_point last_overdue_ping{};
  // When the relay last said the peer left it.
  std::optional<Clock::time_point> peer_gone;
  // Packets of the connection sent on its direct path that no probe reply
  // has shown to have arrived yet: since when (see kCarryTimeout).
  std::optional<Clock::time_point> unproven_since;
  // Replies to probes sent after those packets that showed none of them
  // arriving: a path is left only after two (a lost packet or reply alone
  // does not make it look like one that carries only probes).
  int unproven_replies = 0;

  Candidate* find(const asio::ip::udp::endpoint& addr);
};

// One established connection as the host shows it to the manager.
struct PathLink {
  std::uint64_t serial = 0;  // the host's name for the connection
  PublicKey peer{};
  ConnPaths* st = nullptr;   // lives as long as the connection
};

// What the manager asks of the endpoint.
class PathHost {
 public:
  virtual ~PathHost() = default;
  // A packet to `to` straight over UDP (at most the endpoint's UDP payload).
  virtual void send_udp(const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> pkt) = 0;
  // A packet to the peer `to` through the relay (nothing without one).
  virtual void send_relay(const PublicKey& to, std::span<const std::uint8_t> pkt) = 0;
  // Whether the endpoint has a relay, and whether its session is up.
  virtual bool has_relay() const = 0;
  virtual bool relay_online() const = 0;
  // The established connections, all of them or those with `peer`.
  virtual void connections(std::vector<PathLink>& out) = 0;
  virtual void connections_of(const PublicKey& peer, std::vector<PathLink>& out) = 0;
  // Whether any connection with `peer` lives, in whatever state.
  virtual bool holds_peer(const PublicKey& peer) const = 0;
  // A connection's packet path, and its change (with the direct path's
  // probe RTT when it is one).
  virtual PacketPath path_of(std::uint64_t serial) const = 0;
  virtual void set_path(std::uint64_t serial, const PacketPath& p, std::optional<std::chrono::nanoseconds> rtt) = 0;
  // The datagrams a connection sent and received so far (the idle check).
  virtual std::uint64_t datagrams_moved(std::uint64_t serial) const = 0;
  // The connection's next flush asks the peer for an acknowledgement.
  virtual void ask_ack(std::uint64_t serial) = 0;
  // Ends a connection that has no path left.
  virtual void close_unreachable(std::uint64_t serial) = 0;
  // Our own addresses: the bound ones, and for an unspecified bind each
  // interface address (with the bound port) that carries full-size packets.
  virtual std::vector<asio::ip::udp::endpoint> local_addresses() = 0;
  // The addresses LAN discovery heard `peer` announce; when none, it asks
  // the LAN.
  virtual std::vector<asio::ip::udp::endpoint> lan_addresses(const PublicKey& peer) = 0;
  // Fresh, authentic evidence that `peer` is there.
  virtual void peer_seen(const PublicKey& peer) = 0;
  // A path packet dropped (replayed, unasked for, over a limit).
  virtual void count_drop() = 0;
};

struct PathConfig {
  NodeKey key;
  // Networks that carry no direct path (see EndpointConfig::no_direct_nets).
  std::vector<asio::ip::network_v4> no_direct_nets;
  // The start of our message counters (see path_wire.h): from the wall
  // clock, so that they go on rising across a restart.
  std::uint64_t seq_seed = 0;
};

class PathManager {
 public:
  PathManager(PathHost& host, PathConfig cfg);
  PathManager(const PathManager&) = delete;
  PathManager& operator=(const PathManager&) = delete;

  // Where the relay answers address probes (known once its name is looked up).
  void set_relay_udp(const asio::ip::udp::endpoint& at) { relay_udp_ = at; }
  // A packet that is no QUIC packet: true when it was a path message (or
  // the relay's answer), taken or dropped here.
  bool on_packet(std::span<const std::uint8_t> pkt, const PacketPath& from, Clock::time_point now);
  // The probe round, every kTick.
  void tick(Clock::time_point now);
  // The relay says `peer` left it.
  void peer_left_relay(const PublicKey& peer, Clock::time_point now);

  // What the relay's probe and peers' replies showed of our address.
  const std::optional<asio::ip::udp::endpoint>& public_addr() const { return public_addr_; }
  // The addresses we offer to peers now.
  std::vector<asio::ip::udp::endpoint> own_candidates(Clock::time_point now);

 private:
  // Per peer: our message counter towards it, and the peer's counters taken
  // (kept while a connection with the peer lives).
  struct PeerSeq {
    std::uint64_t tx = 0;
    ReplayWindow rx;
  };
  PeerSeq& peer_seq(const PublicKey& peer);
  // Whether `a` may carry a direct path.
  bool direct_allowed(const asio::ip::address& a) const;
  void send_msg(const PublicKey& to, const Message& m, const PacketPath& via);
  Candidate* add_candidate(ConnPaths& st, const asio::ip::udp::endpoint& addr, Clock::time_point now);

  // ---- steps of the probe round ----
  void probe_relay(Clock::time_point now);
  // True once the relay has been away kRelayLostGrace.
  bool relay_lost(Clock::time_point now);
  void forget_stale(Clock::time_point now);
  // A connection's first round: the address it started on and the LAN's.
  void begin(const PathLink& l, const PacketPath& cur, Clock::time_point now);
  void expire_candidates(ConnPaths& st, const PacketPath& cur, Clock::time_point now);
  // Leaves a direct path that carries probes but not the connection.
  void check_carrying(const PathLink& l, const PacketPath& cur, Clock::time_point now);
  void offer(const PathLink& l, const std::vector<asio::ip::udp::endpoint>& mine, Clock::time_point now);
  // A quiet validated path, or a peer gone from the relay: the connection
  // asks for an acknowledgement.
  void ask_ack_when_quiet(const PathLink& l, bool idle, Clock::time_point now);
  void send_probes(const PathLink& l, bool idle, Clock::time_point now);
  void select_path(const PathLink& l, Clock::time_point now);
  void leave_path(const PathLink& l, Candidate& k, Clock::time_point now);

  // ---- messages from peers ----
  // `of_peer`: the established connections with the sender.
  using Links = std::vector<PathLink>;
  void on_probe(const Links& of_peer, const PublicKey& sender, const Message& m, const PacketPath& from,
                Clock::time_point now);
  void on_reply(const Links& of_peer, const PublicKey& sender, const Message& m, const PacketPath& from,
                Clock::time_point now);
  void on_challenge(const Links& of_peer, const PublicKey& sender, const Message& m, const PacketPath& from,
                    Clock::time_point now);
  void on_offer(const Links& of_peer, const Message& m, Clock::time_point now);
  // Whether `addr` is a candidate of a connection with the peer (offered,
  // dialled, heard on the LAN or answered a challenge).
  static bool known_candidate(const Links& of_peer, const asio::ip::udp::endpoint& addr);
  void note_reflexive(const asio::ip::udp::endpoint& observed, Clock::time_point now);

  // Cookies for probes from addresses nobody offered (a secret of this
  // start), and when each source was last challenged.
  Cookie cookie_for(const asio::ip::udp::endpoint& from, const PublicKey& peer, std::uint64_t slot) const;
  bool cookie_valid(const Cookie& c, const asio::ip::udp::endpoint& from, const PublicKey& peer,
                    Clock::time_point now) const;
  void send_challenge(const PublicKey& peer, std::uint64_t txid, const PacketPath& from, Clock::time_point now);

  PathHost& host_;
  PathConfig cfg_;
  SharedKeys box_;  // probe keys shared with each peer
  std::map<PublicKey, PeerSeq> peer_seq_;
  std::array<std::uint8_t, 32> cookie_secret_{};
  std::map<asio::ip::udp::endpoint, Clock::time_point> challenged_;
  double challenge_tokens_ = kMaxChallengesPerSecond;
  std::optional<Clock::time_point> challenge_refill_;
  std::optional<asio::ip::udp::endpoint> relay_udp_, public_addr_;
  // Our addresses as peers' replies to our fresh probes showed them, and when.
  std::vector<std::pair<asio::ip::udp::endpoint, Clock::time_point>> reflexive_;
  relay::ProbeId relay_probe_id_{};
  std::optional<Clock::time_point> last_relay_probe_;
  std::optional<Clock::time_point> relay_down_since_;
};

}  // namespace velmora::p2p::paths
