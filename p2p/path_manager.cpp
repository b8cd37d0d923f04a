// The path manager: candidates, probes and the choice of each connection's
// packet path (see path_manager.h).
#include "p2p/path_manager.h"

#include <sodium.h>

#include <algorithm>
#include <string>
#include <utility>

#include "rt/log.h"

namespace velmora::p2p::paths {

namespace {

std::uint64_t cookie_slot(Clock::time_point now) {
  return static_cast<std::uint64_t>(now.time_since_epoch() / kCookieSlot);
}

std::string addr_text(const asio::ip::udp::endpoint& e) {
  return e.address().to_string() + ":" + std::to_string(e.port());
}

PacketPath direct_to(const asio::ip::udp::endpoint& addr) {
  PacketPath p;
  p.kind = PathKind::Direct;
  p.addr = addr;
  return p;
}

}  // namespace

void ConnPaths::count_rx(const asio::ip::udp::endpoint& from) {
  if (rx_from[0].addr == from) {
    ++rx_from[0].n;
    return;
  }
  for (auto& r : rx_from) {
    if (r.addr == from) {
      ++r.n;
      return;
    }
  }
  // A new source: it takes the place of the oldest one (the first slot is
  // kept for the latest steady one, which is checked first).
  auto& slot = rx_from[1 + rx_from_next % (rx_from.size() - 1)];
  ++rx_from_next;
  if (rx_from[0].n == 0) {
    rx_from[0] = {from, 1};
    return;
  }
  slot = {from, 1};
}

std::uint64_t ConnPaths::rx_count(const asio::ip::udp::endpoint& addr) const {
  std::uint64_t n = 0;
  for (const auto& r : rx_from) {
    if (r.addr == addr) n += r.n;
  }
  return n;
}

Candidate* ConnPaths::find(const asio::ip::udp::endpoint& addr) {
  for (auto& k : cands) {
    if (k.addr == addr) return &k;
  }
  return nullptr;
}

PathManager::PathManager(PathHost& host, PathConfig cfg) : host_(host), cfg_(std::move(cfg)) {
  box_ = SharedKeys(box_keys(cfg_.key));
  randombytes_buf(cookie_secret_.data(), cookie_secret_.size());
}

bool PathManager::direct_allowed(const asio::ip::address& a) const {
  asio::ip::address_v4 v4;
  if (a.is_v4()) {
    v4 = a.to_v4();
  } else if (a.to_v6().is_v4_mapped()) {
    v4 = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  } else {
    return true;
  }
  for (const auto& net : cfg_.no_direct_nets) {
    if ((v4.to_uint() & net.netmask().to_uint()) == net.network().to_uint()) return false;
  }
  return true;
}

PathManager::PeerSeq& PathManager::peer_seq(const PublicKey& peer) {
  auto it = peer_seq_.find(peer);
  if (it == peer_seq_.end()) it = peer_seq_.emplace(peer, PeerSeq{cfg_.seq_seed, {}}).first;
  return it->second;
}

void PathManager::send_msg(const PublicKey& to, const Message& m, const PacketPath& via) {
  const SharedKey* key = box_.with(to);
  if (!key) return;
  Message numbered = m;
  numbered.seq = ++peer_seq(to).tx;
  auto pkt = seal(cfg_.key, *key, numbered);
  if (pkt.empty()) return;
  if (via.kind == PathKind::Direct) {
    host_.send_udp(via.addr, pkt);
  } else if (via.kind == PathKind::Relay) {
    host_.send_relay(to, pkt);
  }
}

std::vector<asio::ip::udp::endpoint> PathManager::own_candidates(Clock::time_point now) {
  std::vector<asio::ip::udp::endpoint> out;
  // A loopback address means nothing to a peer: it would reach itself.
  auto add = [&](const asio::ip::udp::endpoint& e) {
    if (e.port() != 0 && !e.address().is_loopback() && direct_allowed(e.address()) && std::find(out.begin(), out.end(), e) == out.end()) {
      out.push_back(e);
    }
  };
  if (public_addr_) add(*public_addr_);
  for (const auto& [r, when] : reflexive_) {
    if (now - when <= kReflexiveTtl) add(r);
  }
  for (const auto& l : host_.local_addresses()) add(l);
  if (out.size() > kMaxCandidates) out.resize(kMaxCandidates);
  return out;
}

Candidate* PathManager::add_candidate(ConnPaths& st, const asio::ip::udp::endpoint& addr, Clock::time_point now) {
  if (addr.port() == 0 || addr.address().is_unspecified() || addr.address().is_multicast() ||
      !direct_allowed(addr.address())) {
    return nullptr;
  }
  if (Candidate* k = st.find(addr)) {
    k->fresh = now;
    return k;
  }
  auto& cands = st.cands;
  if (cands.size() >= kMaxCandidates) {
    // Make room: drop the first one that never answered.
    auto it = std::find_if(cands.begin(), cands.end(), [](const Candidate& k) { return !k.last_ok; });
    if (it == cands.end()) return nullptr;
    cands.erase(it);
  }
  Candidate k;
  k.addr = addr;
  k.fresh = now;
  cands.push_back(k);
  return &cands.back();
}

bool PathManager::known_candidate(const Links& of_peer, const asio::ip::udp::endpoint& addr) {
  for (const auto& l : of_peer) {
    if (l.st->find(addr)) return true;
  }
  return false;
}

void PathManager::peer_left_relay(const PublicKey& peer, Clock::time_point now) {
  Links of_peer;
  host_.connections_of(peer, of_peer);
  for (const auto& l : of_peer) l.st->peer_gone = now;
}

// ---- cookies and challenges ----

Cookie PathManager::cookie_for(const asio::ip::udp::endpoint& from, const PublicKey& peer,
                               std::uint64_t slot) const {
  std::vector<std::uint8_t> in;
  if (from.address().is_v4()) {
    auto b = from.address().to_v4().to_bytes();
    in.push_back(4);
    in.insert(in.end(), b.begin(), b.end());
  } else {
    auto b = from.address().to_v6().to_bytes();
    in.push_back(6);
    in.insert(in.end(), b.begin(), b.end());
  }
  in.push_back(static_cast<std::uint8_t>(from.port() >> 8));
  in.push_back(static_cast<std::uint8_t>(from.port()));
  in.insert(in.end(), peer.begin(), peer.end());
  for (int i = 7; i >= 0; --i) in.push_back(static_cast<std::uint8_t>(slot >> (8 * i)));
  Cookie out;
  crypto_generichash(out.data(), out.size(), in.data(), in.size(), cookie_secret_.data(), cookie_secret_.size());
  return out;
}

bool PathManager::cookie_valid(const Cookie& c, const asio::ip::udp::endpoint& from, const PublicKey& peer,
                               Clock::time_point now) const {
  const std::uint64_t slot = cookie_slot(now);
  for (std::uint64_t s : {slot, slot - 1}) {
    auto want = cookie_for(from, peer, s);
    if (sodium_memcmp(want.data(), c.data(), want.size()) == 0) return true;
  }
  return false;
}

void PathManager::send_challenge(const PublicKey& peer, std::uint64_t txid, const PacketPath& from,
                                 Clock::time_point now) {
  // At most one a second per source, and a few dozen a second in all: a
  // flood of replayed probes with forged sources draws next to nothing.
  if (challenge_refill_) {
    challenge_tokens_ = std::min(double(kMaxChallengesPerSecond),
                                 challenge_tokens_ + std::chrono::duration<double>(now - *challenge_refill_).count() *
                                                         double(kMaxChallengesPerSecond));
  }
  challenge_refill_ = now;
  auto it = challenged_.find(from.addr);
  if (it != challenged_.end() && now - it->second < kChallengeGap) {
    host_.count_drop();
    return;
  }
  if (it == challenged_.end() && challenged_.size() >= kChallengeTable) {
    std::erase_if(challenged_, [&](const auto& e) { return now - e.second >= kChallengeGap; });
    if (challenged_.size() >= kChallengeTable) {
      host_.count_drop();
      return;
    }
  }
  if (challenge_tokens_ < 1) {
    host_.count_drop();
    return;
  }
  challenge_tokens_ -= 1;
  challenged_[from.addr] = now;
  Message m;
  m.type = MsgType::Challenge;
  m.txid = txid;
  m.cookie = cookie_for(from.addr, peer, cookie_slot(now));
  send_msg(peer, m, from);
}

// ---- the probe round ----

void PathManager::tick(Clock::time_point now) {
  probe_relay(now);
  const bool lost = relay_lost(now);
  forget_stale(now);
  std::optional<std::vector<asio::ip::udp::endpoint>> mine;
  std::vector<std::uint64_t> unreachable;
  Links links;
  host_.connections(links);
  for (const auto& l : links) {
    ConnPaths& st = *l.st;
    PacketPath cur = host_.path_of(l.serial);
    if (!st.started) begin(l, cur, now);
    expire_candidates(st, cur, now);
    check_carrying(l, cur, now);
    // Candidate offers travel through the relay.
    if (host_.relay_online()) {
      if (!mine) mine = own_candidates(now);
      offer(l, *mine, now);
    }
    // A connection that carries nothing probes its validated paths less often.
    if (host_.datagrams_moved(l.serial) != st.dgrams_seen) {
      st.dgrams_seen = host_.datagrams_moved(l.serial);
      st.idle_since = now;
    }
    const bool idle = now - st.idle_since >= 2 * kIdleProbeInterval;
    ask_ack_when_quiet(l, idle, now);
    send_probes(l, idle, now);
    select_path(l, now);
    if (lost && host_.path_of(l.serial).kind == PathKind::Relay) unreachable.push_back(l.serial);
  }
  // Connections that only the relay carried lose their path with it: after
  // a grace for short outages they end (the participant reads "offline",
  // and the dialling side dials again once the relay is back).
  for (auto serial : unreachable) host_.close_unreachable(serial);
}

void PathManager::probe_relay(Clock::time_point now) {
  // Our public address, as the relay sees it.
  const auto every = public_addr_ ? kRelayProbeEvery : kRelayProbeFirst;
  if (!relay_udp_ || !host_.relay_online() || (last_relay_probe_ && now - *last_relay_probe_ < every)) return;
  last_relay_probe_ = now;
  randombytes_buf(relay_probe_id_.data(), relay_probe_id_.size());
  auto req = relay::encode_probe_request(relay_probe_id_);
  host_.send_udp(*relay_udp_, req);
}

bool PathManager::relay_lost(Clock::time_point now) {
  if (!host_.has_relay() || host_.relay_online()) {
    relay_down_since_.reset();
  } else if (!relay_down_since_) {
    relay_down_since_ = now;
  }
  return relay_down_since_ && now - *relay_down_since_ >= kRelayLostGrace;
}

void PathManager::forget_stale(Clock::time_point now) {
  // Counters and challenges are kept only while they matter: per peer we
  // hold a connection with, per source for a second.
  std::erase_if(peer_seq_, [&](const auto& e) { return !host_.holds_peer(e.first); });
  std::erase_if(challenged_, [&](const auto& e) { return now - e.second >= kChallengeGap; });
  std::erase_if(reflexive_, [&](const auto& e) { return now - e.second > kReflexiveTtl; });
}

void PathManager::begin(const PathLink& l, const PacketPath& cur, Clock::time_point now) {
  ConnPaths& st = *l.st;
  st.started = true;
  // A new connection: the peer may have started again, with counters of a
  // new start.
  peer_seq(l.peer).rx = {};
  // The address a connection started on counts as working until its probes
  // say otherwise.
  if (cur.kind == PathKind::Direct) {
    if (Candidate* k = add_candidate(st, cur.addr, now)) k->last_ok = now;
  }
  for (const auto& a : host_.lan_addresses(l.peer)) add_candidate(st, a, now);
}

void PathManager::expire_candidates(ConnPaths& st, const PacketPath& cur, Clock::time_point now) {
  // Candidates expire unless offered again, heard from or answering; one
  // left for not carrying the connection stays until its back-off ends, and
  // the one in use stays while it is.
  std::erase_if(st.cands, [&](const Candidate& k) {
    if (k.backed_off(now)) return false;
    if (cur.kind == PathKind::Direct && k.addr == cur.addr) return false;
    return now - k.fresh > kCandidateTtl;
  });
}

void PathManager::check_carrying(const PathLink& l, const PacketPath& cur, Clock::time_point now) {
  ConnPaths& st = *l.st;
  // The connection's packets on its direct path must be seen to arrive.
  if (st.sent_direct) {
    st.sent_direct = false;
    if (cur.kind == PathKind::Direct && !st.unproven_since) {
      st.unproven_since = now;
      st.unproven_replies = 0;
    }
  }
  if (cur.kind != PathKind::Direct || !st.unproven_since || now - *st.unproven_since < kCarryTimeout ||
      st.unproven_replies < 2) {
    return;
  }
  // Probes get through but the connection's packets do not: a path that
  // carries only probes.
  Candidate* k = st.find(cur.addr);
  if (k && k->validated(now)) leave_path(l, *k, now);
}

void PathManager::offer(const PathLink& l, const std::vector<asio::ip::udp::endpoint>& mine, Clock::time_point now) {
  ConnPaths& st = *l.st;
  if (st.last_offer && now - *st.last_offer < kOfferInterval && mine == st.offered) return;
  st.last_offer = now;
  st.offered = mine;
  Message m;
  m.type = MsgType::Offer;
  m.addrs = mine;
  PacketPath via;
  via.kind = PathKind::Relay;
  send_msg(l.peer, m, via);
}

void PathManager::ask_ack_when_quiet(const PathLink& l, bool idle, Clock::time_point now) {
  ConnPaths& st = *l.st;
  // A validated path went quiet: ask the connection itself for an
  // acknowledgement, once a second for a while. A peer that restarted
  // answers with a stateless reset, and the connection ends at once instead
  // of after the idle time-out.
  for (const auto& k : st.cands) {
    const auto every = idle && k.validated(now) ? kIdleProbeInterval : kProbeInterval;
    if (k.last_ok && now - *k.last_ok >= every + kProbeOverdue && now - *k.last_ok <= kOverdueWindow &&
        now - st.last_overdue_ping >= kProbeInterval) {
      st.last_overdue_ping = now;
      VLOG_DEBUG("velmora_net", "соединение {}: проба пути без ответа, запрос подтверждения", l.serial);
      host_.ask_ack(l.serial);
    }
  }
  // The same when the relay said the peer left it: once it is back, the
  // PING reaches it through the relay.
  if (st.peer_gone && now - *st.peer_gone <= kOverdueWindow && now - st.last_overdue_ping >= kProbeInterval) {
    st.last_overdue_ping = now;
    VLOG_DEBUG("velmora_net", "соединение {}: собеседник ушёл с relay, запрос подтверждения", l.serial);
    host_.ask_ack(l.serial);
  }
}

void PathManager::send_probes(const PathLink& l, bool idle, Clock::time_point now) {
  // Every candidate, each once an interval whether or not the last probe was
  // answered.
  for (auto& k : l.st->cands) {
    if (k.backed_off(now)) continue;
    const auto every = idle && k.validated(now) ? kIdleProbeInterval : kProbeInterval;
    if (now - k.sent < every) continue;
    Message m;
    m.type = MsgType::Probe;
    randombytes_buf(&m.txid, sizeof m.txid);
    m.cookie = std::exchange(k.cookie, std::nullopt);
    k.txid = m.txid;
    k.sent = now;
    send_msg(l.peer, m, direct_to(k.addr));
  }
}

void PathManager::select_path(const PathLink& l, Clock::time_point now) {
  ConnPaths& st = *l.st;
  Candidate* best = nullptr;
  for (auto& k : st.cands) {
    if (!k.validated(now) || k.backed_off(now)) continue;
    if (!best || k.rtt < best->rtt) best = &k;
  }
  PacketPath next;
  std::optional<std::chrono::nanoseconds> rtt;
  if (best) {
    next.kind = PathKind::Direct;
    next.addr = best->addr;
    next.relay_peer = l.peer;
    rtt = best->rtt;
  } else if (host_.has_relay()) {
    next.kind = PathKind::Relay;
    next.relay_peer = l.peer;
  } else {
    return;  // nothing else to go to: keep the path it has
  }
  const PacketPath cur = host_.path_of(l.serial);
  const bool changed = cur.kind != next.kind || cur.addr != next.addr;
  if (changed) {
    VLOG_DEBUG("velmora_net", "path of connection {}: {}", l.serial,
               next.kind == PathKind::Direct ? "direct " + addr_text(next.addr) : std::string("relay"));
  }
  host_.set_path(l.serial, next, rtt);
  if (!changed) return;
  if (next.kind != PathKind::Direct) {
    st.unproven_since.reset();
    return;
  }
  // A new direct path carries the connection only once the peer's replies
  // show its packets arriving: a PING goes out on it now, and the next probe
  // shortly after it.
  st.unproven_since = now;
  st.unproven_replies = 0;
  const auto soon = now - kProbeInterval + std::chrono::milliseconds(300);
  if (best->sent > soon) best->sent = soon;
  host_.ask_ack(l.serial);
}

void PathManager::leave_path(const PathLink& l, Candidate& k, Clock::time_point now) {
  ConnPaths& st = *l.st;
  // With no relay and no other direct path there is nowhere to go: the path
  // stays, and is watched afresh.
  const bool elsewhere = host_.has_relay() || std::any_of(st.cands.begin(), st.cands.end(), [&](const Candidate& o) {
                           return &o != &k && o.validated(now) && !o.backed_off(now);
                         });
  st.unproven_since.reset();
  if (!elsewhere) return;
  ++k.failures;
  Clock::duration wait = kBackoff;
  for (int i = 1; i < k.failures && wait < kMaxBackoff; ++i) wait *= 2;
  wait = std::min<Clock::duration>(wait, kMaxBackoff);
  k.backoff_until = now + wait;
  k.txid.reset();
  VLOG_INFO("velmora_net", "соединение {}: прямой путь {} пропускает пробы, но не пакеты соединения; не берётся {} мин",
            l.serial, addr_text(k.addr), std::chrono::duration_cast<std::chrono::minutes>(wait).count());
  select_path(l, now);
}

// ---- messages from peers ----

bool PathManager::on_packet(std::span<const std::uint8_t> pkt, const PacketPath& from, Clock::time_point now) {
  // The relay's answer to our address probe.
  if (from.kind == PathKind::Direct && relay_udp_ && from.addr == *relay_udp_) {
    auto r = relay::parse_probe_reply(pkt);
    if (r && r->id == relay_probe_id_) {
      public_addr_ = r->observed;
      return true;
    }
    return false;
  }
  auto sender = sender_of(pkt);
  if (!sender) return false;
  if (from.kind == PathKind::Relay && from.relay_peer != *sender) return false;
  // Only peers we hold a connection with are answered.
  Links of_peer;
  host_.connections_of(*sender, of_peer);
  if (of_peer.empty()) return false;
  const SharedKey* key = box_.with(*sender);
  if (!key) return false;
  auto m = open(*key, *sender, pkt);
  if (!m) return false;
  // Each message counts once: a replayed or duplicated one goes no further.
  if (!peer_seq(*sender).rx.accept(m->seq)) {
    host_.count_drop();
    return true;
  }
  switch (m->type) {
    case MsgType::Probe:
      on_probe(of_peer, *sender, *m, from, now);
      break;
    case MsgType::Reply:
      on_reply(of_peer, *sender, *m, from, now);
      break;
    case MsgType::Challenge:
      on_challenge(of_peer, *sender, *m, from, now);
      break;
    case MsgType::Offer:
      on_offer(of_peer, *m, now);
      break;
  }
  return true;
}

void PathManager::on_probe(const Links& of_peer, const PublicKey& sender, const Message& m, const PacketPath& from,
                           Clock::time_point now) {
  if (from.kind != PathKind::Direct || !direct_allowed(from.addr.address())) return;
  // From an address nobody offered: answered once the prober shows it
  // receives there (the cookie of our challenge comes back).
  if (!known_candidate(of_peer, from.addr) && !(m.cookie && cookie_valid(*m.cookie, from.addr, sender, now))) {
    send_challenge(sender, m.txid, from, now);
    return;
  }
  Message reply;
  reply.type = MsgType::Reply;
  reply.txid = m.txid;
  reply.addrs = {from.addr};
  for (const auto& l : of_peer) reply.rx += l.st->rx_count(from.addr);
  send_msg(sender, reply, from);
  // The address the peer's probe came from is a candidate too.
  for (const auto& l : of_peer) add_candidate(*l.st, from.addr, now);
  // Fresh, authentic evidence that the peer is there: a dial waiting on it
  // need not finish its wait.
  host_.peer_seen(sender);
}

void PathManager::on_reply(const Links& of_peer, const PublicKey& sender, const Message& m, const PacketPath& from,
                           Clock::time_point now) {
  if (from.kind != PathKind::Direct) return;
  bool genuine = false;
  for (const auto& l : of_peer) {
    ConnPaths& st = *l.st;
    for (auto& k : st.cands) {
      if (k.addr != from.addr || k.txid != m.txid) continue;
      genuine = true;
      k.txid.reset();
      auto rtt = std::chrono::duration_cast<std::chrono::nanoseconds>(now - k.sent);
      k.rtt = k.rtt.count() == 0 ? rtt : (k.rtt * 7 + rtt) / 8;
      const bool was_ok = k.validated(now);
      k.last_ok = now;
      k.fresh = now;
      // More of our packets arrived than at the last reply: those sent
      // before this probe on the connection's path got through.
      if (st.unproven_since && *st.unproven_since <= k.sent) {
        const PacketPath cur = host_.path_of(l.serial);
        if (cur.kind == PathKind::Direct && cur.addr == k.addr) {
          // (A count lower than the last one started over, at a new
          // connection of the peer's: neither.)
          if (k.peer_rx_known && m.rx > k.peer_rx) {
            st.unproven_since.reset();
          } else if (k.peer_rx_known && m.rx == k.peer_rx) {
            ++st.unproven_replies;
          }
        }
      }
      k.peer_rx = m.rx;
      k.peer_rx_known = true;
      if (!was_ok) select_path(l, now);
    }
  }
  if (!genuine) {
    host_.count_drop();
    return;
  }
  // Our address as the peer saw it: offered to peers for a while.
  note_reflexive(m.addrs.front(), now);
  // Fresh, authentic evidence that the peer is there: a dial waiting on it
  // need not finish its wait.
  host_.peer_seen(sender);
}

void PathManager::note_reflexive(const asio::ip::udp::endpoint& observed, Clock::time_point now) {
  auto it = std::find_if(reflexive_.begin(), reflexive_.end(), [&](const auto& e) { return e.first == observed; });
  if (it != reflexive_.end()) {
    it->second = now;
    return;
  }
  // The newest few: a NAT may move our mapping.
  if (reflexive_.size() >= kMaxReflexive) reflexive_.erase(reflexive_.begin());
  reflexive_.emplace_back(observed, now);
}

void PathManager::on_challenge(const Links& of_peer, const PublicKey& sender, const Message& m,
                               const PacketPath& from, Clock::time_point now) {
  // The peer asks us to show that we receive at this address: only for our
  // own outstanding probe, and answered with one probe.
  if (from.kind != PathKind::Direct) return;
  for (const auto& l : of_peer) {
    for (auto& k : l.st->cands) {
      if (k.addr != from.addr || k.txid != m.txid) continue;
      Message probe;
      probe.type = MsgType::Probe;
      randombytes_buf(&probe.txid, sizeof probe.txid);
      probe.cookie = m.cookie;
      k.txid = probe.txid;
      k.sent = now;
      send_msg(sender, probe, from);
      return;
    }
  }
  host_.count_drop();
}

void PathManager::on_offer(const Links& of_peer, const Message& m, Clock::time_point now) {
  for (const auto& l : of_peer) {
    for (const auto& a : m.addrs) add_candidate(*l.st, a, now);
  }
}

}  // namespace velmora::p2p::paths
