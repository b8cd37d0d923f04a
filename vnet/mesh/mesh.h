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
//
// The pieces have headers of their own: per-participant state
// (vnet/mesh/peer_state.h), live connections (peer_link.h), the packet sink
// and its lane (sink_lane.h), routing (mesh_route.h), status
// (mesh_status.h) and the connection tasks (mesh_conn.h).
#include <array>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "keys/keys.h"
#include "net/node_endpoint.h"
#include "p2p/endpoint.h"
#include "rt/log.h"
#include "rt/result.h"
#include "rt/runtime.h"
#include "vnet/core/config.h"
#include "vnet/mesh/pair_slots.h"
#include "vnet/mesh/peer_link.h"
#include "vnet/mesh/peer_state.h"
#include "vnet/mesh/sink_lane.h"

namespace velmora::mesh {

struct Mesh;
using MeshPtr = std::shared_ptr<Mesh>;

// Called by `notify_peers_changed` on the caller's thread, no mesh lock held.
using PeersChanged = std::function<void(Mesh&)>;

inline constexpr std::string_view kMeshAlpn = "velmora/vnet/0";
inline constexpr std::string_view kPairAlpn = "velmora/pair/0";

// Incoming attempts that may be handshaking, refusing or pairing at once;
// further attempts are refused until some of them end.
inline constexpr std::uint32_t kMaxPendingIncoming = 128;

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

}  // namespace velmora::mesh
