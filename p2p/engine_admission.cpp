// The endpoint's side of admission (p2p/admission.h): weighing each new
// Initial before any connection state exists, Retry with an address token,
// the count of server-side handshakes in progress, and the peers that count
// as known.
#include <ngtcp2/ngtcp2_crypto.h>
#include <sodium.h>

#include "p2p/engine.h"
#include "rt/log.h"

namespace velmora::p2p::detail {

namespace {

// A Retry token stays good this long: the client keeps sending it in its
// Initials until its handshake time-out (10 s), and then gives up anyway.
constexpr ngtcp2_duration kRetryTokenLife = 15ull * NGTCP2_SECONDS;
// How long a connection on the first ALPN has to stay established before its
// peer counts as known: a key that the application turns away closes within
// this time.
constexpr auto kKnownAfter = std::chrono::seconds(5);
constexpr auto kKnownTick = std::chrono::seconds(1);

ngtcp2_tstamp ts_now() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace

void Engine::start_admission() {
  admission_ = Admission(cfg.admission);
  randombytes_buf(retry_secret_.data(), retry_secret_.size());
  admission_timer_.emplace(io);
  asio::post(io, [this] { arm_admission(); });
}

void Engine::arm_admission() { repeat(admission_timer_, kKnownTick, &Engine::remember_peers); }

void Engine::remember_peers() {
  const auto now = std::chrono::steady_clock::now();
  for (const auto& [_, c] : conns_) {
    if (c->state != Conn::State::Established || now - c->established_at < kKnownAfter) continue;
    // Pairing and other side protocols do not vouch for a peer: their
    // connections are open to keys the application does not know yet.
    if (cfg.alpns.empty() || c->alpn != cfg.alpns.front()) continue;
    admission_.remember(c->remote_key, now);
    PacketPath p;
    {
      std::lock_guard lk(c->path_mu);
      p = c->path;
    }
    if (p.kind == PathKind::Direct) admission_.remember(p.addr.address(), now);
  }
}

void Engine::begin_pending(Conn& c, const PacketPath& from, bool validated) {
  c.pending_hs = true;
  c.admitted_validated = validated;
  c.admitted_from = from;
  c.origin.kind = from.kind;
  if (from.kind == PathKind::Direct) c.origin.addr = from.addr;
  ++pending_hs_;
  if (from.kind == PathKind::Relay) {
    admission_.started(from.relay_peer);
  } else {
    admission_.started(from.addr.address(), c.admitted_validated);
  }
}

void Engine::end_pending(Conn& c) {
  if (!c.pending_hs) return;
  c.pending_hs = false;
  --pending_hs_;
  if (c.admitted_from.kind == PathKind::Relay) {
    admission_.ended(c.admitted_from.relay_peer);
  } else {
    admission_.ended(c.admitted_from.addr.address(), c.admitted_validated);
  }
}

void Engine::drop_superseded(const PublicKey& key, std::chrono::steady_clock::time_point now) {
  // Just after waking, what was answered from the queue has been answered
  // at once: quiet a moment means given up.
  const bool just_woke = woke_at_ && now - *woke_at_ < kJustWoke;
  const auto quiet_for = just_woke ? kSupersededAfterWake : kSupersededAfter;
  std::vector<std::shared_ptr<Conn>> old;
  for (const auto& [_, c] : conns_) {
    if (!c->server || !c->pending_hs || c->state != Conn::State::Handshaking) continue;
    if (c->admitted_from.kind != PathKind::Relay || c->admitted_from.relay_peer != key) continue;
    if (now - c->last_in >= quiet_for) old.push_back(c);
  }
  for (auto& c : old) {
    VLOG_DEBUG("velmora_net", "соединение {}: новое рукопожатие того же собеседника, прежнее брошено", c->serial);
    CloseInfo info;
    info.text = "superseded by a newer handshake of the same peer";
    terminate(*c, info);
    finalize(*c);
  }
}

bool Engine::admit_initial(const PacketPath& from, const ngtcp2_pkt_hd& hd, ngtcp2_cid& odcid, bool& retried) {
  const auto now = std::chrono::steady_clock::now();
  odcid = hd.dcid;
  retried = false;
  if (from.kind == PathKind::Relay) {
    drop_superseded(from.relay_peer, now);
    // Tokens bind a UDP address; through the relay the sender's key is
    // what is known, and the relay has proven it.
    if (admission_.relayed(from.relay_peer, pending_hs_, now) == Verdict::Accept) return true;
    ++hs_refused;
    return false;
  }
  if (from.kind != PathKind::Direct) {
    ++hs_refused;
    return false;
  }
  bool validated = false;
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    ngtcp2_cid orig{};
    if (ngtcp2_crypto_verify_retry_token(&orig, hd.token.base, hd.token.len, retry_secret_.data(),
                                         retry_secret_.size(), hd.version,
                                         reinterpret_cast<const ngtcp2_sockaddr*>(from.addr.data()),
                                         static_cast<ngtcp2_socklen>(from.addr.size()), &hd.dcid, kRetryTokenLife,
                                         ts_now()) != 0) {
      // Forged, expired, or for another address: a client that got a
      // Retry does not take a second one, so this attempt cannot succeed.
      ++hs_refused;
      return false;
    }
    validated = true;
    odcid = orig;
  }
  switch (admission_.direct(from.addr.address(), validated, pending_hs_, now)) {
    case Verdict::Accept:
      retried = validated;
      return true;
    case Verdict::Retry:
      send_retry(from, hd);
      return false;
    case Verdict::RefuseFull:
    case Verdict::RefuseRate:
      break;
  }
  ++hs_refused;
  return false;
}

void Engine::send_retry(const PacketPath& from, const ngtcp2_pkt_hd& hd) {
  ngtcp2_cid scid{};
  scid.datalen = kCidLen;
  randombytes_buf(scid.data, kCidLen);
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token{};
  auto tlen = ngtcp2_crypto_generate_retry_token(
      token.data(), retry_secret_.data(), retry_secret_.size(), hd.version,
      reinterpret_cast<const ngtcp2_sockaddr*>(from.addr.data()), static_cast<ngtcp2_socklen>(from.addr.size()), &scid,
      &hd.dcid, ts_now());
  if (tlen < 0) {
    ++hs_refused;
    return;
  }
  std::array<std::uint8_t, kMaxUdpPayload> pkt{};
  auto n = ngtcp2_crypto_write_retry(pkt.data(), pkt.size(), hd.version, &hd.scid, &scid, &hd.dcid, token.data(),
                                     static_cast<std::size_t>(tlen));
  if (n <= 0) {
    ++hs_refused;
    return;
  }
  ++hs_retried;
  queue_udp(from.addr, pkt.data(), static_cast<std::size_t>(n));
  if (!send_at_turn_end()) tx_flush();
}

}  // namespace velmora::p2p::detail
