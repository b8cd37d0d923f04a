#pragma once
// The mesh: this node's side of the virtual network.
//
// One `Mesh` exists per running node. It owns the bound endpoint, this
// device's key, name and virtual address, the participants table (virtual
// address -> PeerEntry) and the live-connections table (virtual address ->
// PeerLink), the traffic and failure counters, the relay ceiling and the
// pending invites, and the tasks that accept, dial and watch connections.
//
// Locks: see `Mesh` for which lock guards what and in which order they are
// taken. The participants-changed callback and the packet sink run with no
// mesh lock held.
//
// References: the accept loop, every dial task and every serving connection
// hold the Mesh strongly, the path watcher weakly, the connections' datagram
// handlers not at all (the serving connection takes its handler away before
// it lets go of the mesh), so the Mesh is released only after
// `shutdown_mesh` has aborted its tasks and taken every handler away (and the
// endpoint has been closed, which ends the connections still handshaking),
// and never on the endpoint's network thread.
#include <array>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "net/node_endpoint.h"
#include "keys/keys.h"
#include "p2p/endpoint.h"
#include "rt/log.h"
#include "rt/result.h"
#include "rt/runtime.h"
#include "vnet/core/config.h"
#include "vnet/core/records.h"
#include "vnet/mesh/pair_slots.h"

namespace velmora::mesh {

struct Mesh;
using MeshPtr = std::shared_ptr<Mesh>;

// Called once per accepted inbound packet, with no mesh lock held: on the
// endpoint's network thread when the packet arrived alone, else on the
// mesh's receive thread (see `SinkLane`). Calls never overlap and keep the
// order of arrival. The bytes are borrowed for the call only.
using PacketSink = std::function<void(Mesh&, std::span<const std::uint8_t>)>;
// Called by `notify_peers_changed` on the caller's thread, no mesh lock held.
using PeersChanged = std::function<void(Mesh&)>;

inline constexpr std::string_view kMeshAlpn = "velmora/vnet/0";
inline constexpr std::string_view kPairAlpn = "velmora/pair/0";

// `relay_rate` value that means "no ceiling".
inline constexpr std::uint64_t kRelayUnlimited = ~std::uint64_t{0};
// Initial ceiling: 32000 bytes/s (256 kbit/s).
inline constexpr std::uint64_t kDefaultRelayRate = 32000;

// Incoming attempts that may be handshaking, refusing or pairing at once;
// further attempts are refused until some of them end.
inline constexpr std::uint32_t kMaxPendingIncoming = 128;

using Clock = std::chrono::steady_clock;

// The relay token bucket of one participant.
struct RelayBucket {
  double tokens = 0.0;                       // bytes
  std::optional<Clock::time_point> last_refill;
};

// Tells a dial task to dial now instead of finishing its wait: the
// participant showed signs of life, or this node woke up. A sign that came
// while nothing waited is kept for the next wait.
class DialKick {
 public:
  void fire() {
    std::lock_guard lk(mu_);
    shot_.send();
  }
  // What the next wait races against: a fresh signal once the last one was
  // taken (`fired` tells whether it had been).
  rt::OneShot<> take(bool* fired = nullptr) {
    std::lock_guard lk(mu_);
    const bool was = shot_.is_set();
    if (fired) *fired = was;
    if (was) shot_ = rt::OneShot<>{};
    return shot_;
  }
  rt::OneShot<> current() {
    std::lock_guard lk(mu_);
    return shot_;
  }

 private:
  std::mutex mu_;
  rt::OneShot<> shot_;
};

// Per-participant shared state: counters, last receive time, relay flag.
struct PeerState {
  std::mutex bucket_mu;
  RelayBucket bucket;  // guarded by bucket_mu
  std::atomic<std::uint64_t> tx_pkts{0}, tx_bytes{0};
  std::atomic<std::uint64_t> rx_pkts{0}, rx_bytes{0};
  // Whole milliseconds from the mesh's start to the last accepted datagram,
  // plus 1; 0 = nothing received yet.
  std::atomic<std::uint64_t> last_rx{0};
  std::atomic<std::uint64_t> relay_dropped{0};
  // The live connection does not run on a direct path (as of the last refresh).
  std::atomic<bool> via_relay{false};
  // For the dial task (only on the dialling side).
  DialKick kick;
};

// One live mesh connection as the connections table holds it. Two links are
// the same connection exactly when they are the same object. The endpoint's
// connections are the real kind; in-memory links stand in for them where a
// test or benchmark needs a connection that never touches the network.
class PeerLink {
 public:
  virtual ~PeerLink() = default;
  // Queues one datagram; returns at once (never waits for the network).
  virtual Status send_datagram(std::span<const std::uint8_t> packet) = 0;
  virtual net::PathInfo path_info() const = 0;
  virtual void close(std::uint64_t code, std::string_view reason) = 0;
};

// A link over an established endpoint connection.
class ConnectionLink final : public PeerLink {
 public:
  explicit ConnectionLink(p2p::Connection c) : conn_(std::move(c)) {}
  Status send_datagram(std::span<const std::uint8_t> packet) override;
  net::PathInfo path_info() const override;
  void close(std::uint64_t code, std::string_view reason) override;
  const p2p::Connection& connection() const { return conn_; }

 private:
  p2p::Connection conn_;
};

// Where received packets meet the packet sink. A packet that arrives alone
// while nothing waits goes to the sink at once, on the thread that
// received it; packets that arrive together (the network thread is busy)
// go to a thread of the mesh's own ("dravik-rx"), so that writing them to
// the adapter runs beside the receiving. Packets that came later never
// overtake earlier ones, and sink calls never overlap.
class SinkLane {
 public:
  explicit SinkLane(Mesh& m);
  ~SinkLane();  // stops it
  SinkLane(const SinkLane&) = delete;
  SinkLane& operator=(const SinkLane&) = delete;
  // Packets that passed the acceptance checks, in arrival order; `inline_ok`:
  // the caller may run the sink itself.
  void deliver(std::span<std::vector<std::uint8_t>> packets, bool inline_ok);
  // Drops what waits and ends the thread; the sink is not running when it
  // returns and is never called again. Not from inside the sink.
  void stop();

 private:
  void run();
  Mesh& m_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<std::uint8_t>> queue_;  // guarded by mu_
  // Buffers of written packets, handed back to the endpoint in place of the
  // packets taken (no allocation per received packet); guarded by mu_.
  static constexpr std::size_t kSpareBuffers = 512;
  std::vector<std::vector<std::uint8_t>> spare_;
  bool delivering_ = false;                       // guarded by mu_: the thread is at the sink
  bool stopped_ = false;                          // guarded by mu_
  std::mutex sink_mu_;                            // held while the sink runs
  std::thread thread_;
};

struct PeerEntry {
  std::string name;  // cleaned by the caller; may be empty
  PublicKey key{};
  std::shared_ptr<PeerState> state;
  std::optional<rt::JoinHandle<void>> dial_task;  // only when our key is the lower
};

// One pending invite secret (the invite code fills and consumes the list).
struct PendingInvite {
  std::array<std::uint8_t, 16> secret{};
  Clock::time_point expires;
};

// Table key of a virtual address (its four octets as one number).
std::uint32_t addr_key(const VirtualAddr& a);

// The mesh's state that a lock guards comes grouped with its lock: each
// group below holds a `mu` and exactly the members that `mu` guards.
//
// Lock order: `peers.mu` is always taken before `conns.mu`, never the other
// way round; only the status rows and the relay-flag refresh hold both (each
// for reading). `receivers.mu` is held while a connection's datagram handler
// is set (which takes that connection's own handler lock). Every other lock
// here is taken alone.
struct Mesh : std::enable_shared_from_this<Mesh> {
  net::NetOptions options;
  std::shared_ptr<p2p::Endpoint> endpoint;
  rt::Executor executor;  // where the mesh spawns its tasks
  Clock::time_point started;
  PacketSink sink;
  PublicKey own_key{};
  VirtualAddr own_addr{};

  // The participants table (addr_key -> entry).
  struct Peers {
    mutable std::shared_mutex mu;
    std::unordered_map<std::uint32_t, PeerEntry> by_addr;
  } peers;
  // The live-connections table (addr_key -> link).
  struct Conns {
    mutable std::shared_mutex mu;
    std::unordered_map<std::uint32_t, std::shared_ptr<PeerLink>> by_addr;
  } conns;

  std::atomic<std::uint64_t> no_route{0};
  std::atomic<std::uint64_t> send_err{0};
  std::atomic<std::uint64_t> spoofed{0};

  // A task of the mesh's own, kept so that `shutdown_mesh` can abort it.
  struct TaskSlot {
    std::mutex mu;
    std::optional<rt::JoinHandle<void>> task;
  };
  TaskSlot accept;  // the accept loop
  TaskSlot watch;   // the path watcher

  // Bytes per second per participant on relayed paths; kRelayUnlimited = none.
  std::atomic<std::uint64_t> relay_rate{kDefaultRelayRate};
  // The kbit/s last set, for reporting a ceiling too large for `relay_rate`.
  std::atomic<std::uint64_t> relay_kbps_set{kDefaultRelayRate / 125};

  struct Invites {
    std::mutex mu;
    std::vector<PendingInvite> list;  // oldest first
  } invites;

  // This device's name.
  struct Name {
    mutable std::shared_mutex mu;
    std::string text;
  } own_name;

  struct OnChange {
    std::mutex mu;
    std::shared_ptr<const PeersChanged> cb;
  } on_change;

  // Known direct UDP addresses of participants (addr_key -> addresses), put
  // into their dial targets (address discovery fills this in; tests set it
  // by hand).
  struct Hints {
    std::mutex mu;
    std::unordered_map<std::uint32_t, std::vector<asio::ip::udp::endpoint>> by_addr;
  } direct_hints;

  // The slots of the pairing exchanges running (see PairingSlots).
  PairingSlots pairing{kMaxPairingExchanges, kMaxPairingExchanges};

  // Incoming attempts not (yet) serving a participant, and how many may run.
  std::atomic<std::uint32_t> pending_incoming{0};
  std::atomic<std::uint32_t> incoming_limit{kMaxPendingIncoming};
  std::atomic<bool> incoming_refusing{false};

  // Warnings that strangers can repeat at will (unknown keys, wrong invite
  // secrets, refused attempts) pass through this, per kind.
  log::RateLimiter warn_limiter;

  // Hands accepted packets to `sink` (made by `create_mesh`; without it the
  // sink runs on the receiving thread).
  std::unique_ptr<SinkLane> lane;

  // Connections whose datagrams come to this mesh (their handlers refer to
  // it); none are added once `shutdown_mesh` has taken them away (`stopped`).
  struct Receivers {
    std::mutex mu;
    std::vector<p2p::Connection> conns;
    bool stopped = false;
  } receivers;

  Mesh() = default;
  Mesh(const Mesh&) = delete;
  Mesh& operator=(const Mesh&) = delete;
  // Stops the lane before anything the sink uses goes.
  ~Mesh();

  // Whole milliseconds since `started`.
  std::uint64_t now_ms() const;
};

// ---------------------------------------------------------------------------
// Participant table

// Creates the mesh: adds `initial` in order (the first refusal fails the
// creation with its text), then starts the accept loop and the path watcher
// on `ex` (the runtime's executor).
Result<MeshPtr> create_mesh(rt::Executor ex, std::shared_ptr<p2p::Endpoint> endpoint, net::NetOptions options,
                            PacketSink sink, std::span<const core::SavedPeer> initial);

// Adds a participant (or renames an existing one); `name` must be cleaned.
// Starts its dial task when our key is the lower. Returns its address or
// the refusal text.
Result<VirtualAddr> add_peer(Mesh& m, const PublicKey& key, std::string name);
// Removes the participant with this key: aborts its dial task and closes its
// connection with code 2 "removed". False when there is none.
bool remove_peer(Mesh& m, const PublicKey& key);
bool is_member(const Mesh& m, const PublicKey& key);
// Every participant, sorted by name bytes, then key bytes.
std::vector<core::SavedPeer> list_peers(const Mesh& m);

void set_device_name(Mesh& m, std::string_view name);  // cleaned here
std::string device_name(const Mesh& m);
void set_on_change(Mesh& m, PeersChanged cb);
void notify_peers_changed(Mesh& m);

// Aborts the accept loop, the path watcher and every dial task and takes
// every connection's datagram handler away: once it returns the packet sink
// is not running and is never called again (so the caller must not be a
// packet sink); connections served after this are closed at once.
// The tables stay; calling it again does nothing more.
void shutdown_mesh(Mesh& m);

std::shared_ptr<PeerLink> connection_for(const Mesh& m, const VirtualAddr& addr);
std::shared_ptr<PeerState> peer_state_for(const Mesh& m, const VirtualAddr& addr);

// Direct UDP addresses to try when dialling this participant.
void set_direct_hint(Mesh& m, const PublicKey& key, std::vector<asio::ip::udp::endpoint> addrs);

// Puts `link` into the connections table for `addr` as the registration of
// a connection does (an older link there is closed with 0 "replaced").
void attach_link(Mesh& m, const VirtualAddr& addr, std::shared_ptr<PeerLink> link);

// ---------------------------------------------------------------------------
// Routing

// Sends one IPv4 packet from the adapter to the participant that owns its
// destination, or drops it (counted where the mesh counts). Read locks only;
// never waits for the network; never reports a failure.
void route_outbound(Mesh& m, std::span<const std::uint8_t> packet);
// Sends `packet` as one datagram on the live connection of `addr`, if any.
// No checks, no limiter, no counters; failures are ignored.
void send_to_address(Mesh& m, const VirtualAddr& addr, std::vector<std::uint8_t> packet);
// Ceiling in kbit/s per participant on relayed paths; nullopt = unlimited.
void set_relay_limit(Mesh& m, std::optional<std::uint64_t> kbps);
std::optional<std::uint64_t> relay_limit(const Mesh& m);
// Sets every participant's relay flag from its connection's current path.
void refresh_relay_flags(Mesh& m);

// The header checks of outbound routing: the destination of a packet that
// may be routed, nullopt when it is dropped uncounted.
std::optional<VirtualAddr> outbound_destination(std::span<const std::uint8_t> packet);
// The acceptance checks of a received datagram.
bool accept_inbound(std::span<const std::uint8_t> d, const VirtualAddr& from, const VirtualAddr& own);
// One relay-limiter decision for a packet of `n` bytes at `now` with the
// ceiling `rate` (bytes/s, not unlimited): true when it may pass.
bool relay_bucket_admit(RelayBucket& b, std::uint64_t rate, std::size_t n, Clock::time_point now);

// ---------------------------------------------------------------------------
// Status

std::vector<core::api::PeerStatus> peer_statuses(const Mesh& m);
std::string status_line(const Mesh& m);

// A duration as the log lines write it: "12.5ms", "1.204s", "850µs", "0ns".
std::string format_duration(std::chrono::nanoseconds d);
// "Some(12.5ms)" or "None".
std::string format_rtt(const std::optional<std::chrono::nanoseconds>& rtt);

// ---------------------------------------------------------------------------
// Connection tasks

rt::Task<void> accept_loop(MeshPtr m);
rt::Task<void> handle_incoming(MeshPtr m, p2p::Incoming incoming);
rt::Task<void> serve_connection(MeshPtr m, p2p::Connection conn);
// Dials the participant, serves the connection and dials again, with
// back-off after failures; a kick on `state` (signs of life, waking up)
// cuts a wait short, and a connection that a reset ended (the peer
// restarted) is dialled again at once.
rt::Task<void> dial_peer(MeshPtr m, PublicKey key, VirtualAddr addr, std::shared_ptr<PeerState> state);
// The endpoint's signs of life reach the dial tasks (called by create_mesh).
void watch_life_signs(Mesh& m);
// Packets that did not go out: refused by the connection at once, or taken
// and then dropped by a connection that could not send them.
std::uint64_t send_errors(const Mesh& m);
rt::Task<void> watch_paths(std::weak_ptr<Mesh> m);

// The inviting side of one pairing connection ("velmora/pair/0"); provided
// by the pairing code.
rt::Task<void> serve_pairing(MeshPtr m, p2p::Connection conn);

// Prints `status_line` to standard output every 10 s until aborted.
rt::Task<void> run_status_printer(MeshPtr m);

}  // namespace velmora::mesh
