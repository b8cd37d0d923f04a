// Signs of life: packets of peers that fit no connection, and this node
// waking up after its process stood still or the computer slept.
//
// A peer that restarted, or that was away for longer than the idle
// time-out, has lost its connections, and so has this node; only one side
// dials. Whatever of the other side then arrives here that fits no
// connection (through the relay, which proves the sender's key, or from
// the address where that peer was) is told on as a sign that it is there,
// so that the dialling side dials at once instead of waiting out its
// back-off. A node that wakes up asks its connections for an
// acknowledgement and shows itself to the peers of its lost connections,
// so that the other side learns at once too.
#include <sodium.h>

#include "p2p/engine.h"
#include "p2p/mdns.h"
#include "p2p/relay_client.h"
#include "platform/clock.h"
#include "rt/log.h"

namespace velmora::p2p::detail {

namespace {
using Clock = std::chrono::steady_clock;

// How often both clocks are read.
constexpr auto kWakeTick = std::chrono::milliseconds(500);
// Peers of connections that ended longer ago than this are not told.
constexpr auto kRecentFor = std::chrono::minutes(10);
constexpr std::size_t kMaxRecent = 1024;
// After waking, a relay session that comes back within this long tells
// the peers again (the first time it was not there to carry it).
constexpr auto kRelayAfterWake = std::chrono::seconds(30);
// The shortest QUIC packet of a connection we answer with a reset (see
// on_unknown_short): what we send to show ourselves.
constexpr std::size_t kPokeSize = kCidLen + 22;

}  // namespace

void Engine::start_wake() {
  wake_timer_.emplace(io);
  const auto c = platform::read_clocks();
  wake_.observe(c.monotonic, c.boottime);
  arm_wake();
}

void Engine::arm_wake() { repeat(wake_timer_, kWakeTick, &Engine::wake_tick); }

void Engine::wake_tick() {
  P2P_NET_THREAD_ONLY(*this);
  const auto c = platform::read_clocks();
  if (auto e = wake_.observe(c.monotonic, c.boottime)) woke(*e);
}

void Engine::woke(const WakeDetector::Event& e) {
  P2P_NET_THREAD_ONLY(*this);
  const double away = std::chrono::duration<double>(e.away).count();
  if (e.kind == WakeDetector::Kind::Suspended) {
    VLOG_INFO("velmora_net", "компьютер спал {:.1f} с: проверяю соединения", away);
  } else {
    VLOG_INFO("velmora_net", "процесс стоял {:.1f} с: проверяю соединения", away);
  }
  woke_at_ = Clock::now();
  // Each connection asks its peer for an acknowledgement now: a peer that
  // lost it answers with a reset, and it ends at once.
  for (auto& [_, c] : conns_) {
    if (c->state != Conn::State::Established) continue;
    c->ping_wanted = true;
    c->kick();
  }
  poke_recent();
  if (mdns) {
    mdns->announce_now();
    mdns->query();
  }
  // Path probes now, not at the next tick.
  paths_tick();
  if (on_woke) on_woke();
}

void Engine::relay_came_online() {
  P2P_NET_THREAD_ONLY(*this);
  if (closed || !woke_at_ || Clock::now() - *woke_at_ > kRelayAfterWake) return;
  VLOG_DEBUG("velmora_net", "relay снова на связи после пробуждения");
  poke_recent();
  if (on_woke) on_woke();
}

void Engine::remember_peer(const Conn& c) {
  if (!c.hs_completed) return;
  const auto now = Clock::now();
  if (recent_.size() >= kMaxRecent) {
    std::erase_if(recent_, [&](const auto& kv) { return now - kv.second.when > kRecentFor; });
    if (recent_.size() >= kMaxRecent) return;
  }
  RecentPeer& r = recent_[c.remote_key];
  r.when = now;
  if (c.path.kind == PathKind::Direct) r.addr = c.path.addr;
}

void Engine::poke_recent() {
  P2P_NET_THREAD_ONLY(*this);
  // Connections up now are recent whenever they began.
  for (const auto& [_, c] : conns_) {
    if (c->state == Conn::State::Established) remember_peer(*c);
  }
  const auto now = Clock::now();
  std::size_t told = 0;
  for (const auto& [key, r] : recent_) {
    // Connections still up count too: the peer may have lost its side of
    // one while this node was away, and a connection's own packets may not
    // go out any more once its idle time has run out here.
    if (now - r.when > kRecentFor) continue;
    // A short-header packet of a connection that does not exist: the peer
    // answers it with a reset, and learns from it that we are here.
    std::array<std::uint8_t, kPokeSize> pkt{};
    randombytes_buf(pkt.data(), pkt.size());
    pkt[0] = static_cast<std::uint8_t>(0x40 | (pkt[0] & 0x3f));
    if (relay && relay->online()) relay->send(key, pkt);
    if (r.addr) queue_udp(*r.addr, pkt.data(), pkt.size());
    ++told;
  }
  if (told > 0) {
    VLOG_DEBUG("velmora_net", "показался {} участникам прежних соединений", told);
    if (!send_at_turn_end()) tx_flush();
  }
}

void Engine::note_stray(const PacketPath& from) {
  P2P_NET_THREAD_ONLY(*this);
  if (!on_peer_seen) return;
  if (from.kind == PathKind::Relay) {
    peer_seen(from.relay_peer);
    return;
  }
  if (from.kind != PathKind::Direct) return;
  // Not proven, so only a hint that dials sooner: the peers whose
  // connections or dials run to that host, or that were there last.
  const auto host = from.addr.address();
  std::vector<PublicKey> keys;
  for (const auto& [_, c] : conns_) {
    if (c->state != Conn::State::Handshaking && c->state != Conn::State::Established) continue;
    if (c->path.kind == PathKind::Direct && c->path.addr.address() == host) keys.push_back(c->server ? c->remote_key : c->expected_key);
  }
  for (const auto& [key, r] : recent_) {
    if (r.addr && r.addr->address() == host) keys.push_back(key);
  }
  for (const auto& k : keys) peer_seen(k);
}

void Engine::peer_seen(const PublicKey& key) {
  P2P_NET_THREAD_ONLY(*this);
  if (!on_peer_seen || closed) return;
  for (const auto& [_, c] : conns_) {
    if (c->state == Conn::State::Established && c->remote_key == key) return;
  }
  const auto now = Clock::now();
  if (seen_at_.size() >= kMaxRecent) seen_at_.clear();
  auto [it, fresh] = seen_at_.try_emplace(key, now);
  if (!fresh) {
    if (now - it->second < std::chrono::seconds(1)) return;
    it->second = now;
  }
  VLOG_DEBUG("velmora_net", "участник {:02x}{:02x}{:02x}{:02x}… подал признак жизни", key[0], key[1], key[2], key[3]);
  on_peer_seen(key);
}

}  // namespace velmora::p2p::detail
