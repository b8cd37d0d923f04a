// Peer connections: the accept loop, incoming connections, serving a
// connection, the dial tasks and the path watcher.

#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include "net/address.h"
#include "net/node_key.h"
#include "platform/thread_name.h"
#include "rt/log.h"
#include "vnet/mesh/mesh.h"
#include "vnet/mesh/mesh_conn.h"
#include "vnet/mesh/mesh_route.h"
#include "vnet/mesh/mesh_status.h"

namespace velmora::mesh {

namespace {
constexpr const char* kTarget = "dravik::mesh";
using namespace std::chrono_literals;

// One incoming attempt counted against the mesh's limit until it ends or
// starts serving a participant.
class PendingSlot {
 public:
  explicit PendingSlot(Mesh& m) : m_(&m) {}
  PendingSlot(const PendingSlot&) = delete;
  PendingSlot& operator=(const PendingSlot&) = delete;
  ~PendingSlot() { release(); }
  void release() {
    if (!m_) return;
    if (m_->pending_incoming.fetch_sub(1) <= m_->incoming_limit.load()) m_->incoming_refusing.store(false);
    m_ = nullptr;
  }

 private:
  Mesh* m_;
};
}  // namespace

Status ConnectionLink::send_datagram(std::span<const std::uint8_t> packet) { return conn_.send_datagram(packet); }
net::PathInfo ConnectionLink::path_info() const { return velmora::net::path_info(conn_); }
void ConnectionLink::close(std::uint64_t code, std::string_view reason) { conn_.close(code, reason); }

rt::Task<void> accept_loop(MeshPtr m) {
  for (;;) {
    auto inc = co_await m->endpoint->accept();
    if (!inc) co_return;  // the endpoint was closed
    const std::uint32_t limit = m->incoming_limit.load();
    if (m->pending_incoming.load() >= limit) {
      // Anyone can start handshakes (and pairing connections) at will; beyond
      // this many unfinished ones, new attempts are refused until some end.
      if (!m->incoming_refusing.exchange(true)) {
        VLOG_WARN_LIMITED(m->warn_limiter, "incoming.refusing", kTarget,
                          "слишком много незавершённых входящих подключений ({}) — новые отклоняются", limit);
      }
      continue;  // dropping the attempt refuses it
    }
    m->pending_incoming.fetch_add(1);
    rt::spawn(m->executor, handle_incoming(m, std::move(*inc)));
  }
}

rt::Task<void> handle_incoming(MeshPtr m, p2p::Incoming incoming) {
  PendingSlot slot(*m);
  // The endpoint ends every handshake within its handshake time-out.
  auto accepted = co_await incoming.accept();
  if (!accepted) {
    VLOG_DEBUG(kTarget, "входящее не состоялось: {}", accepted.message());
    co_return;
  }
  p2p::Connection conn = std::move(*accepted);
  if (conn.alpn() == kPairAlpn) {
    co_await serve_pairing(m, std::move(conn));
    co_return;
  }
  if (!is_member(*m, conn.remote_key())) {
    VLOG_WARN_LIMITED(m->warn_limiter, "incoming.stranger", kTarget, "ключ {} не в списке участников — отклонён",
                      net::key_to_hex(conn.remote_key()));
    conn.close(1, "not a member");
    co_return;
  }
  slot.release();
  co_await serve_connection(m, std::move(conn));
}

namespace {

// Datagrams of the participant `peer` received together: those that pass
// the acceptance checks are counted and go to the packet sink. `inline_ok`:
// the sink may run on this thread when nothing else waits for it.
void receive_datagrams(Mesh& m, const VirtualAddr& peer, std::span<std::vector<std::uint8_t>> batch, bool inline_ok) {
  std::size_t kept = 0, bytes = 0;
  for (auto& d : batch) {
    if (!accept_inbound(d, peer, m.own_addr)) {
      m.spoofed.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    bytes += d.size();
    if (&batch[kept] != &d) batch[kept].swap(d);  // the refused one's buffer stays for reuse
    ++kept;
  }
  if (kept == 0) return;
  if (auto st = peer_state_for(m, peer)) {
    st->rx_pkts.fetch_add(kept, std::memory_order_relaxed);
    st->rx_bytes.fetch_add(bytes, std::memory_order_relaxed);
    st->last_rx.store(m.now_ms() + 1, std::memory_order_relaxed);
  }
  if (m.lane) {
    m.lane->deliver(batch.first(kept), inline_ok);
  } else if (m.sink) {
    for (const auto& d : batch.first(kept)) m.sink(m, d);
  }
}

// Gives the connection's datagrams to the mesh: the handler refers to the
// mesh without owning it. False once the mesh has been shut down.
bool start_receiving(Mesh& m, const p2p::Connection& conn, VirtualAddr peer) {
  std::lock_guard lk(m.receivers.mu);
  if (m.receivers.stopped) return false;
  // Datagrams waiting from before are handed over here, on this thread: they
  // take the lane, so that the sink still runs on one thread at a time.
  const std::thread::id here = std::this_thread::get_id();
  conn.set_datagram_handler([mp = &m, peer, here](std::span<std::vector<std::uint8_t>> batch) {
    receive_datagrams(*mp, peer, batch, std::this_thread::get_id() != here);
  });
  m.receivers.conns.push_back(conn);
  return true;
}

// Takes the handler away again when the serving task ends or is unwound,
// before the task lets go of the mesh.
struct StopReceiving {
  Mesh& m;
  p2p::Connection conn;
  ~StopReceiving() {
    {
      std::lock_guard lk(m.receivers.mu);
      std::erase(m.receivers.conns, conn);
    }
    conn.set_datagram_handler({});
  }
};

}  // namespace

SinkLane::SinkLane(Mesh& m) : m_(m) {
  thread_ = std::thread([this] {
    platform::thread_name::set_current("dravik-rx");
    run();
  });
}

SinkLane::~SinkLane() { stop(); }

void SinkLane::deliver(std::span<std::vector<std::uint8_t>> packets, bool inline_ok) {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    if (!(inline_ok && packets.size() == 1 && queue_.empty() && !delivering_)) {
      for (auto& p : packets) {
        queue_.push_back(std::move(p));
        // The endpoint reads the next datagram into what is left here.
        if (!spare_.empty()) {
          p = std::move(spare_.back());
          spare_.pop_back();
        }
      }
      cv_.notify_one();
      return;
    }
  }
  // Alone, and nothing waits: at once, on this thread. Since the check the
  // lane can only have taken packets of other connections (what waited
  // before they were served); the sink lock keeps the calls apart.
  std::lock_guard sl(sink_mu_);
  if (m_.sink) m_.sink(m_, packets[0]);
}

void SinkLane::run() {
  std::vector<std::vector<std::uint8_t>> batch;
  for (;;) {
    {
      std::unique_lock lk(mu_);
      delivering_ = false;
      for (auto& p : batch) {
        if (spare_.size() >= kSpareBuffers) break;
        p.clear();
        spare_.push_back(std::move(p));
      }
      batch.clear();
      cv_.wait(lk, [this] { return stopped_ || !queue_.empty(); });
      if (stopped_) return;
      batch.swap(queue_);
      delivering_ = true;
    }
    std::lock_guard sl(sink_mu_);
    for (const auto& p : batch) {
      try {
        if (m_.sink) m_.sink(m_, p);
      } catch (...) {
        rt::detail::report_exception("packet sink", std::current_exception());
      }
    }
  }
}

void SinkLane::stop() {
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    queue_.clear();
    cv_.notify_one();
  }
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

Mesh::~Mesh() {
  if (lane) lane->stop();
}

rt::Task<void> serve_connection(MeshPtr m, p2p::Connection conn) {
  const VirtualAddr peer = net::address_for_key(conn.remote_key());
  std::string peer_text = net::addr_to_string(peer);
  auto link = std::make_shared<ConnectionLink>(conn);
  attach_link(*m, peer, link);
  {
    net::PathInfo p = link->path_info();
    VLOG_INFO(kTarget, "участник {} на связи ({}, {})", peer_text, p2p::path_kind_name(p.kind),
              format_rtt(p.rtt));
  }
  // Nothing to wait for once the mesh has been shut down: closing the
  // endpoint ends the connection.
  if (start_receiving(*m, conn, peer)) {
    StopReceiving receiving{*m, conn};
    p2p::CloseInfo info = co_await conn.closed();
    VLOG_INFO(kTarget, "участник {} отключился: {}", peer_text, info.text);
  }
  {
    std::unique_lock lk(m->conns.mu);
    auto it = m->conns.by_addr.find(addr_key(peer));
    if (it != m->conns.by_addr.end() && it->second == link) m->conns.by_addr.erase(it);
  }
}

namespace {

// A dial attempt younger than this is left to finish even when kicked: its
// first packet has only just gone out.
constexpr auto kFreshAttempt = 500ms;

// Runs `task` until it ends, or until `kick` fires once `after` has passed;
// nullopt when the kick came first (the task is then cancelled).
template <class T>
rt::Task<std::optional<T>> unless_kicked(rt::OneShot<> kick, std::chrono::milliseconds after, rt::Task<T> task) {
  using namespace asio::experimental::awaitable_operators;
  auto kicked = [](rt::OneShot<> k, std::chrono::milliseconds wait) -> rt::Task<void> {
    co_await rt::sleep(wait);
    co_await k.wait();
  };
  auto r = co_await (rt::detail::as_optional(std::move(task)) || kicked(std::move(kick), after));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

// Waits `delay`, or less when the participant's kick fires (or had fired).
rt::Task<void> wait_unless_kicked(PeerState& st, std::chrono::seconds delay) {
  co_await rt::unless(st.kick.current(), rt::sleep(delay));
}

}  // namespace

rt::Task<void> dial_peer(MeshPtr m, PublicKey key, VirtualAddr addr, std::shared_ptr<PeerState> st) {
  const std::string addr_text = net::addr_to_string(addr);
  auto delay = 1s;
  for (;;) {
    std::string error;
    auto target = peer_endpoint_addr(key, m->options);
    if (!target) {
      error = target.message();
    } else {
      {
        std::lock_guard lk(m->direct_hints.mu);
        auto it = m->direct_hints.by_addr.find(addr_key(addr));
        if (it != m->direct_hints.by_addr.end()) target->direct_addrs = it->second;
      }
      // Signs of life during the attempt: the participant is there now, and
      // the attempt's packets may have gone while it was not; a new attempt
      // reaches it at once, where this one would wait for its next resend.
      auto attempt = co_await unless_kicked(st->kick.take(), kFreshAttempt,
                                            m->endpoint->connect(std::move(*target), std::string(kMeshAlpn)));
      if (!attempt) {
        VLOG_DEBUG(kTarget, "{} подал признаки жизни: звоню заново", addr_text);
        continue;
      }
      auto& conn = *attempt;
      if (conn) {
        delay = 1s;
        const p2p::Connection served = *conn;
        co_await serve_connection(m, std::move(*conn));
        // Reset: the participant restarted and is there; a kick: it showed
        // signs of life or this node woke up. Either way no reason to wait.
        const auto info = served.close_info();
        bool kicked = false;
        st->kick.take(&kicked);
        if ((info && info->reset) || kicked) {
          VLOG_DEBUG(kTarget, "{}: звоню заново сразу", addr_text);
          continue;
        }
        co_await wait_unless_kicked(*st, delay);
        continue;
      }
      error = conn.message();
    }
    VLOG_INFO(kTarget, "не дозвонился до {}: {}; повтор через {} с", addr_text, error, delay.count());
    co_await wait_unless_kicked(*st, delay);
    delay = std::min(delay * 2, std::chrono::seconds(5));
  }
}

void watch_life_signs(Mesh& m) {
  std::weak_ptr<Mesh> weak = m.weak_from_this();
  m.endpoint->on_life_signs(
      [weak](const PublicKey& key) {
        MeshPtr mp = weak.lock();
        if (!mp) return;
        std::shared_lock lk(mp->peers.mu);
        auto it = mp->peers.by_addr.find(addr_key(net::address_for_key(key)));
        if (it != mp->peers.by_addr.end() && it->second.key == key && it->second.dial_task) it->second.state->kick.fire();
      },
      [weak] {
        MeshPtr mp = weak.lock();
        if (!mp) return;
        std::shared_lock lk(mp->peers.mu);
        for (auto& [_, e] : mp->peers.by_addr) {
          if (e.dial_task) e.state->kick.fire();
        }
      });
}

rt::Task<void> watch_paths(std::weak_ptr<Mesh> weak) {
  for (;;) {
    co_await rt::sleep(500ms);
    MeshPtr m = weak.lock();
    if (!m) co_return;
    refresh_relay_flags(*m);
  }
}

}  // namespace velmora::mesh
