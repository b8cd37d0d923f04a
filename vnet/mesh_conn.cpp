// Peer connections: the accept loop, incoming connections, serving a
// connection, the dial tasks and the path watcher.
#include <pthread.h>

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include "net/address.h"
#include "net/node_key.h"
#include "rt/log.h"
#include "vnet/mesh.h"

namespace velmora {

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
PathInfo ConnectionLink::path_info() const { return velmora::path_info(conn_); }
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
        VLOG_WARN(kTarget, "слишком много незавершённых входящих подключений ({}) — новые отклоняются", limit);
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
    VLOG_WARN(kTarget, "ключ {} не в списке участников — отклонён", key_to_hex(conn.remote_key()));
    conn.close(1, "not a member");
    co_return;
  }
  slot.release();
  co_await serve_connection(m, std::move(conn));
}

namespace {

// Receives the connection's datagrams until it ends: each one that passes the
// acceptance checks is counted and goes to the packet sink. The mesh is not
// owned here: the serving task that waits for this loop holds it, and the
// mesh ends this loop (stopping its datagram thread) before it goes.
rt::Task<void> receive_datagrams(Mesh& m, p2p::Connection conn, VirtualAddr peer, std::string peer_text) {
  for (;;) {
    auto got = co_await conn.recv_datagram();
    if (!got) {
      VLOG_INFO(kTarget, "участник {} отключился: {}", peer_text, got.message());
      break;
    }
    std::span<const std::uint8_t> d(*got);
    if (!accept_inbound(d, peer, m.own_addr)) {
      m.spoofed.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (auto st = peer_state_for(m, peer)) {
      st->rx_pkts.fetch_add(1, std::memory_order_relaxed);
      st->rx_bytes.fetch_add(d.size(), std::memory_order_relaxed);
      st->last_rx.store(m.now_ms() + 1, std::memory_order_relaxed);
    }
    if (m.sink) m.sink(m, d);
  }
}

// Aborts a task when the task that waits for it is unwound.
struct AbortOnUnwind {
  rt::JoinHandle<void> handle;
  ~AbortOnUnwind() { handle.abort(); }
};

}  // namespace

DatagramThread::DatagramThread() : io_(std::make_shared<asio::io_context>(1)) {
  work_.emplace(io_->get_executor());
  thread_ = std::thread([io = io_] {
    pthread_setname_np(pthread_self(), "dravik-rx");
    for (;;) {
      try {
        io->run();
        return;
      } catch (...) {
        rt::detail::report_exception("datagram thread", std::current_exception());
      }
    }
  });
}

DatagramThread::~DatagramThread() { stop(); }

std::optional<rt::JoinHandle<void>> DatagramThread::spawn(rt::Task<void> task) {
  std::lock_guard lk(mu_);
  if (stopping_) return std::nullopt;
  std::erase_if(tasks_, [](const rt::JoinHandle<void>& h) { return h.is_finished(); });
  tasks_.push_back(rt::spawn(io_->get_executor(), std::move(task)));
  return tasks_.back();
}

void DatagramThread::stop() {
  std::vector<rt::JoinHandle<void>> tasks;
  {
    std::lock_guard lk(mu_);
    if (!stopping_) {
      stopping_ = true;
      tasks = std::exchange(tasks_, {});
      // Once the aborted tasks have unwound the context runs out of work
      // and the thread ends.
      work_.reset();
    }
  }
  for (const auto& h : tasks) h.abort();
  std::lock_guard jl(join_mu_);
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // the thread holds the context itself
  } else {
    thread_.join();
  }
}

Mesh::~Mesh() {
  if (datagram_thread) datagram_thread->stop();
}

rt::Task<void> serve_connection(MeshPtr m, p2p::Connection conn) {
  const VirtualAddr peer = address_for_key(conn.remote_key());
  std::string peer_text = addr_to_string(peer);
  auto link = std::make_shared<ConnectionLink>(conn);
  attach_link(*m, peer, link);
  {
    PathInfo p = link->path_info();
    VLOG_INFO(kTarget, "участник {} на связи ({}, {})", peer_text, p.kind, format_rtt(p.rtt));
  }
  if (m->datagram_thread) {
    // Nothing to wait for once the mesh has been shut down: closing the
    // endpoint ends the connection.
    if (auto spawned = m->datagram_thread->spawn(receive_datagrams(*m, conn, peer, peer_text))) {
      AbortOnUnwind receiving{std::move(*spawned)};
      co_await receiving.handle.join();
    }
  } else {
    co_await receive_datagrams(*m, conn, peer, peer_text);
  }
  {
    std::unique_lock lk(m->conns_mu);
    auto it = m->conns.find(addr_key(peer));
    if (it != m->conns.end() && it->second == link) m->conns.erase(it);
  }
}

rt::Task<void> dial_peer(MeshPtr m, PublicKey key, VirtualAddr addr) {
  const std::string addr_text = addr_to_string(addr);
  auto delay = 1s;
  for (;;) {
    std::string error;
    auto target = peer_endpoint_addr(key, m->options);
    if (!target) {
      error = target.message();
    } else {
      {
        std::lock_guard lk(m->hints_mu);
        auto it = m->direct_hints.find(addr_key(addr));
        if (it != m->direct_hints.end()) target->direct_addrs = it->second;
      }
      auto conn = co_await m->endpoint->connect(std::move(*target), std::string(kMeshAlpn));
      if (conn) {
        delay = 1s;
        co_await serve_connection(m, std::move(*conn));
        co_await rt::sleep(delay);
        continue;
      }
      error = conn.message();
    }
    VLOG_INFO(kTarget, "не дозвонился до {}: {}; повтор через {} с", addr_text, error, delay.count());
    co_await rt::sleep(delay);
    delay = std::min(delay * 2, std::chrono::seconds(5));
  }
}

rt::Task<void> watch_paths(std::weak_ptr<Mesh> weak) {
  for (;;) {
    co_await rt::sleep(500ms);
    MeshPtr m = weak.lock();
    if (!m) co_return;
    refresh_relay_flags(*m);
  }
}

}  // namespace velmora
