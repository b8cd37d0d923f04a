// UDP input and output of the endpoint: batched reads (with coalesced
// receive) and sends (with segmentation), packet routing by connection ID,
// stateless resets.
#include "p2p/engine.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <netinet/udp.h>
#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "p2p/mdns.h"
#include "p2p/relay_client.h"
#include "rt/log.h"

namespace velmora::p2p::detail {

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

void Engine::read_ready(Socket& s) {
  P2P_NET_THREAD_ONLY(*this);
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
  turn_to(Turn::Input);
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
      end_input();
      turn_to(Turn::Idle);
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
      turn_to(Turn::Idle);
      return;
    }
  }
  turn_to(Turn::Idle);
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
  turn_to(Turn::Input);
  on_packet(pkt, p);
  end_input();
  turn_to(Turn::Idle);
}

void Engine::on_packet(std::span<const std::uint8_t> pkt, const PacketPath& from) {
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
      if (!feed(*c, pkt, from)) ++dropped;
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

std::uint8_t* Engine::packet_buf(const Conn& c) {
  // Only this thread writes the path, so it reads it without the lock.
  if (c.path.kind != PathKind::Direct) return scratch_.data();
  if (tx_n_ == kBatch) tx_flush();
  return tx_[tx_n_].buf.data();
}

void Engine::send_packet(Conn& c, const std::uint8_t* data, std::size_t len) {
  P2P_NET_THREAD_ONLY(*this);
  if (turn_hook) notify(TurnEvent::PacketWritten, now_ts());
  // Only this thread writes the path, so it reads it without the lock.
  const PacketPath& p = c.path;
  if (p.kind == PathKind::Direct) {
    queue_udp(p.addr, data, len);
    c.paths.sent_direct = true;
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
  // A packet written by packet_buf is in place already.
  if (data != t.buf.data()) std::memcpy(t.buf.data(), data, len);
  t.len = len;
  t.fd = sock->sock->native_handle();
  std::memcpy(&t.addr, to.data(), to.size());
  t.addrlen = static_cast<socklen_t>(to.size());
}

namespace {

bool same_dest(const sockaddr_storage& a, socklen_t alen, const sockaddr_storage& b, socklen_t blen) {
  return alen == blen && std::memcmp(&a, &b, alen) == 0;
}

// Errors by which the kernel or the outgoing device refuses segmented sends.
bool gso_refused(int err) { return err == EIO || err == EINVAL || err == EOPNOTSUPP || err == ENOPROTOOPT; }

}  // namespace

void Engine::tx_flush() {
  P2P_NET_THREAD_ONLY(*this);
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
      if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) {
        for (int m = off; m < n; ++m) udp_tx_dropped += static_cast<std::uint64_t>(count[m]);
        break;
      }
      // This destination is unreachable or filtered: only this message is
      // lost, the others (other addresses) still go.
      ++off;
    }
    i = j;
  }
  if (tx_n_ > 0) notify(TurnEvent::UdpBatch, static_cast<std::size_t>(tx_n_));
  tx_n_ = 0;
}

}  // namespace velmora::p2p::detail
