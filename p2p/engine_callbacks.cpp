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
thread_local SealTarget* g_seal_target = nullptr;
thread_local const OpenedPacket* g_opened = nullptr;
thread_local bool g_opened_taken = false;

struct ConnCallbacks {
  static int decrypt_cb(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
                        const std::uint8_t* ciphertext, std::size_t ciphertextlen, const std::uint8_t* nonce,
                        std::size_t noncelen, const std::uint8_t* aad, std::size_t aadlen) {
    // Opened by the reader thread with the very nonce ngtcp2 arrived at (the
    // same key generation and packet number): its payload is this one.
    if (const OpenedPacket* o = g_opened; o && o->plain && ciphertext == o->ct && ciphertextlen == o->ctlen &&
                                          noncelen == kAeadNonce &&
                                          std::memcmp(nonce, o->nonce.data(), kAeadNonce) == 0) {
      std::memmove(dest, o->plain, ciphertextlen - kAeadTag);
      g_decrypted = true;
      g_opened_taken = true;
      return 0;
    }
    int rv = ngtcp2_crypto_decrypt_cb(dest, aead, aead_ctx, ciphertext, ciphertextlen, nonce, noncelen, aad, aadlen);
    if (rv == 0) g_decrypted = true;
    return rv;
  }

  static int encrypt_cb(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
                        const std::uint8_t* plaintext, std::size_t plaintextlen, const std::uint8_t* nonce,
                        std::size_t noncelen, const std::uint8_t* aad, std::size_t aadlen) {
    // A short-header packet written in place into the datagram flush is
    // filling: noted for the sender thread, left as it is.
    if (SealTarget* t = g_seal_target; t && !t->seal->key && aadlen >= 2 && !(aad[0] & 0x80) && dest == plaintext &&
                                       aad + aadlen == plaintext && noncelen == kAeadNonce && aad >= t->base &&
                                       plaintext + plaintextlen + kAeadTag <= t->base + t->cap) {
      if (const auto* key = t->conn->tx_key_for(aead_ctx->native_handle)) {
        PendingSeal& s = *t->seal;
        s.key = key->get();
        s.hp = t->conn->seal_keys.tx_hp.get();
        t->bind->keep_keys(*key, t->conn->seal_keys.tx_hp);
        s.off = static_cast<std::uint16_t>(aad - t->base);
        s.hdlen = static_cast<std::uint16_t>(aadlen);
        s.len = static_cast<std::uint16_t>(plaintextlen);
        std::memcpy(s.nonce.data(), nonce, kAeadNonce);
        const std::size_t pnlen = (aad[0] & 0x03u) + 1;
        t->expect_sample = aad + aadlen - pnlen + 4;
        return 0;
      }
    }
    return ngtcp2_crypto_encrypt_cb(dest, aead, aead_ctx, plaintext, plaintextlen, nonce, noncelen, aad, aadlen);
  }

  static int hp_mask_cb(std::uint8_t* dest, const ngtcp2_crypto_cipher* hp, const ngtcp2_crypto_cipher_ctx* hp_ctx,
                        const std::uint8_t* sample) {
    // Left to the sender thread (the packet encrypt_cb noted), or already
    // removed by the reader thread: no mask here.
    if (SealTarget* t = g_seal_target; t && t->expect_sample && t->expect_sample == sample) {
      t->expect_sample = nullptr;
      std::memset(dest, 0, 5);
      return 0;
    }
    if (const OpenedPacket* o = g_opened; o && o->sample && o->sample == sample) {
      std::memset(dest, 0, 5);
      return 0;
    }
    return ngtcp2_crypto_hp_mask_cb(dest, hp, hp_ctx, sample);
  }

  // Keys of a key update: installed as ngtcp2 would, and kept for the
  // threads (the k-th update's keys are of key phase k % 2).
  static int update_key_cb(ngtcp2_conn* qc, std::uint8_t* rx_secret, std::uint8_t* tx_secret,
                           ngtcp2_crypto_aead_ctx* rx_aead_ctx, std::uint8_t* rx_iv,
                           ngtcp2_crypto_aead_ctx* tx_aead_ctx, std::uint8_t* tx_iv, const std::uint8_t* current_rx_secret,
                           const std::uint8_t* current_tx_secret, std::size_t secretlen, void* ud) {
    std::uint8_t rx_key[64], tx_key[64];
    if (ngtcp2_crypto_update_key(qc, rx_secret, tx_secret, rx_aead_ctx, rx_key, rx_iv, tx_aead_ctx, tx_key, tx_iv,
                                 current_rx_secret, current_tx_secret, secretlen) != 0) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    auto& c = conn_of(ud);
    const ngtcp2_crypto_ctx* cx = ngtcp2_conn_get_crypto_ctx(qc);
    const std::size_t keylen = ngtcp2_crypto_aead_keylen(&cx->aead);
    const std::size_t ivlen = ngtcp2_crypto_packet_protection_ivlen(&cx->aead);
    auto& sk = c.seal_keys;
    if (sk.tx_hp) {
      if (auto k = PacketKey::make(sk.cipher, tx_key, keylen, tx_iv, ivlen)) sk.tx.emplace_back(tx_aead_ctx->native_handle, k);
      c.last_tx_key = nullptr;
      ++sk.rx_updates;
      auto k = PacketKey::make(sk.cipher, rx_key, keylen, rx_iv, ivlen);
      std::lock_guard lk(c.open_keys->mu);
      c.open_keys->phase[sk.rx_updates % 2] = std::move(k);
    }
    sodium_memzero(rx_key, sizeof rx_key);
    sodium_memzero(tx_key, sizeof tx_key);
    return 0;
  }

  static void delete_aead_ctx_cb(ngtcp2_conn* qc, ngtcp2_crypto_aead_ctx* ctx, void* ud) {
    auto& c = conn_of(ud);
    std::erase_if(c.seal_keys.tx, [ctx](const auto& e) { return e.first == ctx->native_handle; });
    c.last_tx_key = nullptr;
    ngtcp2_crypto_delete_crypto_aead_ctx_cb(qc, ctx, ud);
  }

  // The TLS stack's new secrets: derived and installed as the QUIC library
  // does it; the 1-RTT keys are kept for the threads as well.
  static int secret(gnutls_session_t s, gnutls_record_encryption_level_t glevel, const void* rx_secret,
                    const void* tx_secret, std::size_t secretlen) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
    auto& c = *static_cast<Conn*>(ref->user_data);
    ngtcp2_conn* qc = ref->get_conn(ref);
    const ngtcp2_crypto_level level = ngtcp2_crypto_gnutls_from_gnutls_record_encryption_level(glevel);
    const bool app = level == NGTCP2_CRYPTO_LEVEL_APPLICATION;
    std::uint8_t key[64], iv[64], hp[64];
    int rv = 0;
    auto keep = [&](bool rx) {
      if (!app) return;
      const gnutls_cipher_algorithm_t cipher = gnutls_cipher_get(s);
      const ngtcp2_crypto_ctx* cx = ngtcp2_conn_get_crypto_ctx(qc);
      const std::size_t keylen = ngtcp2_crypto_aead_keylen(&cx->aead);
      const std::size_t ivlen = ngtcp2_crypto_packet_protection_ivlen(&cx->aead);
      auto pk = PacketKey::make(cipher, key, keylen, iv, ivlen);
      auto hk = HeaderKey::make(cipher, hp, keylen);
      if (!pk || !hk) return;  // another suite: protected on this thread
      c.seal_keys.cipher = cipher;
      if (rx) {
        std::lock_guard lk(c.open_keys->mu);
        c.open_keys->hp = std::move(hk);
        c.open_keys->phase[0] = std::move(pk);
      } else {
        c.seal_keys.tx_hp = std::move(hk);
        c.seal_keys.tx_first = std::move(pk);
      }
    };
    if (rx_secret) {
      rv = ngtcp2_crypto_derive_and_install_rx_key(qc, app ? key : nullptr, app ? iv : nullptr, app ? hp : nullptr,
                                                   level, static_cast<const std::uint8_t*>(rx_secret), secretlen);
      if (rv != 0) return -1;
      keep(true);
    }
    if (tx_secret) {
      rv = ngtcp2_crypto_derive_and_install_tx_key(qc, app ? key : nullptr, app ? iv : nullptr, app ? hp : nullptr,
                                                   level, static_cast<const std::uint8_t*>(tx_secret), secretlen);
      if (rv != 0) return -1;
      keep(false);
    }
    sodium_memzero(key, sizeof key);
    sodium_memzero(iv, sizeof iv);
    sodium_memzero(hp, sizeof hp);
    return 0;
  }

  static void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { randombytes_buf(dest, len); }

  // The cast is unchecked: the pointer registered with ngtcp2 must be the Conn itself, and the
  // Conn must outlive every call into these callbacks, since they hold no reference to it.
  static Conn& conn_of(void* user_data) { return *static_cast<Conn*>(user_data); }

  static int handshake_completed_cb(ngtcp2_conn*, void* ud) {
    conn_of(ud).hs_completed = true;
    return 0;
  }

  static int new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* ud) {
    auto& c = conn_of(ud);
    auto e = c.engine.lock();
    // Without the engine nobody could take the new ID, so the failure is passed on to ngtcp2. The
    // removal below lets a missing engine pass and returns 0.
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
    // Stream IDs are never negative, so -1 matches no later callback; a close that follows a reset
    // of the same stream takes the ordinary path.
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
    // Set before the waiters run, so that one which looks at the stream again already finds it
    // dead.
    s->write_dead = true;
    Status st = Error("stream stopped by peer (code " + std::to_string(code) + ")");
    for (auto& w : s->write_waiters) w(st);
    s->write_waiters.clear();
    // The slot is emptied before the call, so the waiter runs once, even though stream_close_cb
    // later looks at the same slot.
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
    // Looks up without creating: going through stream_for here would give a StreamState to a
    // stream that has only received credit.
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

int secret_cb(gnutls_session_t s, gnutls_record_encryption_level_t level, const void* rx_secret, const void* tx_secret,
              std::size_t secretlen) {
  return ConnCallbacks::secret(s, level, rx_secret, tx_secret, secretlen);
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
  cb.encrypt = ConnCallbacks::encrypt_cb;
  cb.decrypt = ConnCallbacks::decrypt_cb;
  cb.hp_mask = ConnCallbacks::hp_mask_cb;
  cb.update_key = ConnCallbacks::update_key_cb;
  cb.delete_crypto_aead_ctx = ConnCallbacks::delete_aead_ctx_cb;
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
  // Tested first because application codes have their own number space: an application code of
  // 0x128 must not be read as a TLS alert.
  if (e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    info.app_code = e.error_code;
    info.reason = reason;
    info.text = "closed by peer: code " + std::to_string(e.error_code) + " \"" + reason + "\"";
  } else if (e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE) {
    // An idle time-out is noticed locally, without a close from the peer, so the origin set above
    // is replaced.
    info.origin = CloseInfo::Origin::TimedOut;
    info.text = "timed out";
  } else if (e.error_code >= 0x100 && e.error_code <= 0x1ff) {
    // QUIC carries a TLS alert as 0x100 plus its number: 0x128 gives 0x28, alert 40,
    // handshake_failure.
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
