#include "p2p/engine.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <netinet/udp.h>
#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "p2p/mdns.h"
#include "p2p/relay_client.h"
#include "rt/log.h"

namespace velmora::p2p::detail {

namespace {

constexpr std::size_t kMaxPktsPerFlush = 256;
// How far ahead of its pacing time ngtcp2 lets a packet go.
constexpr ngtcp2_duration kPacingAllowance = NGTCP2_MILLISECONDS;
constexpr ngtcp2_duration kHandshakeTimeout = 10ull * NGTCP2_SECONDS;
constexpr ngtcp2_duration kIdleTimeout = 30ull * NGTCP2_SECONDS;
constexpr ngtcp2_duration kKeepAlive = 10ull * NGTCP2_SECONDS;
// A connection whose datagrams have waited this long for room in the
// congestion window, probes and all, is taken for broken.
constexpr ngtcp2_duration kStallLimit = 5ull * NGTCP2_SECONDS;

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

std::string cid_key(const std::uint8_t* d, std::size_t n) { return std::string(reinterpret_cast<const char*>(d), n); }

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { randombytes_buf(dest, len); }

Conn& conn_of(void* user_data) { return *static_cast<Conn*>(user_data); }

ngtcp2_conn* get_conn_cb(ngtcp2_crypto_conn_ref* ref) { return static_cast<Conn*>(ref->user_data)->qc; }

int handshake_completed_cb(ngtcp2_conn*, void* ud) {
  conn_of(ud).hs_completed = true;
  return 0;
}

int new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* ud) {
  auto& c = conn_of(ud);
  auto e = c.engine.lock();
  if (!e) return NGTCP2_ERR_CALLBACK_FAILURE;
  return e->on_new_cid(c, cid, token, len);
}

int remove_cid_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  auto& c = conn_of(ud);
  if (auto e = c.engine.lock()) e->on_remove_cid(c, cid);
  return 0;
}

int recv_stateless_reset_cb(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
  conn_of(ud).reset_by_peer = true;
  return 0;
}

int recv_datagram_cb(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* ud) {
  return recv_datagram_hook(conn_of(ud), data, len);
}

std::shared_ptr<StreamState> stream_for(Conn& c, std::int64_t id) {
  auto it = c.streams.find(id);
  if (it != c.streams.end()) return it->second;
  auto s = std::make_shared<StreamState>();
  s->conn = c.weak_from_this();
  s->id = id;
  c.streams[id] = s;
  return s;
}

int stream_open_cb(ngtcp2_conn* qc, std::int64_t id, void* ud) {
  auto& c = conn_of(ud);
  if (!ngtcp2_is_bidi_stream(id) || ngtcp2_conn_is_local_stream(qc, id)) return 0;
  auto s = stream_for(c, id);
  if (!c.streams_in.push(s)) {
    // Nobody takes more streams: refuse it.
    ngtcp2_conn_shutdown_stream(qc, id, 0);
  }
  return 0;
}

int recv_stream_data_cb(ngtcp2_conn* qc, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                        std::size_t len, void* ud, void*) {
  auto& c = conn_of(ud);
  auto s = stream_for(c, id);
  if (!s->recv_overflow) {
    if (s->recv.size() + len > kStreamBufferCap) {
      s->recv_overflow = true;
      s->recv.clear();
      s->recv.shrink_to_fit();
      ngtcp2_conn_shutdown_stream_read(qc, id, 0);
    } else {
      s->recv.insert(s->recv.end(), data, data + len);
    }
  }
  // The buffer is bounded above, so the window can follow the data.
  ngtcp2_conn_extend_max_stream_offset(qc, id, len);
  ngtcp2_conn_extend_max_offset(qc, len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->recv_fin = true;
  if (auto e = c.engine.lock()) e->check_read(*s);
  return 0;
}

int stream_reset_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud, void*) {
  auto& c = conn_of(ud);
  auto s = stream_for(c, id);
  if (!s->recv_fin) s->recv_error = "stream reset by peer (code " + std::to_string(code) + ")";
  if (auto e = c.engine.lock()) e->check_read(*s);
  return 0;
}

int stream_stop_sending_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* ud, void*) {
  auto& c = conn_of(ud);
  auto s = stream_for(c, id);
  s->write_dead = true;
  Status st = Error("stream stopped by peer (code " + std::to_string(code) + ")");
  for (auto& w : s->write_waiters) w(st);
  s->write_waiters.clear();
  if (s->finish_waiter) std::exchange(s->finish_waiter, nullptr)(st);
  return 0;
}

int stream_close_cb(ngtcp2_conn* qc, std::uint32_t, std::int64_t id, std::uint64_t code, void* ud, void*) {
  auto& c = conn_of(ud);
  // The peer may open another stream in place of this one.
  if (ngtcp2_is_bidi_stream(id) && !ngtcp2_conn_is_local_stream(qc, id)) ngtcp2_conn_extend_max_streams_bidi(qc, 1);
  auto it = c.streams.find(id);
  if (it == c.streams.end()) return 0;
  auto s = it->second;
  if (!s->recv_fin && !s->recv_error) s->recv_error = "stream closed (code " + std::to_string(code) + ")";
  if (auto e = c.engine.lock()) e->check_read(*s);
  Status st = Error("stream closed");
  for (auto& w : s->write_waiters) w(st);
  s->write_waiters.clear();
  if (s->finish_waiter) std::exchange(s->finish_waiter, nullptr)(s->fin_sent ? Status{} : st);
  c.streams.erase(it);
  return 0;
}

int extend_stream_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
  auto& c = conn_of(ud);
  auto it = c.streams.find(id);
  if (it != c.streams.end()) it->second->blocked = false;
  return 0;
}

int verify_cb(gnutls_session_t s) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
  auto& c = *static_cast<Conn*>(ref->user_data);
  auto key = tls::peer_key(s);
  if (!key) {
    c.tls_failure = key.message();
    return -1;
  }
  if (!c.server && *key != c.expected_key) {
    c.tls_failure = "the peer's key is not the dialled key";
    return -1;
  }
  c.remote_key = *key;
  return 0;
}

ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = new_cid_cb;
  cb.remove_connection_id = remove_cid_cb;
  cb.handshake_completed = handshake_completed_cb;
  cb.recv_datagram = recv_datagram_cb;
  cb.recv_stateless_reset = recv_stateless_reset_cb;
  cb.stream_open = stream_open_cb;
  cb.recv_stream_data = recv_stream_data_cb;
  cb.stream_reset = stream_reset_cb;
  cb.stream_stop_sending = stream_stop_sending_cb;
  cb.stream_close = stream_close_cb;
  cb.extend_max_stream_data = extend_stream_cb;
  return cb;
}

// The text of a CONNECTION_CLOSE that the peer sent.
CloseInfo peer_close_info(ngtcp2_conn* qc) {
  ngtcp2_connection_close_error e{};
  ngtcp2_conn_get_connection_close_error(qc, &e);
  CloseInfo info;
  info.origin = CloseInfo::Origin::Peer;
  std::string reason(reinterpret_cast<const char*>(e.reason), e.reasonlen);
  if (e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    info.app_code = e.error_code;
    info.reason = reason;
    info.text = "closed by peer: code " + std::to_string(e.error_code) + " \"" + reason + "\"";
  } else if (e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE) {
    info.origin = CloseInfo::Origin::TimedOut;
    info.text = "timed out";
  } else if (e.error_code >= 0x100 && e.error_code <= 0x1ff) {
    auto alert = static_cast<std::uint8_t>(e.error_code - 0x100);
    info.text = "handshake refused by peer: TLS alert " + tls::alert_name(alert);
    if (!reason.empty()) info.text += " (" + reason + ")";
  } else {
    info.text = "closed by peer: transport error " + std::to_string(e.error_code);
    if (!reason.empty()) info.text += " (" + reason + ")";
  }
  return info;
}

void set_path_sockaddr(sockaddr_in6& sa, std::uint64_t tag) {
  std::memset(&sa, 0, sizeof sa);
  sa.sin6_family = AF_INET6;
  sa.sin6_addr.s6_addr[0] = 0xfd;
  for (int i = 0; i < 8; ++i) sa.sin6_addr.s6_addr[8 + i] = static_cast<std::uint8_t>(tag >> (56 - 8 * i));
  sa.sin6_port = htons(static_cast<std::uint16_t>(1 + tag % 65000));
}

}  // namespace

void call_datagram_handler(Conn& c, std::span<std::vector<std::uint8_t>> batch) {
  try {
    c.dgram_handler(batch);
  } catch (...) {
    rt::detail::report_exception("p2p datagram handler", std::current_exception());
  }
}

int recv_datagram_hook(Conn& c, const std::uint8_t* data, std::size_t len) {
  if (c.state != Conn::State::Established && c.state != Conn::State::Handshaking) return 0;
  auto e = c.engine.lock();
  if (!e) return 0;
  if (c.rx_batch.empty()) e->rx_pending_.push_back(c.shared_from_this());
  ++c.dgrams_moved;
  c.rx_batch.emplace_back(data, data + len);
  return 0;
}

// ---------------------------------------------------------------------------
Conn::Conn(std::shared_ptr<Engine> eng, bool srv, std::uint64_t ser) : engine(eng), server(srv), serial(ser) {
  conn_ref.get_conn = get_conn_cb;
  conn_ref.user_data = this;
  set_path_sockaddr(vlocal, 0);
  set_path_sockaddr(vremote, ser);
  vpath.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&vlocal);
  vpath.local.addrlen = sizeof vlocal;
  vpath.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&vremote);
  vpath.remote.addrlen = sizeof vremote;
}

Conn::~Conn() {
  if (qc) ngtcp2_conn_del(qc);
  if (tls) gnutls_deinit(tls);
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
  if (auto e = engine.lock(); e && e->on_net_thread() && !e->flushing_ && (e->in_input_ || e->batching_ > 0)) {
    e->flush_at_turn_end(*this);
    return;
  }
  if (flush_posted.exchange(true)) return;
  auto self = shared_from_this();
  post([self] { self->drain(); });
}

void Conn::drain() {
  auto e = engine.lock();
  if (!e) return;
  // While datagrams keep going out, stay scheduled (flush_posted remains
  // set) so that a sending thread does not wake this thread per datagram.
  if (e->flush(*this) > 0) {
    auto self = shared_from_this();
    post([self] { self->drain(); });
    return;
  }
  // Nothing went out: the queue is empty, or congestion control holds it
  // back and input (acknowledgements) restarts it.
  flush_posted = false;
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

// ---------------------------------------------------------------------------
Engine::~Engine() {
  for (auto& s : socks_) {
    std::error_code ec;
    if (s.sock) s.sock->close(ec);
  }
}

Status Engine::start(EndpointConfig c) {
  cfg = std::move(c);
  if (cfg.alpns.empty()) return Error("no ALPN configured");
  {
    static constexpr std::string_view kLabel = "velmora stateless reset";
    crypto_generichash(reset_secret_.data(), reset_secret_.size(), reinterpret_cast<const unsigned char*>(kLabel.data()),
                       kLabel.size(), cfg.key.secret.data(), cfg.key.secret.size());
  }
  std::vector<std::string> groups = cfg.crypto ? cfg.crypto->groups
                                               : std::vector<std::string>{"X25519", "secp256r1", "secp384r1"};
  auto id = tls::Identity::create(cfg.key, groups);
  if (!id) return id.error();
  identity = *id;

  std::shared_ptr<RelayClient> rc;
  if (cfg.relay_url) {
    std::weak_ptr<Engine> weak = shared_from_this();
    auto r = RelayClient::create(
        io, cfg.key, *cfg.relay_url,
        [weak](const PublicKey& from, std::span<const std::uint8_t> pkt) {
          if (auto e = weak.lock()) e->on_relay_packet(from, pkt);
        },
        [weak](const PublicKey& peer) {
          auto e = weak.lock();
          if (!e || e->closed) return;
          const auto now = std::chrono::steady_clock::now();
          for (auto& [_, c] : e->conns_) {
            if (c->state == Conn::State::Established && c->remote_key == peer) c->paths.peer_gone = now;
          }
        });
    if (!r) return r.error();
    rc = *r;
  }

  std::vector<asio::ip::udp::endpoint> addrs = cfg.bind_addrs;
  if (addrs.empty()) {
    addrs = {asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0),
             asio::ip::udp::endpoint(asio::ip::address_v6::any(), 0)};
  }
  std::string last_error;
  for (const auto& a : addrs) {
    Socket s;
    s.v6 = a.address().is_v6();
    s.sock = std::make_unique<asio::ip::udp::socket>(io);
    std::error_code ec;
    s.sock->open(a.protocol(), ec);
    if (!ec && s.v6) s.sock->set_option(asio::ip::v6_only(true), ec);
    if (!ec) s.sock->bind(a, ec);
    if (!ec) s.sock->non_blocking(true, ec);
    if (ec) {
      last_error = "UDP " + a.address().to_string() + ": " + ec.message();
      // A host without IPv6 still works over IPv4.
      continue;
    }
    // Room for bursts while this thread is busy; the forced form goes past
    // the system's ceiling where we may (root), else the ceiling applies.
    int size = 4 << 20;
    int fd = s.sock->native_handle();
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    // Coalesced receive: one read returns a run of equal-sized packets from
    // one sender. Without it (older kernels) every packet is read alone.
    int on = 1;
    s.gro = ::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof on) == 0;
    local.push_back(s.sock->local_endpoint(ec));
    socks_.push_back(std::move(s));
  }
  if (socks_.empty()) return Error("не удалось открыть UDP-сокет: " + last_error);

  if (!cfg.lan_service.empty()) {
    std::uint16_t port = 0;
    for (const auto& l : local) {
      if (l.address().is_v4()) port = l.port();
    }
    if (port != 0) {
      auto m = Mdns::start(io, cfg.lan_service, cfg.key.public_key, port);
      if (m) {
        mdns = *m;
      } else {
        // The endpoint works without LAN discovery (relay and known addresses).
        VLOG_WARN("velmora_net", "{}", m.message());
      }
    }
  }

  start_paths();
  start_admission();
  work_.emplace(io.get_executor());
  auto self = shared_from_this();
  std::promise<void> started;
  auto started_f = started.get_future();
  thread_ = std::thread([this, &started] {
    thread_id_ = std::this_thread::get_id();
    started.set_value();
    for (;;) {
      try {
        io.run();
        break;
      } catch (...) {
        rt::detail::report_exception("p2p network thread", std::current_exception());
      }
    }
  });
  started_f.wait();
  asio::post(io, [this] {
    for (auto& s : socks_) arm_read(s);
  });
  relay = rc;
  if (relay) relay->start();
  return {};
}

void Engine::shutdown() {
  if (thread_.joinable()) {
    std::promise<void> done;
    auto f = done.get_future();
    asio::post(io, [this, &done] {
      close_all();
      done.set_value();
    });
    if (!on_net_thread()) f.wait_for(std::chrono::seconds(5));
    work_.reset();
    io.stop();
    if (on_net_thread()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  if (relay) relay->close();
}

void Engine::close_all() {
  if (!closed.exchange(true)) incoming.close();
  std::vector<std::shared_ptr<Conn>> all;
  for (auto& [_, c] : conns_) all.push_back(c);
  for (auto& c : all) {
    if (c->state == Conn::State::Handshaking || c->state == Conn::State::Established) {
      close_app(*c, 0, "endpoint closed", CloseInfo::Origin::EndpointClosed, "endpoint closed");
    }
    finalize(*c);
  }
  tx_flush();
  for (auto& s : socks_) {
    std::error_code ec;
    s.sock->cancel(ec);
  }
  if (mdns) mdns->close();
  if (path_timer_) path_timer_->cancel();
  if (admission_timer_) admission_timer_->cancel();
  if (relay) relay->close();
}

// ---------------------------------------------------------------------------
// Receiving.

void Engine::arm_read(Socket& s) {
  if (closed) return;
  s.sock->async_wait(asio::ip::udp::socket::wait_read, [this, &s](std::error_code ec) {
    if (ec || closed) return;
    // Wait again before draining: the reactor reports only new arrivals
    // (edges), so a packet that lands after the last read must find a wait
    // already queued, or it would sit there until the next one comes.
    arm_read(s);
    read_ready(s);
  });
}

void Engine::add_watch(std::uint64_t id, int fd, std::shared_ptr<Watch> w) {
  // The descriptor object owns `fd` (a duplicate made for the watch) from here.
  auto sd = std::make_unique<asio::posix::stream_descriptor>(io, fd);
  {
    std::lock_guard lk(w->mu);
    if (w->cancelled) return;
  }
  auto& entry = watches_[id];
  entry.sd = std::move(sd);
  entry.w = std::move(w);
  arm_watch(id);
}

void Engine::drop_watch(std::uint64_t id) { watches_.erase(id); }

void Engine::arm_watch(std::uint64_t id) {
  auto it = watches_.find(id);
  if (it == watches_.end()) return;
  it->second.sd->async_wait(asio::posix::stream_descriptor::wait_read, [this, id](std::error_code ec) {
    if (ec || !watches_.contains(id)) return;
    // As for the sockets: wait again before reading, or an arrival right
    // after the last read would find no wait queued.
    arm_watch(id);
    watch_turn(id);
  });
}

void Engine::watch_turn(std::uint64_t id) {
  ++batching_;
  run_watch(id);
  --batching_;
  flush_turn();
}

void Engine::flush_at_turn_end(Conn& c) {
  if (c.flush_due) return;
  c.flush_due = true;
  flush_pending_.push_back(c.shared_from_this());
}

void Engine::flush_turn() {
  // Flushing may queue more packets but never reads input, so the list
  // cannot grow while it is walked. A kick from the flushing itself (more
  // to send after a full flush) is a turn of its own: nothing would flush
  // it after this one.
  auto due = std::move(flush_pending_);
  flush_pending_.clear();
  flushing_ = true;
  for (auto& c : due) {
    c->flush_due = false;
    flush(*c);
  }
  flushing_ = false;
  tx_flush();
}

void Engine::run_watch(std::uint64_t id) {
  auto it = watches_.find(id);
  if (it == watches_.end()) return;
  auto w = it->second.w;
  ReadAgain next = ReadAgain::Stop;
  {
    std::lock_guard lk(w->mu);
    if (w->cancelled) return;
    try {
      next = w->on_readable();
    } catch (...) {
      rt::detail::report_exception("p2p read watch", std::current_exception());
    }
  }
  it = watches_.find(id);
  if (it == watches_.end()) return;
  if (next == ReadAgain::Stop) {
    drop_watch(id);
  } else if (next == ReadAgain::Soon && !it->second.again_posted) {
    // Behind the work already queued (the sends the callback asked for);
    // one such run at a time, however often input turns run it meanwhile.
    it->second.again_posted = true;
    asio::post(io, [this, id] {
      auto it = watches_.find(id);
      if (it == watches_.end()) return;
      it->second.again_posted = false;
      watch_turn(id);
    });
  }
}

void Engine::read_ready(Socket& s) {
  constexpr int kN = 32;
  // A coalesced read holds up to 64 KiB; a plain one a single packet.
  const std::size_t buf_size = s.gro ? 65536 : 2048;
  if (rx_bufs_.size() < kN * buf_size) rx_bufs_.resize(kN * buf_size);
  mmsghdr msgs[kN];
  iovec iov[kN];
  sockaddr_storage from[kN];
  alignas(cmsghdr) char ctl[kN][CMSG_SPACE(sizeof(int))];
  int fd = s.sock->native_handle();
  constexpr int kInputStep = 64;
  int since_end = 0;
  in_input_ = true;
  for (int round = 0; round < 16; ++round) {
    for (int i = 0; i < kN; ++i) {
      iov[i] = {rx_bufs_.data() + i * buf_size, buf_size};
      std::memset(&msgs[i], 0, sizeof msgs[i]);
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      if (s.gro) {
        msgs[i].msg_hdr.msg_control = ctl[i];
        msgs[i].msg_hdr.msg_controllen = sizeof ctl[i];
      }
    }
    int n = ::recvmmsg(fd, msgs, kN, MSG_DONTWAIT, nullptr);
    if (n <= 0) {
      in_input_ = false;
      end_input();
      return;  // drained (or an error the next wait reports again)
    }
    for (int i = 0; i < n; ++i) {
      PacketPath p;
      p.kind = PathKind::Direct;
      if (from[i].ss_family == AF_INET) {
        auto* sa = reinterpret_cast<sockaddr_in*>(&from[i]);
        asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), &sa->sin_addr, 4);
        p.addr = {asio::ip::address_v4(b), ntohs(sa->sin_port)};
      } else if (from[i].ss_family == AF_INET6) {
        auto* sa = reinterpret_cast<sockaddr_in6*>(&from[i]);
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &sa->sin6_addr, 16);
        p.addr = {asio::ip::address_v6(b, sa->sin6_scope_id), ntohs(sa->sin6_port)};
      } else {
        continue;
      }
      std::size_t len = msgs[i].msg_len;
      std::size_t seg = len;
      if (s.gro) {
        for (cmsghdr* cm = CMSG_FIRSTHDR(&msgs[i].msg_hdr); cm; cm = CMSG_NXTHDR(&msgs[i].msg_hdr, cm)) {
          if (cm->cmsg_level == IPPROTO_UDP && cm->cmsg_type == UDP_GRO) {
            int v = 0;
            std::memcpy(&v, CMSG_DATA(cm), sizeof v);
            if (v > 0) seg = static_cast<std::size_t>(v);
          }
        }
      }
      const std::uint8_t* base = rx_bufs_.data() + i * buf_size;
      for (std::size_t off = 0; off < len; off += seg) {
        on_packet({base + off, std::min(seg, len - off)}, p);
        // Acknowledge and hand over in steps: a whole batch of coalesced
        // reads holds thousands of packets, and holding the acknowledgement
        // back that long would look like a long round trip to the sender.
        if (++since_end >= kInputStep) {
          since_end = 0;
          end_input();
        }
      }
    }
    end_input();
    since_end = 0;
    if (n < kN) {
      in_input_ = false;
      return;
    }
  }
  in_input_ = false;
  // Still more waiting: go on after whatever else is queued.
  asio::post(io, [this, &s] {
    if (!closed) read_ready(s);
  });
}

void Engine::on_relay_packet(const PublicKey& from, std::span<const std::uint8_t> pkt) {
  if (closed) return;
  PacketPath p;
  p.kind = PathKind::Relay;
  p.relay_peer = from;
  in_input_ = true;
  on_packet(pkt, p);
  end_input();
  in_input_ = false;
}

void Engine::end_input() {
  ++batching_;
  deliver_datagrams();
  // What the datagrams just delivered made this host answer at once (an
  // echo reply, a TCP acknowledgement) may already wait on a watched
  // descriptor: taken now, it leaves in the same packets as the
  // acknowledgements below instead of after a packet of its own.
  if (!watches_.empty()) {
    std::vector<std::uint64_t> ids;
    ids.reserve(watches_.size());
    for (const auto& [id, _] : watches_) ids.push_back(id);
    for (auto id : ids) run_watch(id);
  }
  --batching_;
  flush_turn();
}

void Engine::on_packet(std::span<const std::uint8_t> pkt, const PacketPath& from) {
  if (pkt.empty()) {
    ++dropped;
    return;
  }
  // Connection IDs first: they are random 16 bytes, so nothing else on the
  // socket matches one by chance. (A first-byte marker cannot tell QUIC from
  // other packets: peers grease the fixed bit, RFC 9287.)
  ngtcp2_version_cid vc{};
  int rv = ngtcp2_pkt_decode_version_cid(&vc, pkt.data(), pkt.size(), kCidLen);
  if (rv == 0 && vc.dcidlen > 0) {
    auto it = by_cid_.find(std::string_view(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
    if (it != by_cid_.end()) {
      auto c = it->second;  // keep alive through the call
      if (!feed(*c, pkt, from)) ++dropped;
      return;
    }
  }
  if (rv == 0 && (pkt[0] & 0x80)) {
    ngtcp2_pkt_hd hd{};
    if (ngtcp2_accept(&hd, pkt.data(), pkt.size()) == 0 && hd.type == NGTCP2_PKT_INITIAL) {
      accept_initial(pkt, from, hd);
      return;
    }
  }
  // Not for any connection: a path probe or the relay's answer (the hook's
  // to judge), a packet of a connection we do not know, or noise.
  if (on_foreign_packet && on_foreign_packet(pkt, from)) return;
  if (rv == 0 && !(pkt[0] & 0x80)) {
    on_unknown_short(pkt, from);
    return;
  }
  ++dropped;
}

void Engine::on_unknown_short(std::span<const std::uint8_t> pkt, const PacketPath& from) {
  // A stateless reset: 1 + at least 5 random bytes + the 16-byte token.
  constexpr std::size_t kMinReset = 1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;
  // The shortest packet answered: the least a QUIC packet of ours takes
  // (a PING is padded to the connection ID + 22 bytes). Our resets are one
  // byte shorter.
  constexpr std::size_t kAnsweredMin = kCidLen + 22;
  if (pkt.size() < kMinReset) {
    ++dropped;
    return;
  }
  // Only a connection with the sender can be the one reset: the same key
  // through the relay, the same host directly (a peer that restarted sends
  // from a new port). ngtcp2 checks the token.
  std::vector<std::shared_ptr<Conn>> same_path;
  for (const auto& [_, c] : conns_) {
    if (c->state != Conn::State::Established && c->state != Conn::State::Handshaking) continue;
    std::lock_guard lk(c->path_mu);
    if (from.kind == PathKind::Direct ? c->path.kind == PathKind::Direct && c->path.addr.address() == from.addr.address()
                                      : c->remote_key == from.relay_peer || c->path.relay_peer == from.relay_peer) {
      same_path.push_back(c);
    }
  }
  for (auto& c : same_path) {
    feed(*c, pkt, from);
    if (c->reset_by_peer) return;
  }
  // Answer with our reset, shorter than the packet and than every packet
  // that is answered (two endpoints that both lost the connection never
  // answer each other's resets), at a bounded rate.
  if (pkt.size() < kAnsweredMin) {
    ++dropped;
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  reset_tokens_ = std::min(16.0, reset_tokens_ + std::chrono::duration<double>(now - reset_refill_).count() * 32);
  reset_refill_ = now;
  if (reset_tokens_ < 1) {
    ++dropped;
    return;
  }
  reset_tokens_ -= 1;
  std::uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  reset_token(pkt.data() + 1, kCidLen, token);
  std::uint8_t rand[32];
  const std::size_t randlen = kAnsweredMin - 2 - NGTCP2_STATELESS_RESET_TOKENLEN;
  randombytes_buf(rand, randlen);
  std::array<std::uint8_t, 64> out{};
  auto n = ngtcp2_pkt_write_stateless_reset(out.data(), out.size(), token, rand, randlen);
  if (n <= 0) return;
  VLOG_DEBUG("velmora_net", "пакет соединения, которого нет ({} байт, {:#x}, {}): ответ сбросом ({} байт)", pkt.size(), pkt[0], from.kind == PathKind::Direct ? from.addr.address().to_string() + ":" + std::to_string(from.addr.port()) : std::string("relay"), n);
  if (from.kind == PathKind::Direct) {
    queue_udp(from.addr, out.data(), static_cast<std::size_t>(n));
    if (!in_input_) tx_flush();
  } else if (from.kind == PathKind::Relay && relay) {
    relay->send(from.relay_peer, {out.data(), static_cast<std::size_t>(n)});
  }
}

void Engine::reset_token(const std::uint8_t* cid, std::size_t len, std::uint8_t* token) const {
  ngtcp2_cid c;
  ngtcp2_cid_init(&c, cid, len);
  if (ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret_.data(), reset_secret_.size(), &c) != 0) {
    randombytes_buf(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  }
}

void Engine::register_cid(Conn& c, const std::uint8_t* data, std::size_t len) {
  auto k = cid_key(data, len);
  by_cid_[k] = c.shared_from_this();
  c.cids.push_back(std::move(k));
}

Status Engine::make_qc(Conn& c, const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const ngtcp2_cid* odcid,
                       std::uint32_t version) {
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  settings.max_tx_udp_payload_size = kMaxUdpPayload;
  settings.no_tx_udp_payload_size_shaping = 1;
  settings.no_pmtud = 1;
  settings.handshake_timeout = kHandshakeTimeout;
  // BBR: the tunnel's datagrams carry flows that do their own congestion
  // control, and random loss is theirs to answer. A loss-based controller
  // here (cubic, reno) would cut the window for every lost datagram and
  // halve those flows' rate a second time; BBR paces at the measured
  // bottleneck rate and leaves random loss to them.
  settings.cc_algo = NGTCP2_CC_ALGO_BBR;
  settings.max_window = 8 << 20;
  settings.max_stream_window = 2 << 20;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = 16;
  params.initial_max_streams_uni = 0;
  params.initial_max_stream_data_bidi_local = 256 * 1024;
  params.initial_max_stream_data_bidi_remote = 256 * 1024;
  params.initial_max_data = 1 << 20;
  params.max_idle_timeout = kIdleTimeout;
  params.max_udp_payload_size = kMaxUdpPayload;
  params.max_datagram_frame_size = 65535;
  params.active_connection_id_limit = 4;
  params.disable_active_migration = 1;

  auto cb = make_callbacks(c.server);
  int rv;
  if (c.server) {
    params.original_dcid = *odcid;
    params.stateless_reset_token_present = 1;
    reset_token(scid.data, scid.datalen, params.stateless_reset_token);
    rv = ngtcp2_conn_server_new(&c.qc, &dcid, &scid, &c.vpath, version, &cb, &settings, &params, nullptr, &c);
  } else {
    rv = ngtcp2_conn_client_new(&c.qc, &dcid, &scid, &c.vpath, version, &cb, &settings, &params, nullptr, &c);
  }
  if (rv != 0) return Error(std::string("QUIC: ") + ngtcp2_strerror(rv));
  ngtcp2_conn_set_keep_alive_timeout(c.qc, kKeepAlive);
  return {};
}

Status Engine::setup_tls(Conn& c, const std::vector<std::string>& alpns) {
  auto s = identity->new_session(c.server, alpns);
  if (!s) return s.error();
  c.tls = *s;
  gnutls_session_set_ptr(c.tls, &c.conn_ref);
  gnutls_session_set_verify_function(c.tls, verify_cb);
  ngtcp2_conn_set_tls_native_handle(c.qc, c.tls);
  return {};
}

void Engine::accept_initial(std::span<const std::uint8_t> pkt, const PacketPath& from, const ngtcp2_pkt_hd& hd) {
  if (closed || incoming.size() >= 256) {
    ++refused;
    return;
  }
  // Admission comes before any state: a flood of Initials must not cost a
  // connection and a TLS session each.
  ngtcp2_cid odcid;
  bool retried = false;
  if (!admit_initial(from, hd, odcid, retried)) return;
  auto c = std::make_shared<Conn>(shared_from_this(), true, next_serial_++);
  c->timer.emplace(io);
  {
    std::lock_guard lk(c->path_mu);
    c->path = from;
  }
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  randombytes_buf(scid.data, kCidLen);
  if (!make_qc(*c, hd.scid, scid, &odcid, hd.version) || !setup_tls(*c, cfg.alpns)) {
    ++dropped;
    return;
  }
  if (retried) {
    // The client checks that our transport parameters name the Retry it
    // followed; its Initial is addressed to that Retry's source ID.
    ngtcp2_transport_params params = *ngtcp2_conn_get_local_transport_params(c->qc);
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
    if (ngtcp2_conn_set_local_transport_params(c->qc, &params) != 0) {
      ++dropped;
      return;
    }
  }
  conns_[c->serial] = c;
  begin_pending(*c, from, retried);
  register_cid(*c, scid.data, scid.datalen);
  register_cid(*c, hd.dcid.data, hd.dcid.datalen);  // the client's further Initials
  auto ref = std::make_shared<ConnRef>(c);
  if (!incoming.push(ref)) {
    ++refused;
    finalize(*c);
    return;
  }
  feed(*c, pkt, from);
}

bool Engine::feed(Conn& c, std::span<const std::uint8_t> pkt, const PacketPath& from) {
  if (c.state == Conn::State::Closing) {
    // Answer late packets with our close, a few times.
    if (!c.close_pkt.empty() && c.close_resends < 8) {
      ++c.close_resends;
      send_packet(c, c.close_pkt.data(), c.close_pkt.size());
    }
    return true;
  }
  if (c.state == Conn::State::Closed || !c.qc) return false;
  // The way a packet came in never moves the connection's path by itself
  // (a replayed packet from elsewhere would): paths change only on purpose.
  (void)from;
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(c.qc, &c.vpath, &pi, pkt.data(), pkt.size(), now_ts());
  if (rv != 0) {
    handle_error(c, rv);
    return rv != NGTCP2_ERR_DROP_CONN;
  }
  after_read(c);
  return true;
}

void Engine::after_read(Conn& c) {
  if (c.hs_completed && c.state == Conn::State::Handshaking) {
    c.state = Conn::State::Established;
    c.established_at = std::chrono::steady_clock::now();
    end_pending(c);
    const unsigned char* proto = nullptr;
    gnutls_datum_t sel{};
    if (gnutls_alpn_get_selected_protocol(c.tls, &sel) == 0) {
      proto = sel.data;
      c.alpn.assign(reinterpret_cast<const char*>(proto), sel.size);
    }
    const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(c.qc);
    std::size_t m = 0;
    if (rp && rp->max_datagram_frame_size > 3) m = std::min<std::size_t>(kMaxDatagram, rp->max_datagram_frame_size - 3);
    c.max_dgram = m;
    c.handshake.send(std::nullopt);
  }
  if (!in_input_) {
    flush(c);
  } else {
    flush_at_turn_end(c);
  }
}

void Engine::handle_error(Conn& c, int rv) {
  if (rv == NGTCP2_ERR_DRAINING && c.reset_by_peer) {
    CloseInfo info;
    info.origin = CloseInfo::Origin::Peer;
    info.text = "reset by peer: it no longer knows the connection (restarted?)";
    VLOG_DEBUG("velmora_net", "соединение {}: сброс от собеседника", c.serial);
    terminate(c, info);
    finalize(c);
    return;
  }
  if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
    terminate(c, peer_close_info(c.qc));
    finalize(c);
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_RETRY) {
    CloseInfo info;
    info.text = "connection dropped";
    terminate(c, info);
    finalize(c);
    return;
  }
  ngtcp2_connection_close_error ccerr{};
  CloseInfo info;
  info.origin = CloseInfo::Origin::Failed;
  if (rv == NGTCP2_ERR_CRYPTO) {
    std::uint8_t alert = ngtcp2_conn_get_tls_alert(c.qc);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
    info.text = "TLS handshake failed: " + tls::alert_name(alert);
    if (!c.tls_failure.empty()) info.text += " (" + c.tls_failure + ")";
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    info.text = std::string("QUIC error: ") + ngtcp2_strerror(rv);
  }
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(c.qc, nullptr, &pi, scratch_.data(), scratch_.size(), &ccerr, now_ts());
  if (n > 0) {
    c.close_pkt.assign(scratch_.data(), scratch_.data() + n);
    send_packet(c, scratch_.data(), static_cast<std::size_t>(n));
  }
  terminate(c, info);
}

// ---------------------------------------------------------------------------
// Sending.

void Engine::send_packet(Conn& c, const std::uint8_t* data, std::size_t len) {
  PacketPath p;
  {
    std::lock_guard lk(c.path_mu);
    p = c.path;
  }
  if (p.kind == PathKind::Direct) {
    queue_udp(p.addr, data, len);
    if (c.ping_via_relay && relay) relay->send(c.remote_key, {data, len});
    return;
  }
  if (p.kind == PathKind::Relay && relay) relay->send(p.relay_peer, {data, len});
}

void Engine::queue_udp(const asio::ip::udp::endpoint& to, const std::uint8_t* data, std::size_t len) {
  const bool v6 = to.address().is_v6();
  Socket* sock = nullptr;
  for (auto& s : socks_) {
    if (s.v6 == v6) sock = &s;
  }
  if (!sock) return;
  if (tx_n_ == kBatch) tx_flush();
  Tx& t = tx_[tx_n_++];
  std::memcpy(t.buf.data(), data, len);
  t.len = len;
  t.fd = sock->sock->native_handle();
  std::memcpy(&t.addr, to.data(), to.size());
  t.addrlen = static_cast<socklen_t>(to.size());
}

void Engine::deliver_datagrams() {
  for (auto& c : rx_pending_) {
    std::lock_guard lk(c->handler_mu);
    if (c->dgram_handler) {
      if (!c->rx_batch.empty()) call_datagram_handler(*c, c->rx_batch);
    } else if (!c->rx_batch.empty()) {
      // A full queue drops the rest: datagrams are unreliable anyway.
      c->dgrams_in.push_many(std::move(c->rx_batch));
    }
    c->rx_batch.clear();
  }
  rx_pending_.clear();
}

namespace {

bool same_dest(const sockaddr_storage& a, socklen_t alen, const sockaddr_storage& b, socklen_t blen) {
  return alen == blen && std::memcmp(&a, &b, alen) == 0;
}

// Errors by which the kernel or the outgoing device refuses segmented sends.
bool gso_refused(int err) { return err == EIO || err == EINVAL || err == EOPNOTSUPP || err == ENOPROTOOPT; }

}  // namespace

void Engine::tx_flush() {
  // At most 64 segments and well under the 64 KiB of one UDP datagram.
  constexpr int kMaxSegs = 64;
  constexpr std::size_t kMaxSegBytes = 60000;
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  int first[kBatch], count[kBatch];
  alignas(cmsghdr) char ctl[kBatch][CMSG_SPACE(sizeof(std::uint16_t))];
  int i = 0;
  while (i < tx_n_) {
    // Consecutive packets for the same socket go out in one sendmmsg; within
    // it, a run to one address whose packets have one size (the last may be
    // shorter) is one message that the kernel cuts into packets.
    const int fd = tx_[i].fd;
    int n = 0, j = i;
    while (j < tx_n_ && tx_[j].fd == fd) {
      const Tx& head = tx_[j];
      int k = j + 1;
      std::size_t total = head.len;
      if (gso_) {
        while (k < tx_n_ && k - j < kMaxSegs && tx_[k].fd == fd && tx_[k].len <= head.len &&
               total + tx_[k].len <= kMaxSegBytes && same_dest(tx_[k].addr, tx_[k].addrlen, head.addr, head.addrlen)) {
          total += tx_[k].len;
          ++k;
          if (tx_[k - 1].len < head.len) break;  // a short packet ends the run
        }
      }
      for (int m = j; m < k; ++m) iov[m] = {tx_[m].buf.data(), tx_[m].len};
      mmsghdr& mh = msgs[n];
      std::memset(&mh, 0, sizeof mh);
      mh.msg_hdr.msg_iov = &iov[j];
      mh.msg_hdr.msg_iovlen = static_cast<std::size_t>(k - j);
      mh.msg_hdr.msg_name = const_cast<sockaddr_storage*>(&head.addr);
      mh.msg_hdr.msg_namelen = head.addrlen;
      if (k - j > 1) {
        mh.msg_hdr.msg_control = ctl[n];
        mh.msg_hdr.msg_controllen = sizeof ctl[n];
        cmsghdr* cm = CMSG_FIRSTHDR(&mh.msg_hdr);
        cm->cmsg_level = IPPROTO_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        auto seg = static_cast<std::uint16_t>(head.len);
        std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
      }
      first[n] = j;
      count[n] = k - j;
      ++n;
      j = k;
    }
    int off = 0;
    while (off < n) {
      int r = ::sendmmsg(fd, msgs + off, static_cast<unsigned>(n - off), MSG_DONTWAIT);
      if (r > 0) {
        off += r;
        continue;
      }
      if (r == 0) break;
      const int err = errno;
      if (err == EINTR) continue;
      if (count[off] > 1 && gso_refused(err)) {
        // No segmentation on this host or route: from now on one packet per
        // message; this run (and any later one of this batch) goes out so now.
        gso_ = false;
        for (int m = first[off]; m < first[off] + count[off]; ++m) {
          msghdr one{};
          one.msg_iov = &iov[m];
          one.msg_iovlen = 1;
          one.msg_name = &tx_[m].addr;
          one.msg_namelen = tx_[m].addrlen;
          while (::sendmsg(fd, &one, MSG_DONTWAIT) < 0 && errno == EINTR) {
          }
        }
        ++off;
        continue;
      }
      // Socket buffer full: the rest is lost too, QUIC recovers.
      if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) break;
      // This destination is unreachable or filtered: only this message is
      // lost, the others (other addresses) still go.
      ++off;
    }
    i = j;
  }
  tx_n_ = 0;
}

std::size_t Engine::flush(Conn& c) {
  if (c.state != Conn::State::Handshaking && c.state != Conn::State::Established) return 0;
  if (!c.qc) return 0;
  std::size_t dgrams = 0;
  ngtcp2_tstamp ts = now_ts();
  ngtcp2_pkt_info pi{};
  std::size_t count = 0;
  bool held = false;  // a datagram waited for room in the congestion window
  // Held back for a probe time-out: a PING asks the peer for the
  // acknowledgement that settles what is in flight (see Conn::held_since).
  const bool held_probe = c.held_since != UINT64_MAX && ts >= c.probe_at;
  const bool probe = (held_probe || c.ping_wanted) && c.state == Conn::State::Established;
  // A PING asked for because the direct path went quiet goes through the
  // relay too: a peer that restarted listens on another port.
  c.ping_via_relay = c.ping_wanted;
  c.ping_wanted = false;
  if (probe) ngtcp2_conn_set_keep_alive_timeout(c.qc, 1);
  for (; count < kMaxPktsPerFlush; ++count) {
    std::uint8_t* buf = scratch_.data();
    ngtcp2_ssize n = 0;
    // Stream data first.
    StreamState* s = nullptr;
    if (c.state == Conn::State::Established) {
      for (auto& [_, st] : c.streams) {
        if (st->has_pending()) {
          s = st.get();
          break;
        }
      }
    }
    if (s) {
      ngtcp2_vec v{};
      std::size_t vcnt = 0;
      if (s->chunk < s->chunks.size()) {
        auto& ch = s->chunks[s->chunk];
        v.base = ch.data() + s->chunk_off;
        v.len = ch.size() - s->chunk_off;
        vcnt = 1;
      }
      bool last = s->fin_wanted && (s->chunk + 1 >= s->chunks.size());
      std::uint32_t flags = last ? NGTCP2_WRITE_STREAM_FLAG_FIN : NGTCP2_WRITE_STREAM_FLAG_NONE;
      ngtcp2_ssize ndata = -1;
      n = ngtcp2_conn_writev_stream(c.qc, nullptr, &pi, buf, kMaxUdpPayload, &ndata, flags, s->id, vcnt ? &v : nullptr,
                                    vcnt, ts);
      if (n < 0) {
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          s->blocked = true;
          continue;
        }
        if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
          s->write_dead = true;
          continue;
        }
        handle_error(c, static_cast<int>(n));
        return dgrams;
      }
      if (ndata >= 0) {
        s->chunk_off += static_cast<std::size_t>(ndata);
        if (s->chunk < s->chunks.size() && s->chunk_off >= s->chunks[s->chunk].size()) {
          ++s->chunk;
          s->chunk_off = 0;
        }
        if (s->chunk >= s->chunks.size()) {
          auto ws = std::move(s->write_waiters);
          s->write_waiters.clear();
          for (auto& w : ws) w({});
          if (last) {
            s->fin_sent = true;
            if (s->finish_waiter) std::exchange(s->finish_waiter, nullptr)({});
          }
        }
      }
      if (n == 0) break;
      send_packet(c, buf, static_cast<std::size_t>(n));
      continue;
    }
    // Then one datagram, if any.
    if (c.state == Conn::State::Established && c.tx_dgrams.empty()) c.take_datagrams();
    if (c.state == Conn::State::Established && !c.tx_dgrams.empty() && !held) held = window_full(c);
    if (c.state == Conn::State::Established && !c.tx_dgrams.empty() && !held) {
      auto& dg = c.tx_dgrams.front();
      ngtcp2_vec v{dg.data(), dg.size()};
      int accepted = 0;
      n = ngtcp2_conn_writev_datagram(c.qc, nullptr, &pi, buf, kMaxUdpPayload, &accepted,
                                      NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0, &v, 1, ts);
      if (n < 0) {
        if (n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
          c.tx_dgrams.pop_front();  // dropped
          continue;
        }
        handle_error(c, static_cast<int>(n));
        return dgrams;
      }
      if (accepted) {
        c.tx_spent.push_back(std::move(dg));
        c.tx_dgrams.pop_front();
        ++dgrams;
      }
      if (n == 0) break;
      send_packet(c, buf, static_cast<std::size_t>(n));
      continue;
    }
    n = ngtcp2_conn_write_pkt(c.qc, nullptr, &pi, buf, kMaxUdpPayload, ts);
    if (n < 0) {
      handle_error(c, static_cast<int>(n));
      return dgrams;
    }
    if (n == 0) break;
    send_packet(c, buf, static_cast<std::size_t>(n));
  }
  if (probe) ngtcp2_conn_set_keep_alive_timeout(c.qc, kKeepAlive);
  c.ping_via_relay = false;
  if (!c.tx_spent.empty()) c.take_datagrams();
  if (c.state == Conn::State::Established) {
    // Held back until the window has room again, whether or not datagrams
    // wait right now (the queue is dropped while held back).
    if (!held && dgrams == 0 && c.held_since != UINT64_MAX) held = window_full(c);
    update_held(c, held, dgrams > 0, held_probe, ts);
    c.dgrams_moved += dgrams;
  }
  if (c.state != Conn::State::Established && c.state != Conn::State::Handshaking) return dgrams;
  // The next packet may go one pacing interval after these left, i.e. from
  // now, not from when this flush began: counted from then, a small packet's
  // interval has usually passed already, and the deadline would come due at
  // once and cost another turn of this thread after every packet it sends.
  if (count > 0) ngtcp2_conn_update_pkt_tx_time(c.qc, now_ts());
  if (count == kMaxPktsPerFlush) c.kick();  // let other connections and input in, then go on
  ngtcp2_conn_stat st{};
  ngtcp2_conn_get_conn_stat(c.qc, &st);
  c.rtt_ns = st.smoothed_rtt;
  schedule(c);
  if (!in_input_) tx_flush();
  return dgrams;
}

bool Engine::window_full(Conn& c) {
  // Datagrams leave one packet of the window free: filled to the brim, it
  // would take not even the PING that a stalled connection needs.
  ngtcp2_conn_stat st{};
  ngtcp2_conn_get_conn_stat(c.qc, &st);
  return st.bytes_in_flight + 2 * kMaxUdpPayload > st.cwnd;
}

void Engine::update_held(Conn& c, bool held, bool sent, bool probed, ngtcp2_tstamp ts) {
  if (sent || !held) {
    // Datagrams go out again (or none wait): no longer held back.
    if (c.held_since != UINT64_MAX) {
      if (log::enabled(log::Level::Debug, "velmora_net")) {
        log_send_state(c, fmt::format("окно снова открыто через {:.1f} мс, проб {}",
                                      static_cast<double>(ts - c.held_since) / 1e6, c.held_probes),
                       true);
      }
      c.held_since = c.probe_at = UINT64_MAX;
      c.held_probes = 0;
    }
    return;
  }
  // The first probe comes early, as a tail loss probe: two round trips
  // without room in the window; later ones a probe time-out apart.
  const ngtcp2_duration pto = ngtcp2_conn_get_pto(c.qc);
  if (c.held_since == UINT64_MAX) {
    ngtcp2_conn_stat st{};
    ngtcp2_conn_get_conn_stat(c.qc, &st);
    c.held_since = ts;
    c.held_probes = 0;
    c.probe_at = ts + std::clamp<ngtcp2_duration>(2 * st.smoothed_rtt + 4 * st.rttvar, 2 * NGTCP2_MILLISECONDS, pto);
    log_send_state(c, "окно заполнено");
    return;
  }
  if (!probed) return;
  if (++c.held_probes == 1) {
    c.probe_at = ts + pto;
    return;
  }
  // What still waits in the queue would only arrive late: the connection
  // cannot send, and a tunnel's packets are better lost (the flows inside
  // recover) than delivered seconds behind.
  std::size_t dropped = c.tx_dgrams.size();
  c.tx_dgrams.clear();
  {
    std::lock_guard lk(c.out_mu);
    dropped += c.dgrams_out.size();
    for (auto& b : c.dgrams_out) {
      if (c.dgram_pool.size() < kDatagramPool) c.dgram_pool.push_back(std::move(b));
    }
    c.dgrams_out.clear();
  }
  tx_dropped += dropped;
  log_send_state(c, fmt::format("окно заполнено {:.1f} мс: проба {}, выброшено {}",
                                static_cast<double>(ts - c.held_since) / 1e6, c.held_probes, dropped),
                 true);
  if (ts - c.held_since >= kStallLimit) {
    VLOG_INFO("velmora_net", "соединение {} не может отправить ничего {} с: закрыто, чтобы соединиться заново",
              c.serial, kStallLimit / NGTCP2_SECONDS);
    close_app(c, 0, "stalled", CloseInfo::Origin::Failed,
              "connection stalled: nothing acknowledged for " + std::to_string(kStallLimit / NGTCP2_SECONDS) + " s");
    return;
  }
  // Probes back off (lost PINGs, a slow peer) up to eight probe time-outs.
  c.probe_at = ts + pto * (1ull << std::min(c.held_probes - 1, 3));
}

void Engine::log_send_state(Conn& c, std::string_view why, bool always) {
  if (!c.qc || !log::enabled(log::Level::Debug, "velmora_net")) return;
  const auto now = std::chrono::steady_clock::now();
  if (!always && now - c.debug_at < std::chrono::seconds(1)) return;
  c.debug_at = now;
  ngtcp2_conn_stat st{};
  ngtcp2_conn_get_conn_stat(c.qc, &st);
  std::size_t queued = 0;
  {
    std::lock_guard lk(c.out_mu);
    queued = c.dgrams_out.size();
  }
  const ngtcp2_tstamp exp = ngtcp2_conn_get_expiry(c.qc);
  const ngtcp2_tstamp ts = now_ts();
  auto in_ms = [ts](ngtcp2_tstamp t) {
    return t == UINT64_MAX ? -1.0 : (static_cast<double>(t) - static_cast<double>(ts)) / 1e6;
  };
  VLOG_DEBUG("velmora_net",
             "соединение {}: {}: cwnd {} в пути {} ssthresh {} srtt {:.2f} мс pto {} потери через {:.2f} мс очередь {}+{} "
             "срок через {:.2f} мс таймер через {:.2f} мс flush_posted {}",
             c.serial, why, st.cwnd, st.bytes_in_flight, st.ssthresh, st.smoothed_rtt / 1e6, st.pto_count,
             st.loss_detection_timer == UINT64_MAX ? -1.0 : in_ms(st.loss_detection_timer), queued, c.tx_dgrams.size(),
             in_ms(exp), in_ms(c.timer_at), c.flush_posted.load());
}

bool Engine::has_output(Conn& c) {
  if (!c.tx_dgrams.empty()) return true;
  for (const auto& [_, s] : c.streams) {
    if (s->has_pending()) return true;
  }
  std::lock_guard lk(c.out_mu);
  return !c.dgrams_out.empty();
}

void Engine::schedule(Conn& c) {
  if (!c.qc || !c.timer) return;
  ngtcp2_tstamp exp = std::min(ngtcp2_conn_get_expiry(c.qc), c.probe_at);
  if (exp != UINT64_MAX) {
    const ngtcp2_tstamp now = now_ts();
    if (exp <= now) {
      // Already due: handle it on this thread's next turn. A timer set in
      // the past still costs a timer interrupt and another trip through
      // the reactor, on every packet where the pacing deadline below is
      // what came due.
      c.post([self = c.shared_from_this(), this] { on_timer(self); });
      return;
    }
    if (exp <= now + kPacingAllowance) {
      // Nothing is due yet; the only deadline that ngtcp2 lets go early is
      // the pacing one, which lets a packet out up to this much ahead of
      // its time. Ending it here spares an idle connection a timer
      // interrupt after every packet it sends; data that it held back may
      // go now, so the connection is flushed again at once. Every other
      // deadline is later than now and stays as it is.
      ngtcp2_conn_handle_expiry(c.qc, now);
      const ngtcp2_tstamp after = std::min(ngtcp2_conn_get_expiry(c.qc), c.probe_at);
      if (after != exp && has_output(c)) c.kick();
      exp = after;
    }
  }
  // Nothing due, or the armed timer comes first anyway: keep it.
  if (exp == UINT64_MAX || c.timer_at <= exp) return;
  c.timer_at = exp;
  auto at = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(exp));
  c.timer->expires_at(at);
  std::weak_ptr<Conn> weak = c.shared_from_this();
  c.timer->async_wait([this, weak](std::error_code ec) {
    if (ec) return;
    auto conn = weak.lock();
    if (!conn) return;
    conn->timer_at = UINT64_MAX;
    on_timer(conn);
  });
}

void Engine::on_timer(const std::shared_ptr<Conn>& c) {
  if (c->state == Conn::State::Closing) {
    finalize(*c);
    return;
  }
  if (!c->qc || c->state == Conn::State::Closed) return;
  int rv = ngtcp2_conn_handle_expiry(c->qc, now_ts());
  if (rv != 0) {
    CloseInfo info;
    info.origin = CloseInfo::Origin::TimedOut;
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      info.text = "timed out";
    } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      info.text = "handshake timed out";
    } else {
      handle_error(*c, rv);
      tx_flush();
      return;
    }
    terminate(*c, info);
    finalize(*c);
    return;
  }
  flush(*c);
  tx_flush();
}

// ---------------------------------------------------------------------------
// Ending.

void Engine::close_app(Conn& c, std::uint64_t code, std::string_view reason, CloseInfo::Origin origin,
                       std::string text) {
  if (c.state == Conn::State::Closing || c.state == Conn::State::Closed) return;
  if (c.qc) {
    ngtcp2_connection_close_error ccerr{};
    ngtcp2_connection_close_error_set_application_error(
        &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    if (c.state == Conn::State::Handshaking) {
      // Before the handshake an application close is not allowed on the wire.
      ngtcp2_connection_close_error_set_transport_error(&ccerr, NGTCP2_APPLICATION_ERROR,
                                                         reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                         reason.size());
    }
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(c.qc, nullptr, &pi, scratch_.data(), scratch_.size(), &ccerr, now_ts());
    if (n > 0) {
      c.close_pkt.assign(scratch_.data(), scratch_.data() + n);
      send_packet(c, scratch_.data(), static_cast<std::size_t>(n));
      tx_flush();
    }
  }
  CloseInfo info;
  info.origin = origin;
  info.app_code = code;
  info.reason = std::string(reason);
  info.text = std::move(text);
  terminate(c, std::move(info));
}

void Engine::terminate(Conn& c, CloseInfo info) {
  end_pending(c);
  if (c.state == Conn::State::Closing || c.state == Conn::State::Closed) return;
  bool had_close = !c.close_pkt.empty();
  c.state = had_close ? Conn::State::Closing : Conn::State::Closed;
  c.handshake.send(info.text);
  c.closed.send(info);
  c.dgrams_in.close();
  c.streams_in.close();
  {
    std::lock_guard lk(c.out_mu);
    c.dgrams_out.clear();
    c.dgram_pool.clear();
  }
  c.tx_dgrams.clear();
  c.tx_spent.clear();
  Status st = Error(info.text);
  auto streams = std::move(c.streams);
  c.streams.clear();
  for (auto& [_, s] : streams) {
    for (auto& w : s->write_waiters) w(st);
    s->write_waiters.clear();
    if (s->finish_waiter) std::exchange(s->finish_waiter, nullptr)(st);
    if (!s->recv_error && !s->recv_fin) s->recv_error = info.text;
    check_read(*s);
  }
  if (c.state == Conn::State::Closing && c.qc && c.timer) {
    // Keep answering with the close for three probe time-outs.
    auto pto = ngtcp2_conn_get_pto(c.qc);
    c.timer_at = 0;  // this wait is the closing period's, not ngtcp2's
    c.timer->expires_after(std::chrono::nanoseconds(std::max<ngtcp2_duration>(3 * pto, 300 * NGTCP2_MILLISECONDS)));
    std::weak_ptr<Conn> weak = c.shared_from_this();
    c.timer->async_wait([this, weak](std::error_code ec) {
      if (ec) return;
      if (auto conn = weak.lock()) finalize(*conn);
    });
  } else {
    finalize(c);
  }
}

void Engine::finalize(Conn& c) {
  if (c.state != Conn::State::Closed && c.state != Conn::State::Closing) {
    CloseInfo info;
    info.origin = CloseInfo::Origin::EndpointClosed;
    info.text = "endpoint closed";
    terminate(c, info);
  }
  c.state = Conn::State::Closed;
  // The timer belongs to this engine's io_context: gone with the connection
  // state, so that a handle kept past the endpoint touches nothing of it.
  c.timer.reset();
  for (auto& k : c.cids) {
    auto it = by_cid_.find(k);
    if (it != by_cid_.end() && it->second.get() == &c) by_cid_.erase(it);
  }
  c.cids.clear();
  if (c.qc) {
    ngtcp2_conn_del(c.qc);
    c.qc = nullptr;
  }
  if (c.tls) {
    gnutls_deinit(c.tls);
    c.tls = nullptr;
  }
  conns_.erase(c.serial);
}

int Engine::on_new_cid(Conn& c, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len) {
  cid->datalen = len;
  randombytes_buf(cid->data, len);
  reset_token(cid->data, cid->datalen, token);
  register_cid(c, cid->data, cid->datalen);
  return 0;
}

void Engine::on_remove_cid(Conn& c, const ngtcp2_cid* cid) {
  auto k = cid_key(cid->data, cid->datalen);
  auto it = by_cid_.find(k);
  if (it != by_cid_.end() && it->second.get() == &c) by_cid_.erase(it);
  std::erase(c.cids, k);
}

// ---------------------------------------------------------------------------
// Dialling and streams.

void Engine::connect(std::shared_ptr<Conn> c, DialTarget target, std::string alpn) {
  auto fail = [&](std::string text) {
    CloseInfo info;
    info.text = std::move(text);
    terminate(*c, info);
  };
  if (closed) return fail("endpoint closed");
  if (target.direct_addrs.empty() && !relay && mdns) {
    target.direct_addrs = mdns->lookup(target.key);
    if (target.direct_addrs.empty()) {
      return connect_by_lan(std::move(c), std::move(target), std::move(alpn),
                            std::chrono::steady_clock::now() + std::chrono::seconds(3));
    }
  }
  PacketPath p;
  if (!target.direct_addrs.empty()) {
    p.kind = PathKind::Direct;
    p.addr = target.direct_addrs.front();
    p.relay_peer = target.key;
  } else if (relay) {
    p.kind = PathKind::Relay;
    p.relay_peer = target.key;
  } else {
    return fail("no path to the peer: no direct address and relays are disabled");
  }
  {
    std::lock_guard lk(c->path_mu);
    c->path = p;
  }
  c->expected_key = target.key;
  c->timer.emplace(io);
  ngtcp2_cid dcid, scid;
  dcid.datalen = kCidLen;
  scid.datalen = kCidLen;
  randombytes_buf(dcid.data, kCidLen);
  randombytes_buf(scid.data, kCidLen);
  if (auto st = make_qc(*c, dcid, scid, nullptr, NGTCP2_PROTO_VER_V1); !st) return fail(st.message());
  if (auto st = setup_tls(*c, {alpn}); !st) return fail(st.message());
  conns_[c->serial] = c;
  register_cid(*c, scid.data, scid.datalen);
  flush(*c);
  tx_flush();
}

void Engine::connect_by_lan(std::shared_ptr<Conn> c, DialTarget target, std::string alpn,
                            std::chrono::steady_clock::time_point deadline) {
  if (c->state != Conn::State::Handshaking) return;  // closed by its owner meanwhile
  if (closed || !mdns) {
    CloseInfo info;
    info.text = "endpoint closed";
    return terminate(*c, info);
  }
  target.direct_addrs = mdns->lookup(target.key);
  if (!target.direct_addrs.empty()) return connect(std::move(c), std::move(target), std::move(alpn));
  if (std::chrono::steady_clock::now() >= deadline) {
    CloseInfo info;
    info.text = "no path to the peer: not found on the local network and relays are disabled";
    return terminate(*c, info);
  }
  mdns->query();
  auto t = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(100));
  std::weak_ptr<Engine> weak = shared_from_this();
  t->async_wait([weak, t, c, target = std::move(target), alpn = std::move(alpn), deadline](std::error_code) mutable {
    if (auto e = weak.lock()) e->connect_by_lan(std::move(c), std::move(target), std::move(alpn), deadline);
  });
}

Result<std::shared_ptr<StreamState>> Engine::open_stream(Conn& c) {
  if (c.state != Conn::State::Established || !c.qc) {
    auto info = c.closed.try_get();
    return Error(info ? info->text : "connection not established");
  }
  std::int64_t id = -1;
  int rv = ngtcp2_conn_open_bidi_stream(c.qc, &id, nullptr);
  if (rv != 0) return Error(std::string("cannot open a stream: ") + ngtcp2_strerror(rv));
  return stream_for(c, id);
}

void Engine::check_read(StreamState& s) {
  if (!s.read_waiter) return;
  if (s.recv_overflow || s.recv.size() > s.read_limit) {
    // Refuse the rest: the peer's halves of the stream fail at once.
    if (auto c = s.conn.lock(); c && c->qc) ngtcp2_conn_shutdown_stream(c->qc, s.id, 1);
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

}  // namespace velmora::p2p::detail
