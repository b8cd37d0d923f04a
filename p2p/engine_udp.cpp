// Packets in and out of the endpoint: batches read from the UDP bind (and
// relayed packets) routed by connection ID, stateless resets, and packets
// queued into the bind's outgoing batch.
#include "p2p/engine.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "p2p/relay_client.h"
#include "rt/log.h"

namespace velmora::p2p::detail {

void Engine::arm_read(std::size_t i) {
  if (closed) return;
  bind_.wait_read(i, [this, i](std::error_code ec) {
    if (ec || closed) return;
    // Wait again before draining: the reactor reports only new arrivals
    // (edges), so a packet that lands after the last read must find a wait
    // already queued, or it would sit there until the next one comes.
    arm_read(i);
    read_ready(i);
  });
}

void Engine::read_ready(std::size_t i) {
  P2P_NET_THREAD_ONLY(*this);
  constexpr int kN = UdpBind::kReadBatch;
  // A coalesced read holds up to 64 KiB; a plain one a single packet.
  const std::size_t buf_size = bind_.read_buffer_size(i);
  if (rx_bufs_.size() < kN * buf_size) rx_bufs_.resize(kN * buf_size);
  constexpr int kInputStep = 128;
  int since_end = 0;
  // Packets read here in one turn that show the socket busy: from then on
  // its reader thread reads it (and opens the packets) while this thread
  // handles them.
  constexpr std::size_t kEngageAfter = 64;
  // A reader thread hands over what it read as it comes, often a few
  // packets at a time: its batches are taken together, in input steps of
  // kInputStep packets, up to this many packets per turn.
  constexpr std::size_t kTurnPackets = 2048;
  std::size_t taken = 0, direct = 0;
  turn_to(Turn::Input);
  for (int round = 0; round < 16 || (bind_.reader_engaged(i) && taken < kTurnPackets); ++round) {
    // The reader gave the socket back: wait on it here again before reading.
    if (bind_.take_hand_back(i)) arm_read(i);
    for (int k = 0; k < kN; ++k) {
      rx_msgs_[k].buf = {rx_bufs_.data() + k * buf_size, buf_size};
      rx_msgs_[k].opened = nullptr;
    }
    const bool engaged = bind_.reader_engaged(i);
    const int n = bind_.read(i, rx_msgs_);
    if (n <= 0) {
      end_input();
      turn_to(Turn::Idle);
      return;  // drained (or an error the next wait reports again)
    }
    PacketPath p;
    p.kind = PathKind::Direct;
    std::size_t round_packets = 0;
    for (int k = 0; k < n; ++k) {
      const UdpBind::Received& r = rx_msgs_[k];
      p.addr = r.from;
      const std::uint8_t* base = r.buf.data();
      std::size_t seg_no = 0;
      for (std::size_t off = 0; off < r.len; off += r.seg, ++seg_no) {
        const OpenedPacket* opened =
            r.opened && seg_no < static_cast<std::size_t>(UdpBind::kMaxSegments) ? &r.opened[seg_no] : nullptr;
        // The reader wrote the next packet's payload on another processor:
        // fetched while this one is handled.
        if (opened && seg_no + 1 < static_cast<std::size_t>(UdpBind::kMaxSegments) && off + r.seg < r.len) {
          const OpenedPacket& next = r.opened[seg_no + 1];
          if (next.plain) {
            for (std::size_t l = 0; l < next.ctlen; l += 64) __builtin_prefetch(next.plain + l);
          }
          __builtin_prefetch(base + off + r.seg);
        }
        on_packet({base + off, std::min(r.seg, r.len - off)}, p, opened);
        ++round_packets;
        // Acknowledge and hand over in steps: a whole batch of coalesced
        // reads holds thousands of packets, and holding the acknowledgement
        // back that long would look like a long round trip to the sender.
        if (++since_end >= kInputStep) {
          since_end = 0;
          end_input();
        }
      }
    }
    taken += round_packets;
    if (engaged) continue;  // read on until none is left
    direct += round_packets;
    end_input();
    since_end = 0;
    if (direct >= kEngageAfter && bind_.threaded()) {
      bind_.engage_reader(i);
      arm_read(i);  // its signal
      continue;
    }
    if (n < kN) {
      turn_to(Turn::Idle);
      return;
    }
  }
  end_input();
  turn_to(Turn::Idle);
  // Still more waiting: go on after whatever else is queued.
  asio::post(io, [this, i] {
    if (!closed) read_ready(i);
  });
}

void Engine::on_relay_packet(const PublicKey& from, std::span<const std::uint8_t> pkt) {
  if (closed) return;
  PacketPath p;
  p.kind = PathKind::Relay;
  p.relay_peer = from;
  turn_to(Turn::Input);
  on_packet(pkt, p);
  end_input();
  turn_to(Turn::Idle);
}

void Engine::on_packet(std::span<const std::uint8_t> pkt, const PacketPath& from, const OpenedPacket* opened) {
  P2P_NET_THREAD_ONLY(*this);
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
    if (Conn* found = find_by_cid({reinterpret_cast<const char*>(vc.dcid), vc.dcidlen})) {
      auto c = found->shared_from_this();  // keep alive through the call
      if (!feed(*c, pkt, from, opened)) ++dropped;
      return;
    }
  }
  // Nothing the relay brings fits a connection of ours: it still shows that
  // its sender is there (the relay proved the key), an Initial too (which
  // may be the answer to an attempt of ours that has ended meanwhile).
  if (from.kind == PathKind::Relay) note_stray(from);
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
  if (from.kind == PathKind::Direct) note_stray(from);
  if (rv == 0 && !(pkt[0] & 0x80)) {
    on_unknown_short(pkt, from);
    return;
  }
  ++dropped;
}

Conn* Engine::find_by_cid(std::string_view cid) {
  if (last_conn_ && cid == last_cid_) return last_conn_;
  auto it = by_cid_.find(cid);
  if (it == by_cid_.end()) return nullptr;
  last_cid_.assign(cid);
  last_conn_ = it->second.get();
  return last_conn_;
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
    if (!send_at_turn_end()) tx_flush();
  } else if (from.kind == PathKind::Relay && relay) {
    relay->send(from.relay_peer, {out.data(), static_cast<std::size_t>(n)});
  }
}

void Engine::open_message(UdpBind::Received& msg, OpenedPacket* opened, std::uint8_t* plain) {
  // Runs on a reader thread: touches only the index and the keys it names.
  std::uint8_t* base = msg.buf.data();
  std::shared_ptr<OpenKeys> keys;
  const std::uint8_t* keys_cid = nullptr;  // the ID `keys` was looked up by
  std::size_t k = 0;
  for (std::size_t off = 0; off < msg.len && k < static_cast<std::size_t>(UdpBind::kMaxSegments);
       off += msg.seg, ++k) {
    std::uint8_t* p = base + off;
    const std::size_t len = std::min(msg.seg, msg.len - off);
    if (len < 1 + kCidLen || (p[0] & 0x80)) continue;
    // The packets of one coalesced message mostly carry one ID.
    if (!keys_cid || std::memcmp(keys_cid, p + 1, kCidLen) != 0) {
      keys_cid = p + 1;
      std::lock_guard lk(open_mu_);
      auto it = open_index_.find(std::string_view(reinterpret_cast<const char*>(p + 1), kCidLen));
      keys = it == open_index_.end() ? nullptr : it->second;
    }
    if (keys) open_short(p, len, kCidLen, *keys, plain + off, opened[k]);
  }
}

bool Engine::may_defer_seal(const Conn& c, const std::uint8_t* buf) const {
  return bind_.threaded() && c.path.kind == PathKind::Direct && !c.guard.via_relay() && c.seal_keys.tx_hp &&
         buf != scratch_.data();
}

std::uint8_t* Engine::packet_buf(const Conn& c) {
  // Only this thread writes the path, so it reads it without the lock.
  if (c.path.kind != PathKind::Direct) return scratch_.data();
  if (bind_.full()) tx_flush();
  return bind_.next_slot();
}

void Engine::send_packet(Conn& c, const std::uint8_t* data, std::size_t len) {
  P2P_NET_THREAD_ONLY(*this);
  if (turn_hook) notify(TurnEvent::PacketWritten, now_ts());
  // Only this thread writes the path, so it reads it without the lock.
  const PacketPath& p = c.path;
  if (p.kind == PathKind::Direct) {
    queue_udp(p.addr, data, len);
    c.paths.sent_direct = true;
    if (c.guard.via_relay() && relay) relay->send(c.remote_key, {data, len});
    return;
  }
  if (p.kind == PathKind::Relay && relay) relay->send(p.relay_peer, {data, len});
}

void Engine::queue_udp(const asio::ip::udp::endpoint& to, const std::uint8_t* data, std::size_t len) {
  if (bind_.full()) {
    if (!bind_.can_send_to(to)) return;
    tx_flush();
  }
  // A packet written by packet_buf is in place already.
  bind_.queue(to, data, len);
}

void Engine::tx_flush() {
  P2P_NET_THREAD_ONLY(*this);
  const UdpBind::Sent sent = bind_.flush();
  if (sent.refused > 0) udp_tx_dropped += sent.refused;
  if (sent.queued > 0) notify(TurnEvent::UdpBatch, sent.queued);
}

}  // namespace velmora::p2p::detail
