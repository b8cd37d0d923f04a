// The endpoint's network thread: start and shutdown, and the life of a
// connection as the engine leads it (creation, input, errors, closing,
// connection IDs, dialling); the connection's own operations are in
// conn.cpp.
#include "p2p/engine.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "p2p/mdns.h"
#include "p2p/relay_client.h"
#include "rt/log.h"

namespace velmora::p2p::detail {

// Runs QUIC connections on one network thread: it opens the sockets, takes incoming handshakes,
// dials peers and tears connections down. A server-side connection goes from accept_initial to
// feed, then to after_read or handle_error; a dialled one starts in connect, at times by way of
// connect_by_lan. Endings meet in terminate, which tells the waiters, and finalize, which frees
// the QUIC and TLS state and the map entries, at once or after a closing period. conns_ and
// by_cid_ hold strong references to live connections and have no lock, so other threads post work
// here instead of calling in.
thread_local Engine* Engine::running_ = nullptr;

void wrong_thread(const char* function) {
  std::fprintf(stderr, "p2p: %s ran outside the network thread\n", function);
  std::abort();
}

Engine::~Engine() { bind_.close(); }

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
          if (e->path_mgr_) e->path_mgr_->peer_left_relay(peer, std::chrono::steady_clock::now());
        });
    if (!r) return r.error();
    rc = *r;
    rc->on_online_change([weak](bool online) {
      if (!online) return;
      if (auto e = weak.lock()) {
        asio::post(e->io, [weak] {
          if (auto e2 = weak.lock()) e2->relay_came_online();
        });
      }
    });
  }

  std::vector<asio::ip::udp::endpoint> addrs = cfg.bind_addrs;
  // Without addresses of its own choosing the node binds the port its key
  // names, the same after every restart: what its peers still send to the
  // old process reaches the new one, which ends those connections with a
  // stateless reset. Taken by something else: any free port.
  const bool keyed_port = addrs.empty();
  if (addrs.empty()) {
    const std::uint16_t port = stable_port(cfg.key.public_key);
    addrs = {asio::ip::udp::endpoint(asio::ip::address_v4::any(), port),
             asio::ip::udp::endpoint(asio::ip::address_v6::any(), port)};
  }
  if (auto st = bind_.open(addrs, keyed_port); !st) return st;
  local = bind_.local();
  // Reading, sending and packet protection on threads of the bind's own.
  bind_.start_threads([this](UdpBind::Received& msg, OpenedPacket* opened,
                             std::uint8_t* plain) { open_message(msg, opened, plain); },
                      &udp_tx_dropped, readers_always);

  if (!cfg.lan_service.empty()) {
    std::uint16_t port = 0;
    for (const auto& l : local) {
      if (l.address().is_v4()) port = l.port();
    }
    if (port != 0) {
      auto m = Mdns::start(io, cfg.lan_service, cfg.key, port);
      if (m) {
        mdns = *m;
        // Only announcements of keys we dial or hold a connection with are
        // kept (network thread).
        mdns->set_wanted([this](const PublicKey& k) { return wants_on_lan(k); });
        // A fresh signed announcement is a sign of life of that peer.
        mdns->on_announcement = [this](const PublicKey& k, const std::vector<asio::ip::udp::endpoint>&) {
          peer_seen(k);
        };
      } else {
        // The endpoint works without LAN discovery (relay and known addresses).
        VLOG_WARN("velmora_net", "{}", m.message());
      }
    }
  }

  start_paths();
  start_admission();
  start_wake();
  work_.emplace(io.get_executor());
  auto self = shared_from_this();
  std::promise<void> started;
  auto started_f = started.get_future();
  thread_ = std::thread([this, &started] {
    thread_id_ = std::this_thread::get_id();
    running_ = this;
    started.set_value();
    for (;;) {
      try {
        io.run();
        break;
      } catch (...) {
        rt::detail::report_exception("p2p network thread", std::current_exception());
        abandon_turn();
      }
    }
  });
  started_f.wait();
  asio::post(io, [this] {
    for (std::size_t i = 0; i < bind_.sockets(); ++i) arm_read(i);
  });
  relay = rc;
  if (relay) relay->start();
  return {};
}

void Engine::repeat(std::optional<asio::steady_timer>& timer, std::chrono::steady_clock::duration period,
                    void (Engine::*tick)()) {
  if (closed || !timer) return;
  timer->expires_after(period);
  std::weak_ptr<Engine> weak = weak_from_this();
  // `timer` is a member of the engine, alive while the engine is.
  timer->async_wait([weak, &timer, period, tick](std::error_code ec) {
    auto e = weak.lock();
    if (ec || !e || e->closed) return;
    ((*e).*tick)();
    e->repeat(timer, period, tick);
  });
}

// From another thread, the closing work is posted and given up to five seconds to run before the
// loop is stopped and the thread joined. The order matters: handlers still queued when io.stop()
// takes effect are not run, so stopping first could lose the close packets.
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
    // A thread cannot join itself.
    if (on_net_thread()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  if (relay) relay->close();
}

std::size_t Engine::update_keys_now() {
  P2P_NET_THREAD_ONLY(*this);
  std::size_t started = 0;
  for (auto& [_, c] : conns_) {
    if (c->state == Conn::State::Established && c->qc) {
      if (ngtcp2_conn_initiate_key_update(c->qc, now_ts()) == 0) {
        ++started;
        flush(*c);
      }
    }
  }
  return started;
}

void Engine::close_all() {
  P2P_NET_THREAD_ONLY(*this);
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
  bind_.cancel();
  if (mdns) mdns->close();
  if (path_timer_) path_timer_->cancel();
  if (admission_timer_) admission_timer_->cancel();
  if (wake_timer_) wake_timer_->cancel();
  if (relay) relay->close();
}

// `token` must have room for NGTCP2_STATELESS_RESET_TOKENLEN bytes. If derivation fails it is
// filled with random bytes: still hard to guess, but not reproducible, so a later reset for that
// ID would not match.
void Engine::reset_token(const std::uint8_t* cid, std::size_t len, std::uint8_t* token) const {
  ngtcp2_cid c;
  ngtcp2_cid_init(&c, cid, len);
  if (ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret_.data(), reset_secret_.size(), &c) != 0) {
    randombytes_buf(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  }
}

void Engine::register_cid(Conn& c, const std::uint8_t* data, std::size_t len) {
  auto k = cid_key(data, len);
  forget_last_cid();
  by_cid_[k] = c.shared_from_this();
  {
    std::lock_guard lk(open_mu_);
    open_index_[k] = c.open_keys;
  }
  c.cids.push_back(std::move(k));
}

void Engine::unregister_cid(const Conn& c, const std::string& k) {
  auto it = by_cid_.find(k);
  if (it == by_cid_.end() || it->second.get() != &c) return;
  by_cid_.erase(it);
  std::lock_guard lk(open_mu_);
  open_index_.erase(k);
}

// Creates c.qc. `odcid` is dereferenced for a server and must not be null there; a client passes
// null. On failure the caller drops or terminates the connection.
Status Engine::make_qc(Conn& c, const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const ngtcp2_cid* odcid,
                       std::uint32_t version) {
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  // Packets stay within 1200 bytes, the size QUIC requires a path to carry, and size discovery is
  // off. The real path can change without ngtcp2 knowing, so a larger size found on one path could
  // fail on the next.
  settings.max_tx_udp_payload_size = kMaxUdpPayload;
  settings.no_tx_udp_payload_size_shaping = 1;
  settings.no_pmtud = 1;
  settings.handshake_timeout = kHandshakeTimeout;
  // BBR: the tunnel's datagrams carry flows that do their own congestion
  // control, and random loss is theirs to answer. A loss-based controller
  // here (cubic, reno) would cut the window for every lost datagram and
  // halve those flows' rate a second time; BBR paces at the measured
  // bottleneck rate and leaves random loss to them.
  settings.cc_algo = cc_algo;
  settings.max_window = 8 << 20;
  settings.max_stream_window = kMaxStreamWindow;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = 16;
  // The peer cannot open unidirectional streams.
  params.initial_max_streams_uni = 0;
  params.initial_max_stream_data_bidi_local = 256 * 1024;
  params.initial_max_stream_data_bidi_remote = 256 * 1024;
  // The connection's limit is 1 MiB and each stream starts with 256 KiB, so four streams that fill
  // their windows use it up until more credit is granted.
  params.initial_max_data = 1 << 20;
  params.max_idle_timeout = kIdleTimeout;
  params.max_udp_payload_size = kMaxUdpPayload;
  params.max_datagram_frame_size = 65535;
  params.active_connection_id_limit = 4;
  // Path changes are made beneath ngtcp2, so the peer is told not to migrate at the QUIC level.
  params.disable_active_migration = 1;

  auto cb = make_callbacks(c.server);
  int rv;
  if (c.server) {
    params.original_dcid = *odcid;
    // QUIC lets only a server send a reset token in its transport parameters. It belongs to
    // `scid`, the first ID the client will address.
    params.stateless_reset_token_present = 1;
    reset_token(scid.data, scid.datalen, params.stateless_reset_token);
    rv = ngtcp2_conn_server_new(&c.qc, &dcid, &scid, &c.vpath, version, &cb, &settings, &params, nullptr, &c);
  } else {
    rv = ngtcp2_conn_client_new(&c.qc, &dcid, &scid, &c.vpath, version, &cb, &settings, &params, nullptr, &c);
  }
  if (rv != 0) return Error(std::string("QUIC: ") + ngtcp2_strerror(rv));
  // Keep-alives every 10 seconds against an idle limit of 30 leave room for a lost one or two
  // before a quiet connection expires.
  ngtcp2_conn_set_keep_alive_timeout(c.qc, kKeepAlive);
  return {};
}

Status Engine::setup_tls(Conn& c, const std::vector<std::string>& alpns) {
  auto s = identity->new_session(c.server, alpns);
  if (!s) return s.error();
  c.tls = *s;
  gnutls_session_set_ptr(c.tls, &c.conn_ref);
  gnutls_session_set_verify_function(c.tls, verify_cb);
  gnutls_handshake_set_secret_function(c.tls, secret_cb);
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
  // Nothing refers to the connection yet, so returning destroys it and its destructor frees
  // whatever was made.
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
  // The handle is queued before the first packet is read, so the accepting side receives a
  // connection still in handshake. If the push fails, finalize cleans up now, and the handle's
  // destructor later finds the connection closed and does nothing.
  auto ref = std::make_shared<ConnRef>(c);
  if (!incoming.push(ref)) {
    ++refused;
    finalize(*c);
    return;
  }
  feed(*c, pkt, from);
}

bool Engine::feed(Conn& c, std::span<const std::uint8_t> pkt, const PacketPath& from, const OpenedPacket* opened) {
  P2P_NET_THREAD_ONLY(*this);
  if (c.state == Conn::State::Closing) {
    // Answer late packets with our close, a few times.
    if (!c.close_pkt.empty() && c.close_resends < 8) {
      ++c.close_resends;
      send_packet(c, c.close_pkt.data(), c.close_pkt.size());
    }
    return true;
  }
  if (c.state == Conn::State::Closed || !c.qc) return false;
  if (c.state == Conn::State::Handshaking) c.last_in = std::chrono::steady_clock::now();
  // The way a packet came in never moves the connection's path by itself
  // (a replayed packet from elsewhere would): paths change only on purpose.
  ngtcp2_pkt_info pi{};
  g_decrypted = false;
  g_opened = opened;
  g_opened_taken = false;
  int rv = ngtcp2_conn_read_pkt(c.qc, &c.vpath, &pi, pkt.data(), pkt.size(), now_ts());
  g_opened = nullptr;
  if (g_opened_taken) opened_off_thread.fetch_add(1, std::memory_order_relaxed);
  // Counted for the probe replies: the peer learns that its packets get
  // through on this path (only packets that decrypted: anyone can send
  // noise with a connection ID).
  if (g_decrypted && from.kind == PathKind::Direct) c.paths.count_rx(from.addr);
  if (rv != 0) {
    handle_error(c, rv);
    return rv != NGTCP2_ERR_DROP_CONN;
  }
  after_read(c);
  return true;
}

void Engine::after_read(Conn& c) {
  if (c.hs_completed && c.state == Conn::State::Handshaking) {
    c.set_state(Conn::State::Established);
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
    remember_peer(c);
    c.handshake.send(std::nullopt);
  }
  if (kick_joins_turn()) {
    flush_at_turn_end(c);
  } else {
    flush(c);
  }
}

void Engine::handle_error(Conn& c, int rv) {
  if (rv == NGTCP2_ERR_DRAINING && c.reset_by_peer) {
    CloseInfo info;
    info.origin = CloseInfo::Origin::Peer;
    info.text = "reset by peer: it no longer knows the connection (restarted?)";
    info.reset = true;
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

// `reason` travels to the peer, while `text` is for local waiters. A second call, or one after a
// failure, does nothing, so the first cause stands.
void Engine::close_app(Conn& c, std::uint64_t code, std::string_view reason, CloseInfo::Origin origin,
                       std::string text) {
  P2P_NET_THREAD_ONLY(*this);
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
      // Sent now, because in the middle of a turn the packet would otherwise wait in the batch.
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
  P2P_NET_THREAD_ONLY(*this);
  end_pending(c);
  if (c.state == Conn::State::Closing || c.state == Conn::State::Closed) return;
  bool had_close = !c.close_pkt.empty();
  c.set_state(had_close ? Conn::State::Closing : Conn::State::Closed);
  c.handshake.send(info.text);
  c.closed.send(info);
  c.ended.store(true, std::memory_order_release);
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
    c.check_read(*s);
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
  P2P_NET_THREAD_ONLY(*this);
  if (c.state != Conn::State::Closed && c.state != Conn::State::Closing) {
    CloseInfo info;
    info.origin = CloseInfo::Origin::EndpointClosed;
    info.text = "endpoint closed";
    terminate(c, info);
  }
  if (c.qc) remember_peer(c);  // the first time only
  if (c.state != Conn::State::Closed) c.set_state(Conn::State::Closed);
  // The timer belongs to this engine's io_context: gone with the connection
  // state, so that a handle kept past the endpoint touches nothing of it.
  c.timer.reset();
  for (auto& k : c.cids) unregister_cid(c, k);
  c.cids.clear();
  if (last_conn_ == &c) forget_last_cid();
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

// The token is derived from the ID, so it need not be stored to be produced again. Returning 0
// tells ngtcp2 the ID is in use.
int Engine::on_new_cid(Conn& c, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len) {
  P2P_NET_THREAD_ONLY(*this);
  cid->datalen = len;
  randombytes_buf(cid->data, len);
  reset_token(cid->data, cid->datalen, token);
  register_cid(c, cid->data, cid->datalen);
  return 0;
}

void Engine::on_remove_cid(Conn& c, const ngtcp2_cid* cid) {
  P2P_NET_THREAD_ONLY(*this);
  auto k = cid_key(cid->data, cid->datalen);
  unregister_cid(c, k);
  forget_last_cid();
  std::erase(c.cids, k);
}

void Engine::connect(std::shared_ptr<Conn> c, DialTarget target, std::string alpn) {
  P2P_NET_THREAD_ONLY(*this);
  if (closed) {
    CloseInfo info;
    info.text = "endpoint closed";
    return terminate(*c, info);
  }
  // Without a relay to go through (none, or not reached): a peer that LAN
  // discovery knows is dialled on the LAN, another one looked for there.
  if (target.direct_addrs.empty() && mdns && !(relay && relay->online())) {
    target.direct_addrs = mdns->lookup(target.key);
    if (target.direct_addrs.empty()) {
      ++lan_dials_[target.key];
      return connect_by_lan(std::move(c), std::move(target), std::move(alpn),
                            std::chrono::steady_clock::now() + std::chrono::seconds(3));
    }
  }
  start_handshake(std::move(c), std::move(target), std::move(alpn));
}

void Engine::start_handshake(std::shared_ptr<Conn> c, DialTarget target, std::string alpn) {
  auto fail = [&](std::string text) {
    CloseInfo info;
    info.text = std::move(text);
    terminate(*c, info);
  };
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
  auto done = [&] {
    auto it = lan_dials_.find(target.key);
    if (it != lan_dials_.end() && --it->second <= 0) lan_dials_.erase(it);
  };
  if (c->state != Conn::State::Handshaking) return done();  // closed by its owner meanwhile
  if (closed || !mdns) {
    done();
    CloseInfo info;
    info.text = "endpoint closed";
    return terminate(*c, info);
  }
  target.direct_addrs = mdns->lookup(target.key);
  const bool late = std::chrono::steady_clock::now() >= deadline;
  // Found on the LAN; or a relay came online meanwhile, or is the only
  // way left once the time is up.
  if (!target.direct_addrs.empty() || (relay && (relay->online() || late))) {
    done();
    return start_handshake(std::move(c), std::move(target), std::move(alpn));
  }
  if (late) {
    done();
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

bool Engine::wants_on_lan(const PublicKey& k) const {
  if (lan_dials_.count(k)) return true;
  for (const auto& [_, c] : conns_) {
    if (c->state != Conn::State::Handshaking && c->state != Conn::State::Established) continue;
    if (c->remote_key == k || c->expected_key == k) return true;
  }
  return false;
}

}  // namespace velmora::p2p::detail
