// ngtcp2 and GnuTLS callbacks of a connection: new connection IDs, streams,
// datagrams, resets, the peer key check; and the text of a peer's close.
#include "p2p/engine.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <netinet/udp.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "p2p/mdns.h"
#include "p2p/relay_client.h"
#include "rt/log.h"

namespace velmora::p2p::detail {

// The callbacks that reach into a connection (a friend of Conn).
// Packets that decrypted since the network thread last cleared it (see
// Engine::feed: only a packet that decrypts counts as one of the peer's).
thread_local bool g_decrypted = false;

struct ConnCallbacks {
  static int decrypt_cb(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
                        const std::uint8_t* ciphertext, std::size_t ciphertextlen, const std::uint8_t* nonce,
                        std::size_t noncelen, const std::uint8_t* aad, std::size_t aadlen) {
    int rv = ngtcp2_crypto_decrypt_cb(dest, aead, aead_ctx, ciphertext, ciphertextlen, nonce, noncelen, aad, aadlen);
    if (rv == 0) g_decrypted = true;
    return rv;
  }

  static void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { randombytes_buf(dest, len); }

  static Conn& conn_of(void* user_data) { return *static_cast<Conn*>(user_data); }

  static int handshake_completed_cb(ngtcp2_conn*, void* ud) {
    conn_of(ud).hs_completed = true;
    return 0;
  }

  static int new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* ud) {
    auto& c = conn_of(ud);
    auto e = c.engine.lock();
    if (!e) return NGTCP2_ERR_CALLBACK_FAILURE;
    return e->on_new_cid(c, cid, token, len);
  }

  static int remove_cid_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    auto& c = conn_of(ud);
    if (auto e = c.engine.lock()) e->on_remove_cid(c, cid);
    return 0;
  }

  static int recv_stateless_reset_cb(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
    conn_of(ud).reset_by_peer = true;
    return 0;
  }

  static int recv_datagram_cb(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* ud) {
    auto& c = conn_of(ud);
    if (c.state != Conn::State::Established && c.state != Conn::State::Handshaking) return 0;
    if (auto e = c.engine.lock()) e->on_datagram(c, data, len);
    return 0;
  }

  // The peer reset or closed the stream that anchors the probe time-out:
  // a peer that wants no such stream gets no other.
  static void anchor_ended(Conn& c) {
    VLOG_DEBUG("velmora_net", "соединение {}: поток-якорь закрыт собеседником", c.serial);
    c.anchor_stream = -1;
    c.anchor_refused = true;
  }

  // A stream the peer opened is handed to accept_bi with its first data,
  // reset or stop, not when it opens: a stream of which only credit updates
  // come (the peer's anchor, see Conn::anchor_stream) is none of the
  // application's.
  static std::shared_ptr<StreamState> arriving(ngtcp2_conn* qc, Conn& c, std::int64_t id) {
    const bool fresh = !c.streams.contains(id);
    auto s = c.stream(id);
    if (fresh && ngtcp2_is_bidi_stream(id) && !ngtcp2_conn_is_local_stream(qc, id) && !c.streams_in.push(s)) {
      // Nobody takes more streams: refuse it.
      ngtcp2_conn_shutdown_stream(qc, id, 0);
    }
    return s;
  }

  static int recv_stream_data_cb(ngtcp2_conn* qc, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                          std::size_t len, void* ud, void*) {
    auto& c = conn_of(ud);
    auto s = arriving(qc, c, id);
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
    c.check_read(*s);
    return 0;
  }

  static int stream_reset_cb(ngtcp2_conn* qc, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud, void*) {
    auto& c = conn_of(ud);
    if (id == c.anchor_stream) {
      anchor_ended(c);
      return 0;
    }
    auto s = arriving(qc, c, id);
    if (!s->recv_fin) s->recv_error = "stream reset by peer (code " + std::to_string(code) + ")";
    c.check_read(*s);
    return 0;
  }

  static int stream_stop_sending_cb(ngtcp2_conn* qc, std::int64_t id, std::uint64_t code, void* ud, void*) {
    auto& c = conn_of(ud);
    auto s = arriving(qc, c, id);
    s->write_dead = true;
    Status st = Error("stream stopped by peer (code " + std::to_string(code) + ")");
    for (auto& w : s->write_waiters) w(st);
    s->write_waiters.clear();
    if (s->finish_waiter) std::exchange(s->finish_waiter, nullptr)(st);
    return 0;
  }

  static int stream_close_cb(ngtcp2_conn* qc, std::uint32_t, std::int64_t id, std::uint64_t code, void* ud, void*) {
    auto& c = conn_of(ud);
    // The peer may open another stream in place of this one.
    if (ngtcp2_is_bidi_stream(id) && !ngtcp2_conn_is_local_stream(qc, id)) ngtcp2_conn_extend_max_streams_bidi(qc, 1);
    if (id == c.anchor_stream) {
      anchor_ended(c);
      return 0;
    }
    auto it = c.streams.find(id);
    if (it == c.streams.end()) return 0;
    auto s = it->second;
    if (!s->recv_fin && !s->recv_error) s->recv_error = "stream closed (code " + std::to_string(code) + ")";
    c.check_read(*s);
    Status st = Error("stream closed");
    for (auto& w : s->write_waiters) w(st);
    s->write_waiters.clear();
    if (s->finish_waiter) std::exchange(s->finish_waiter, nullptr)(s->fin_sent ? Status{} : st);
    c.streams.erase(it);
    return 0;
  }

  static int extend_stream_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
    auto& c = conn_of(ud);
    auto it = c.streams.find(id);
    if (it != c.streams.end()) it->second->blocked = false;
    return 0;
  }

  static ngtcp2_conn* qc_of(ngtcp2_crypto_conn_ref* ref) { return static_cast<Conn*>(ref->user_data)->qc; }

  // The peer's certificate names its key: any key on the server side, the
  // dialled one on the client side.
  static int verify(gnutls_session_t s) {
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
};

ngtcp2_conn* get_conn_cb(ngtcp2_crypto_conn_ref* ref) { return ConnCallbacks::qc_of(ref); }

int verify_cb(gnutls_session_t s) { return ConnCallbacks::verify(s); }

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
  cb.decrypt = ConnCallbacks::decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = ConnCallbacks::rand_cb;
  cb.get_new_connection_id = ConnCallbacks::new_cid_cb;
  cb.remove_connection_id = ConnCallbacks::remove_cid_cb;
  cb.handshake_completed = ConnCallbacks::handshake_completed_cb;
  cb.recv_datagram = ConnCallbacks::recv_datagram_cb;
  cb.recv_stateless_reset = ConnCallbacks::recv_stateless_reset_cb;
  cb.recv_stream_data = ConnCallbacks::recv_stream_data_cb;
  cb.stream_reset = ConnCallbacks::stream_reset_cb;
  cb.stream_stop_sending = ConnCallbacks::stream_stop_sending_cb;
  cb.stream_close = ConnCallbacks::stream_close_cb;
  cb.extend_max_stream_data = ConnCallbacks::extend_stream_cb;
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

}  // namespace velmora::p2p::detail
