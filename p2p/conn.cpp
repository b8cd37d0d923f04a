// A connection's own operations: its state and its transitions, posting
// to and kicking the network thread, the send queue, the send state in the
// window, streams.
#include "p2p/conn.h"

#include <gnutls/gnutls.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "p2p/engine.h"
#include "rt/log.h"
#include "rt/task.h"

namespace velmora::p2p::detail {

namespace {

void set_path_sockaddr(sockaddr_in6& sa, std::uint64_t tag) {
  std::memset(&sa, 0, sizeof sa);
  sa.sin6_family = AF_INET6;
  sa.sin6_addr.s6_addr[0] = 0xfd;
  for (int i = 0; i < 8; ++i) sa.sin6_addr.s6_addr[8 + i] = static_cast<std::uint8_t>(tag >> (56 - 8 * i));
  sa.sin6_port = htons(static_cast<std::uint16_t>(1 + tag % 65000));
}

}  // namespace

Conn::Conn(std::shared_ptr<Engine> eng, bool srv, std::uint64_t ser)
    : engine(eng), server(srv), serial(ser), owner_(eng.get()) {
  conn_ref.get_conn = get_conn_cb;
  conn_ref.user_data = this;
  set_path_sockaddr(vlocal, 0);
  set_path_sockaddr(vremote, ser);
  vpath.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&vlocal);
  vpath.local.addrlen = sizeof vlocal;
  vpath.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&vremote);
  vpath.remote.addrlen = sizeof vremote;
}

void Conn::set_state(State next) {
#if !defined(NDEBUG) || defined(VELMORA_THREAD_CHECKS)
  const bool allowed = [&] {
    switch (state.v_) {
      case State::Handshaking: return next != State::Handshaking;
      case State::Established: return next == State::Closing || next == State::Closed;
      case State::Closing: return next == State::Closed;
      case State::Closed: return false;
    }
    return false;
  }();
  if (!allowed) {
    std::fprintf(stderr, "p2p: connection %llu state %d -> %d\n", static_cast<unsigned long long>(serial),
                 static_cast<int>(state.v_), static_cast<int>(next));
    std::abort();
  }
#endif
  state.v_ = next;
}

const std::shared_ptr<const PacketKey>* Conn::tx_key_for(const void* h) {
  if (h == last_tx_handle && last_tx_key) return last_tx_key;
  last_tx_key = nullptr;
  for (auto& [handle, key] : seal_keys.tx) {
    if (handle == h) last_tx_key = &key;
  }
  // The first short-header packet is written with the first 1-RTT key.
  if (!last_tx_key && seal_keys.tx_first) {
    seal_keys.tx.emplace_back(h, std::move(seal_keys.tx_first));
    seal_keys.tx_first.reset();
    last_tx_key = &seal_keys.tx.back().second;
  }
  last_tx_handle = h;
  return last_tx_key;
}

Conn::~Conn() {
  if (qc) ngtcp2_conn_del(qc);
  if (tls) gnutls_deinit(tls);
}

ConnRef::~ConnRef() {
  auto conn = c;
  conn->post([conn] {
    auto e = conn->engine.lock();
    if (!e) return;
    if (conn->state == Conn::State::Handshaking || conn->state == Conn::State::Established) {
      e->close_app(*conn, 0, "", CloseInfo::Origin::Local, "connection released");
    }
  });
}

Result<std::shared_ptr<StreamState>> Conn::open_stream() {
  P2P_NET_THREAD_ONLY(*this);
  if (state != Conn::State::Established || !qc) {
    auto info = closed.try_get();
    return Error(info ? info->text : "connection not established");
  }
  std::int64_t id = -1;
  int rv = ngtcp2_conn_open_bidi_stream(qc, &id, nullptr);
  if (rv != 0) return Error(std::string("cannot open a stream: ") + ngtcp2_strerror(rv));
  return stream(id);
}

void Conn::check_read(StreamState& s) {
  P2P_NET_THREAD_ONLY(*this);
  if (!s.read_waiter) return;
  if (s.recv_overflow || s.recv.size() > s.read_limit) {
    // Refuse the rest: the peer's halves of the stream fail at once.
    if (qc) ngtcp2_conn_shutdown_stream(qc, s.id, 1);
    s.recv.clear();
    s.recv_overflow = true;
    std::exchange(s.read_waiter, nullptr)(Error("stream longer than " + std::to_string(s.read_limit) + " bytes"));
    return;
  }
  if (s.recv_fin) {
    std::exchange(s.read_waiter, nullptr)(std::move(s.recv));
    s.recv.clear();
    return;
  }
  if (s.recv_error) std::exchange(s.read_waiter, nullptr)(Error(*s.recv_error));
}

void Conn::post(std::function<void()> fn) {
  auto e = engine.lock();
  if (!e) return;
  asio::post(e->io, [fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {
      rt::detail::report_exception("p2p", std::current_exception());
    }
  });
}

void Conn::kick() {
  // On the network thread in the middle of a turn that flushes before it
  // ends (input, or a read watch): join that flush instead of a turn of
  // its own, which would keep this thread awake after its packets left.
  // (On that thread its engine is alive: no need to lock `engine`.)
  if (Engine::running_ == owner_ && owner_->kick_joins_turn()) {
    owner_->flush_at_turn_end(*this);
    return;
  }
  if (flush_posted.exchange(true)) return;
  auto self = shared_from_this();
  post([self] { self->drain(); });
}

bool Conn::on_net_thread() const {
  auto e = engine.lock();
  return !e || e->on_net_thread();
}

bool Conn::stream_open(std::int64_t id) const {
  P2P_NET_THREAD_ONLY(*this);
  return state == State::Established && streams.contains(id);
}

void Conn::drain() {
  auto e = engine.lock();
  if (!e) return;
  P2P_NET_THREAD_ONLY(*e);
  e->notify(Engine::TurnEvent::DrainTurn);
  auto queued = [this] {
    std::lock_guard lk(out_mu);
    return dgrams_queued;
  };
  const std::uint64_t before = queued();
  // While datagrams keep going out, stay scheduled (flush_posted remains
  // set) so that a sending thread does not wake this thread per datagram.
  if (e->flush(*this) > 0) {
    auto self = shared_from_this();
    post([self] { self->drain(); });
    return;
  }
  // Nothing went out: the queue is empty, or congestion control holds it
  // back and input (acknowledgements) restarts it.
  e->notify(Engine::TurnEvent::DrainIdle);
  flush_posted = false;
  // A datagram queued since the flush looked found the flag still set and
  // asked for nothing: it would wait for the next event. Kick for it.
  if (queued() != before) kick();
}

void Conn::take_datagrams() {
  std::lock_guard lk(out_mu);
  for (auto& b : tx_spent) {
    if (dgram_pool.size() >= kDatagramPool) break;
    dgram_pool.push_back(std::move(b));
  }
  tx_spent.clear();
  if (!tx_dgrams.empty()) return;
  for (std::size_t i = 0; i < kDatagramTake && !dgrams_out.empty(); ++i) {
    tx_dgrams.push_back(std::move(dgrams_out.front()));
    dgrams_out.pop_front();
  }
}

std::size_t Conn::drop_queued() {
  std::size_t dropped = tx_dgrams.size();
  tx_dgrams.clear();
  std::lock_guard lk(out_mu);
  dropped += dgrams_out.size();
  for (auto& b : dgrams_out) {
    if (dgram_pool.size() < kDatagramPool) dgram_pool.push_back(std::move(b));
  }
  dgrams_out.clear();
  return dropped;
}

bool Conn::window_full(std::uint64_t& room) {
  // Datagrams leave one packet of the window free: filled to the brim, it
  // would take not even the PING that a stalled connection needs.
  constexpr std::uint64_t kKeep = 2 * kMaxUdpPayload;
  // Written packets only ever take room (nothing is acknowledged during a
  // flush), so an estimate with room enough needs no look at the stats.
  if (room >= kKeep) return false;
  ngtcp2_conn_stat st{};
  ngtcp2_conn_get_conn_stat(qc, &st);
  room = st.cwnd > st.bytes_in_flight ? st.cwnd - st.bytes_in_flight : 0;
  return room < kKeep;
}

void Conn::log_send_state(std::string_view why, bool always) {
  if (!qc || !log::enabled(log::Level::Debug, "velmora_net")) return;
  const auto now = std::chrono::steady_clock::now();
  if (!always && now - debug_at < std::chrono::seconds(1)) return;
  debug_at = now;
  ngtcp2_conn_stat st{};
  ngtcp2_conn_get_conn_stat(qc, &st);
  std::size_t queued = 0;
  {
    std::lock_guard lk(out_mu);
    queued = dgrams_out.size();
  }
  const ngtcp2_tstamp exp = ngtcp2_conn_get_expiry(qc);
  const ngtcp2_tstamp ts = now_ts();
  auto in_ms = [ts](ngtcp2_tstamp t) {
    return t == UINT64_MAX ? -1.0 : (static_cast<double>(t) - static_cast<double>(ts)) / 1e6;
  };
  VLOG_DEBUG("velmora_net",
             "соединение {}: {}: cwnd {} в пути {} ssthresh {} srtt {:.2f} мс min_rtt {:.2f} мс latest_rtt {:.2f} мс "
             "доставка {:.0f} Мбит/с темп {:.0f} Мбит/с pto {} потери через {:.2f} мс очередь {}+{} "
             "срок через {:.2f} мс таймер через {:.2f} мс flush_posted {}",
             serial, why, st.cwnd, st.bytes_in_flight, st.ssthresh, st.smoothed_rtt / 1e6, st.min_rtt / 1e6,
             st.latest_rtt / 1e6, static_cast<double>(st.delivery_rate_sec) * 8 / 1e6, st.pacing_rate * 8e9 / 1e6,
             st.pto_count,
             st.loss_detection_timer == UINT64_MAX ? -1.0 : in_ms(st.loss_detection_timer), queued, tx_dgrams.size(),
             in_ms(exp), in_ms(timer_at), flush_posted.load());
}

bool Conn::has_output() {
  if (!tx_dgrams.empty()) return true;
  for (const auto& [_, s] : streams) {
    if (s->has_pending()) return true;
  }
  std::lock_guard lk(out_mu);
  return !dgrams_out.empty();
}

std::shared_ptr<StreamState> Conn::stream(std::int64_t id) {
  auto it = streams.find(id);
  if (it != streams.end()) return it->second;
  auto s = std::make_shared<StreamState>();
  s->conn = weak_from_this();
  s->id = id;
  streams[id] = s;
  return s;
}

}  // namespace velmora::p2p::detail
