// The participant table: creation, adding and removing participants, the
// device name, the participants-changed callback and shutdown.
#include <asio/strand.hpp>

#include <algorithm>
#include <cstring>

#include "net/address.h"
#include "rt/log.h"
#include "vnet/mesh/mesh.h"
#include "vnet/mesh/mesh_conn.h"
#include "vnet/core/names.h"

namespace velmora::mesh {

namespace {
constexpr const char* kTarget = "dravik::mesh";

// Tasks get strands of their own; a strand executor handed in by a task is
// unwrapped so that the mesh's tasks do not all queue behind that one task.
rt::Executor plain_executor(rt::Executor ex) {
  if (auto* s = ex.target<asio::strand<rt::Executor>>()) return s->get_inner_executor();
  return ex;
}
}  // namespace

// Copies the bytes unchanged, so the number depends on the host's byte order: use it for lookup,
// not for ordering or arithmetic.
std::uint32_t addr_key(const VirtualAddr& a) {
  std::uint32_t k;
  std::memcpy(&k, a.data(), 4);
  return k;
}

std::uint64_t Mesh::now_ms() const {
  auto d = Clock::now() - started;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

Result<MeshPtr> create_mesh(rt::Executor ex, std::shared_ptr<p2p::Endpoint> endpoint, net::NetOptions options,
                            PacketSink sink, std::span<const core::SavedPeer> initial) {
  auto m = std::make_shared<Mesh>();
  m->own_key = endpoint->public_key();
  m->own_addr = net::address_for_key(m->own_key);
  m->started = Clock::now();
  m->options = std::move(options);
  m->endpoint = std::move(endpoint);
  m->executor = plain_executor(std::move(ex));
  m->sink = std::move(sink);
  m->lane = std::make_unique<SinkLane>(*m);
  watch_life_signs(*m);
  for (const auto& p : initial) {
    auto r = add_peer(*m, p.key, p.name);
    if (!r) return r.error();
  }
  {
    std::lock_guard lk(m->accept.mu);
    m->accept.task = rt::spawn(m->executor, accept_loop(m));
  }
  {
    std::lock_guard lk(m->watch.mu);
    m->watch.task = rt::spawn(m->executor, watch_paths(std::weak_ptr<Mesh>(m)));
  }
  return m;
}

Result<VirtualAddr> add_peer(Mesh& m, const PublicKey& key, std::string name) {
  if (key == m.own_key) return Error("это ключ этого же компьютера — нужен ключ другого");
  VirtualAddr addr = net::address_for_key(key);
  if (addr == m.own_addr) {
    return Error(
        fmt::format("адрес {} совпал с адресом этого компьютера — нужен другой ключ", net::addr_to_string(addr)));
  }
  std::unique_lock lk(m.peers.mu);
  auto it = m.peers.by_addr.find(addr_key(addr));
  if (it != m.peers.by_addr.end()) {
    if (it->second.key == key) {
      it->second.name = std::move(name);
      return addr;
    }
    return Error(fmt::format("адрес {} уже занят участником «{}»", net::addr_to_string(addr), it->second.name));
  }
  PeerEntry e;
  e.name = std::move(name);
  e.key = key;
  e.state = std::make_shared<PeerState>();
  // std::array compares as unsigned bytes, lexicographically.
  if (m.own_key < key) e.dial_task = rt::spawn(m.executor, dial_peer(m.shared_from_this(), key, addr, e.state));
  m.peers.by_addr.emplace(addr_key(addr), std::move(e));
  return addr;
}

bool remove_peer(Mesh& m, const PublicKey& key) {
  VirtualAddr addr = net::address_for_key(key);
  std::optional<PeerEntry> entry;
  {
    std::unique_lock lk(m.peers.mu);
    auto it = m.peers.by_addr.find(addr_key(addr));
    if (it == m.peers.by_addr.end() || it->second.key != key) return false;
    entry = std::move(it->second);
    m.peers.by_addr.erase(it);
  }
  if (entry->dial_task) entry->dial_task->abort();
  std::shared_ptr<PeerLink> link;
  {
    std::unique_lock lk(m.conns.mu);
    auto it = m.conns.by_addr.find(addr_key(addr));
    if (it != m.conns.by_addr.end()) {
      link = std::move(it->second);
      m.conns.by_addr.erase(it);
      link->close(2, "removed");
    }
  }
  return true;
}

bool is_member(const Mesh& m, const PublicKey& key) {
  std::shared_lock lk(m.peers.mu);
  auto it = m.peers.by_addr.find(addr_key(net::address_for_key(key)));
  return it != m.peers.by_addr.end() && it->second.key == key;
}

std::vector<core::SavedPeer> list_peers(const Mesh& m) {
  std::vector<core::SavedPeer> out;
  {
    std::shared_lock lk(m.peers.mu);
    out.reserve(m.peers.by_addr.size());
    for (const auto& [_, e] : m.peers.by_addr) out.push_back(core::SavedPeer{e.key, e.name});
  }
  // std::string compares as unsigned bytes (char_traits<char>::lt).
  std::sort(out.begin(), out.end(), [](const core::SavedPeer& a, const core::SavedPeer& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.key < b.key;
  });
  return out;
}

void set_device_name(Mesh& m, std::string_view name) {
  std::string clean = core::clean_peer_name(name);
  std::unique_lock lk(m.own_name.mu);
  m.own_name.text = std::move(clean);
}

std::string device_name(const Mesh& m) {
  std::shared_lock lk(m.own_name.mu);
  return m.own_name.text;
}

void set_on_change(Mesh& m, PeersChanged cb) {
  auto next = std::make_shared<const PeersChanged>(std::move(cb));
  // Declared outside the locked block so that the previous callback is destroyed after the unlock,
  // where destructors of its captures may use the mesh again.
  std::shared_ptr<const PeersChanged> old;
  {
    std::lock_guard lk(m.on_change.mu);
    old = std::exchange(m.on_change.cb, std::move(next));
  }
}

// Calls a copy of the pointer outside the lock: the callback may replace itself through
// set_on_change and still stays alive until it returns.
void notify_peers_changed(Mesh& m) {
  std::shared_ptr<const PeersChanged> cb;
  {
    std::lock_guard lk(m.on_change.mu);
    cb = m.on_change.cb;
  }
  if (cb && *cb) (*cb)(m);
}

// Can be called again, as the task handles are taken out and the lane's stop is repeatable. The
// participants, their links and the endpoint are left as they are.
void shutdown_mesh(Mesh& m) {
  {
    std::lock_guard lk(m.accept.mu);
    if (auto h = std::exchange(m.accept.task, std::nullopt)) h->abort();
  }
  {
    std::lock_guard lk(m.watch.mu);
    if (auto h = std::exchange(m.watch.task, std::nullopt)) h->abort();
  }
  {
    std::shared_lock lk(m.peers.mu);
    for (auto& [_, e] : m.peers.by_addr) {
      if (e.dial_task) e.dial_task->abort();
    }
  }
  // The handlers go here, not at the endpoint's close, so that nothing of
  // the mesh runs on the network thread afterwards (not even during the
  // process's exit).
  std::vector<p2p::Connection> receivers;
  {
    std::lock_guard lk(m.receivers.mu);
    // Set under the lock that start_receiving holds, so a connection is either in the list taken
    // here or sees the flag and installs no handler.
    m.receivers.stopped = true;
    receivers = std::move(m.receivers.conns);
    m.receivers.conns.clear();
  }
  for (const auto& c : receivers) c.set_datagram_handler({});
  // Stopped after the handlers are taken away; packets still queued are discarded.
  if (m.lane) m.lane->stop();
}

// Returns an owning pointer, so the link stays usable after the unlock even if it is removed or
// replaced meanwhile.
std::shared_ptr<PeerLink> connection_for(const Mesh& m, const VirtualAddr& addr) {
  std::shared_lock lk(m.conns.mu);
  auto it = m.conns.by_addr.find(addr_key(addr));
  return it == m.conns.by_addr.end() ? nullptr : it->second;
}

std::shared_ptr<PeerState> peer_state_for(const Mesh& m, const VirtualAddr& addr) {
  std::shared_lock lk(m.peers.mu);
  auto it = m.peers.by_addr.find(addr_key(addr));
  return it == m.peers.by_addr.end() ? nullptr : it->second.state;
}

void set_direct_hint(Mesh& m, const PublicKey& key, std::vector<asio::ip::udp::endpoint> addrs) {
  std::lock_guard lk(m.direct_hints.mu);
  m.direct_hints.by_addr[addr_key(net::address_for_key(key))] = std::move(addrs);
}

// The newest connection wins. When the replaced one ends, serve_connection finds a different link
// in the slot and leaves it there.
void attach_link(Mesh& m, const VirtualAddr& addr, std::shared_ptr<PeerLink> link) {
  std::unique_lock lk(m.conns.mu);
  auto& slot = m.conns.by_addr[addr_key(addr)];
  if (slot && slot != link) slot->close(0, "replaced");
  slot = std::move(link);
}

}  // namespace velmora::mesh
