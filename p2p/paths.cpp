// Direct paths: sealed probe messages, candidate exchange through the relay,
// and the choice of each connection's packet path (network thread).
#include "p2p/paths.h"

#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "p2p/engine.h"
#include "p2p/mdns.h"
#include "p2p/relay_client.h"
#include "p2p/relay_proto.h"
#include "platform/netif.h"
#include "rt/log.h"

namespace velmora::p2p {

namespace paths {
namespace {

constexpr std::size_t kHeader = 7;  // first byte, version, two empty CID lengths
constexpr std::size_t kPrefix = kHeader + 32 + crypto_box_NONCEBYTES;
constexpr std::size_t kFixed = 1 + 8 + 8;  // type, txid, seq

void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint64_t get_u64(std::span<const std::uint8_t> in, std::size_t pos) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = v << 8 | in[pos + i];
  return v;
}

// Writes a family byte (4 or 6), the raw address and the port with its high byte first: 7 bytes
// for IPv4, 19 for IPv6. Port 5000 ends it as 13 88.
void put_addr(std::vector<std::uint8_t>& out, const asio::ip::udp::endpoint& e) {
  if (e.address().is_v4()) {
    out.push_back(4);
    auto b = e.address().to_v4().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.push_back(6);
    auto b = e.address().to_v6().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  }
  out.push_back(static_cast<std::uint8_t>(e.port() >> 8));
  out.push_back(static_cast<std::uint8_t>(e.port()));
}

// Reads what put_addr() wrote and moves pos past it. An unknown family, a cut-off entry or port 0
// gives nullopt, on which open() drops the whole message.
std::optional<asio::ip::udp::endpoint> get_addr(std::span<const std::uint8_t> in, std::size_t& pos) {
  if (pos >= in.size()) return std::nullopt;
  std::uint8_t fam = in[pos];
  std::size_t n = fam == 4 ? 4 : fam == 6 ? 16 : 0;
  if (n == 0 || pos + 1 + n + 2 > in.size()) return std::nullopt;
  asio::ip::address a;
  if (n == 4) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), in.data() + pos + 1, 4);
    a = asio::ip::address_v4(b);
  } else {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), in.data() + pos + 1, 16);
    a = asio::ip::address_v6(b);
  }
  std::uint16_t port = static_cast<std::uint16_t>(in[pos + 1 + n] << 8 | in[pos + 2 + n]);
  pos += 1 + n + 2;
  if (port == 0) return std::nullopt;
  return asio::ip::udp::endpoint(a, port);
}

}  // namespace

// Derives the X25519 pair for boxes from the node's Ed25519 seed, so a peer needs to know just the
// one public key; shared_key() does the matching conversion on that side.
BoxKeys box_keys(const NodeKey& key) {
  BoxKeys k;
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, key.secret.data());
  crypto_sign_ed25519_sk_to_curve25519(k.sk.data(), sk);
  crypto_scalarmult_base(k.pk.data(), k.sk.data());
  // The expanded signing key holds the seed, so it is wiped from the stack; pk is public and needs
  // no wiping.
  sodium_memzero(sk, sizeof sk);
  return k;
}

bool looks_like_probe(std::span<const std::uint8_t> pkt) {
  if (pkt.size() < kPrefix + crypto_box_MACBYTES + kFixed) return false;
  std::uint32_t v = std::uint32_t{pkt[1]} << 24 | std::uint32_t{pkt[2]} << 16 | std::uint32_t{pkt[3]} << 8 | pkt[4];
  return pkt[0] == 0xC3 && v == kProbeVersion && pkt[5] == 0 && pkt[6] == 0;
}

// Both ends reach the same key from their own secret and the other's public key. The costly X25519
// step is done here once, so sealing and opening with the result is cheap. A key that isn't a
// valid curve point gives nullopt.
std::optional<SharedKey> shared_key(const BoxKeys& own, const PublicKey& peer) {
  std::array<std::uint8_t, 32> peer_x{};
  if (crypto_sign_ed25519_pk_to_curve25519(peer_x.data(), peer.data()) != 0) return std::nullopt;
  SharedKey k;
  if (crypto_box_beforenm(k.data(), peer_x.data(), own.sk.data()) != 0) return std::nullopt;
  return k;
}

SharedKeys::~SharedKeys() { clear(); }

SharedKeys& SharedKeys::operator=(SharedKeys&& o) noexcept {
  // Without this test, self-assignment would wipe the keys it is meant to keep.
  if (this != &o) {
    clear();
    own_ = o.own_;
    keys_ = std::move(o.keys_);
    o.keys_.clear();
  }
  return *this;
}

// Overwrites the keys before their memory is freed. Pointers handed out by with() are invalid
// afterwards.
void SharedKeys::clear() {
  for (auto& [_, k] : keys_) sodium_memzero(k.data(), k.size());
  keys_.clear();
}

// Returns a pointer into the cache, or null for an unusable peer key. Use it before the next call,
// which may empty the cache.
const SharedKey* SharedKeys::with(const PublicKey& peer) {
  auto it = keys_.find(peer);
  if (it != keys_.end()) return &it->second;
  auto k = shared_key(own_, peer);
  if (!k) return nullptr;
  // A full cache is emptied as a whole, and the keys are derived again as needed. This comes after
  // the derivation, so a bad peer key doesn't cost the cached ones.
  if (keys_.size() >= kMaxKeys) clear();
  return &keys_.emplace(peer, *k).first->second;
}

// One-off form without a cache: derives the shared key, seals and wipes the key. An empty result
// means failure, as in the overload below.
std::vector<std::uint8_t> seal(const NodeKey& self, const BoxKeys& own, const PublicKey& to, const Message& m) {
  auto k = shared_key(own, to);
  if (!k) return {};
  auto out = seal(self, *k, m);
  sodium_memzero(k->data(), k->size());
  return out;
}

std::vector<std::uint8_t> encode(const Message& m) {
  std::vector<std::uint8_t> plain;
  plain.push_back(static_cast<std::uint8_t>(m.type));
  put_u64(plain, m.txid);
  put_u64(plain, m.seq);
  switch (m.type) {
    case MsgType::Probe:
      plain.push_back(m.cookie ? 1 : 0);
      if (m.cookie) plain.insert(plain.end(), m.cookie->begin(), m.cookie->end());
      break;
    case MsgType::Reply:
      if (m.addrs.empty()) return {};
      put_addr(plain, m.addrs.front());
      put_u64(plain, m.rx);
      break;
    case MsgType::Offer: {
      std::size_t n = std::min(m.addrs.size(), kMaxCandidates);
      plain.push_back(static_cast<std::uint8_t>(n));
      for (std::size_t i = 0; i < n; ++i) put_addr(plain, m.addrs[i]);
      break;
    }
    case MsgType::Challenge:
      if (!m.cookie) return {};
      plain.insert(plain.end(), m.cookie->begin(), m.cookie->end());
      break;
  }
  return plain;
}

std::vector<std::uint8_t> seal(const NodeKey& self, const SharedKey& key, const Message& m) {
  const std::vector<std::uint8_t> plain = encode(m);
  if (plain.empty()) return {};
  std::vector<std::uint8_t> out{0xC3,
                                static_cast<std::uint8_t>(kProbeVersion >> 24),
                                static_cast<std::uint8_t>(kProbeVersion >> 16),
                                static_cast<std::uint8_t>(kProbeVersion >> 8),
                                static_cast<std::uint8_t>(kProbeVersion),
                                0,
                                0};
  out.insert(out.end(), self.public_key.begin(), self.public_key.end());
  std::array<std::uint8_t, crypto_box_NONCEBYTES> nonce;
  randombytes_buf(nonce.data(), nonce.size());
  out.insert(out.end(), nonce.begin(), nonce.end());
  std::size_t at = out.size();
  out.resize(at + crypto_box_MACBYTES + plain.size());
  if (crypto_box_easy_afternm(out.data() + at, plain.data(), plain.size(), nonce.data(), key.data()) != 0) return {};
  return out;
}

// Gives the key the packet claims to come from, which tells the receiver what shared key to try.
// The claim is unproven until open() succeeds.
std::optional<PublicKey> sender_of(std::span<const std::uint8_t> pkt) {
  if (!looks_like_probe(pkt)) return std::nullopt;
  PublicKey k;
  std::memcpy(k.data(), pkt.data() + kHeader, 32);
  return k;
}

std::optional<Message> open(const BoxKeys& own, const PublicKey& from, std::span<const std::uint8_t> pkt) {
  auto k = shared_key(own, from);
  if (!k) return std::nullopt;
  auto m = open(*k, from, pkt);
  sodium_memzero(k->data(), k->size());
  return m;
}

std::optional<Message> open(const SharedKey& key, const PublicKey& from, std::span<const std::uint8_t> pkt) {
  if (!looks_like_probe(pkt) || std::memcmp(pkt.data() + kHeader, from.data(), 32) != 0) return std::nullopt;
  const std::uint8_t* nonce = pkt.data() + kHeader + 32;
  std::span<const std::uint8_t> box = pkt.subspan(kPrefix);
  std::vector<std::uint8_t> plain(box.size() - crypto_box_MACBYTES);
  if (crypto_box_open_easy_afternm(plain.data(), box.data(), box.size(), nonce, key.data()) != 0) return std::nullopt;
  return decode(plain);
}

std::optional<Message> decode(std::span<const std::uint8_t> plain) {
  Message m;
  if (plain.size() < kFixed) return std::nullopt;
  if (plain[0] < 1 || plain[0] > 4) return std::nullopt;
  m.type = static_cast<MsgType>(plain[0]);
  m.txid = get_u64(plain, 1);
  m.seq = get_u64(plain, 9);
  std::size_t pos = kFixed;
  auto take_cookie = [&]() -> bool {
    if (pos + kCookieLen > plain.size()) return false;
    Cookie c;
    std::memcpy(c.data(), plain.data() + pos, kCookieLen);
    pos += kCookieLen;
    m.cookie = c;
    return true;
  };
  switch (m.type) {
    case MsgType::Probe: {
      if (pos >= plain.size() || plain[pos] > 1) return std::nullopt;
      const bool has = plain[pos++] == 1;
      if (has && !take_cookie()) return std::nullopt;
      break;
    }
    case MsgType::Reply: {
      auto a = get_addr(plain, pos);
      if (!a || pos + 8 > plain.size()) return std::nullopt;
      m.addrs.push_back(*a);
      m.rx = get_u64(plain, pos);
      pos += 8;
      break;
    }
    case MsgType::Offer: {
      if (pos >= plain.size()) return std::nullopt;
      std::size_t n = plain[pos++];
      if (n > kMaxCandidates) return std::nullopt;
      for (std::size_t i = 0; i < n; ++i) {
        auto a = get_addr(plain, pos);
        if (!a) return std::nullopt;
        m.addrs.push_back(*a);
      }
      break;
    }
    case MsgType::Challenge:
      if (!take_cookie()) return std::nullopt;
      break;
  }
  if (pos != plain.size()) return std::nullopt;
  return m;
}

bool ReplayWindow::accept(std::uint64_t seq) {
  if (!any_) {
    any_ = true;
    top_ = seq;
    bits_ = 1;
    return true;
  }
  if (seq > top_) {
    const std::uint64_t shift = seq - top_;
    bits_ = shift >= 64 ? 0 : bits_ << shift;
    bits_ |= 1;
    top_ = seq;
    return true;
  }
  const std::uint64_t back = top_ - seq;
  if (back >= kReplayWindow || back >= 64) return false;
  if (bits_ & (std::uint64_t{1} << back)) return false;
  bits_ |= std::uint64_t{1} << back;
  return true;
}

}  // namespace paths

namespace detail {

using Clock = std::chrono::steady_clock;

namespace {

// Whether `a` may carry a direct path (see EndpointConfig::no_direct_nets).
bool direct_allowed(const EndpointConfig& cfg, const asio::ip::address& a) {
  asio::ip::address_v4 v4;
  if (a.is_v4()) {
    v4 = a.to_v4();
  } else if (a.to_v6().is_v4_mapped()) {
    v4 = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  } else {
    return true;
  }
  for (const auto& net : cfg.no_direct_nets) {
    if ((v4.to_uint() & net.netmask().to_uint()) == net.network().to_uint()) return false;
  }
  return true;
}

}  // namespace

void Conn::count_rx(const asio::ip::udp::endpoint& from) {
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

void Engine::start_paths() {
  box_ = paths::SharedKeys(paths::box_keys(cfg.key));
  // Our counters start from the clock, so that they go on rising across a
  // restart (a peer may still hold the old connection's window).
  seq_seed_ = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  randombytes_buf(cookie_secret_.data(), cookie_secret_.size());
  if (cfg.relay_url) {
    // The relay answers address probes on its own port number.
    if (auto u = parse_relay_url(*cfg.relay_url)) {
      std::error_code ec;
      auto a = asio::ip::make_address(u->host, ec);
      if (!ec) {
        relay_udp_ = asio::ip::udp::endpoint(a, u->port);
      } else {
        // A host name: look it up once, on the network thread.
        auto resolver = std::make_shared<asio::ip::udp::resolver>(io);
        std::weak_ptr<Engine> weak = weak_from_this();
        resolver->async_resolve(u->host, std::to_string(u->port),
                                [weak, resolver](std::error_code rec, asio::ip::udp::resolver::results_type r) {
                                  auto e = weak.lock();
                                  if (!e || rec) return;
                                  for (const auto& entry : r) {
                                    // The address family our sockets have, v4 first.
                                    if (entry.endpoint().address().is_v4()) {
                                      e->relay_udp_ = entry.endpoint();
                                      return;
                                    }
                                  }
                                  if (!r.empty()) e->relay_udp_ = r.begin()->endpoint();
                                });
      }
    }
  }
  on_foreign_packet = [this](std::span<const std::uint8_t> pkt, const PacketPath& from) {
    return on_path_packet(pkt, from);
  };
  path_timer_.emplace(io);
  asio::post(io, [this] { arm_paths(); });
}

// Each tick arms the next after its work is done, so ticks don't overlap. Closing the engine or
// dropping it ends the chain.
void Engine::arm_paths() {
  if (closed || !path_timer_) return;
  path_timer_->expires_after(paths::kTick);
  std::weak_ptr<Engine> weak = weak_from_this();
  path_timer_->async_wait([weak](std::error_code ec) {
    auto e = weak.lock();
    if (ec || !e || e->closed) return;
    e->paths_tick();
    e->arm_paths();
  });
}

// Oversized data is dropped silently. The rest is queued, and paths_tick() flushes the queue at
// its end.
void Engine::send_udp(const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> data) {
  if (data.size() > kMaxUdpPayload) return;
  queue_udp(to, data.data(), data.size());
}

std::vector<asio::ip::udp::endpoint> Engine::own_candidates() const {
  std::vector<asio::ip::udp::endpoint> out;
  // A loopback address means nothing to a peer: it would reach itself.
  auto add = [&](const asio::ip::udp::endpoint& e) {
    if (e.port() != 0 && !e.address().is_loopback() && direct_allowed(cfg, e.address()) &&
        std::find(out.begin(), out.end(), e) == out.end()) {
      out.push_back(e);
    }
  };
  if (public_addr_) add(*public_addr_);
  const auto now = Clock::now();
  for (const auto& [r, when] : reflexive_) {
    if (now - when <= paths::kReflexiveTtl) add(r);
  }
  std::uint16_t port4 = 0, port6 = 0;
  for (const auto& l : local) {
    if (!l.address().is_unspecified()) {
      add(l);
      continue;
    }
    (l.address().is_v4() ? port4 : port6) = l.port();
  }
  if (port4 == 0 && port6 == 0) return out;
  auto list = netif::interfaces();
  if (!list) return out;
  // An interface that cannot carry a full-size packet is no direct path: our
  // own adapter, or another tunnel with a small MTU, would pass the small
  // probes and then lose every large datagram.
  auto carries_full_packets = [](const netif::InterfaceAddress& i) {
    const std::uint32_t ip_header = i.ipv6 ? 40 : 20;
    return !i.mtu || *i.mtu >= kMaxUdpPayload + 8 + ip_header;
  };
  for (const auto& i : *list) {
    if (!i.up || i.loopback || !carries_full_packets(i)) continue;
    if (!i.ipv6 && port4) {
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), i.address.data(), 4);
      add({asio::ip::address_v4(b), port4});
    } else if (i.ipv6 && port6) {
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), i.address.data(), 16);
      asio::ip::address_v6 a(b);
      if (a.is_link_local()) continue;  // needs a scope the peer cannot know
      add({a, port6});
    }
  }
  if (out.size() > paths::kMaxCandidates) out.resize(paths::kMaxCandidates);
  return out;
}

paths::Candidate* Engine::add_candidate(Conn& c, const asio::ip::udp::endpoint& addr) {
  if (addr.port() == 0 || addr.address().is_unspecified() || addr.address().is_multicast() ||
      !direct_allowed(cfg, addr.address())) {
    return nullptr;
  }
  const auto now = Clock::now();
  auto& cands = c.paths.cands;
  for (auto& k : cands) {
    if (k.addr == addr) {
      k.fresh = now;
      return &k;
    }
  }
  if (cands.size() >= paths::kMaxCandidates) {
    // Make room: drop the first one that never answered.
    auto it = std::find_if(cands.begin(), cands.end(), [](const paths::Candidate& k) { return !k.last_ok; });
    if (it == cands.end()) return nullptr;
    cands.erase(it);
  }
  paths::Candidate k;
  k.addr = addr;
  k.fresh = now;
  cands.push_back(k);
  return &cands.back();
}

bool Engine::known_candidate(const std::vector<Conn*>& of_peer, const asio::ip::udp::endpoint& addr) const {
  for (const Conn* c : of_peer) {
    for (const auto& k : c->paths.cands) {
      if (k.addr == addr) return true;
    }
  }
  return false;
}

Engine::PeerSeq& Engine::peer_seq(const PublicKey& peer) {
  auto it = peer_seq_.find(peer);
  if (it == peer_seq_.end()) it = peer_seq_.emplace(peer, PeerSeq{seq_seed_, {}}).first;
  return it->second;
}

paths::Cookie Engine::cookie_for(const asio::ip::udp::endpoint& from, const PublicKey& peer,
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
  paths::Cookie out;
  crypto_generichash(out.data(), out.size(), in.data(), in.size(), cookie_secret_.data(), cookie_secret_.size());
  return out;
}

namespace {
std::uint64_t cookie_slot(Clock::time_point now) {
  return static_cast<std::uint64_t>(now.time_since_epoch() / paths::kCookieSlot);
}
}  // namespace

bool Engine::cookie_valid(const paths::Cookie& c, const asio::ip::udp::endpoint& from, const PublicKey& peer) const {
  const std::uint64_t slot = cookie_slot(Clock::now());
  for (std::uint64_t s : {slot, slot - 1}) {
    auto want = cookie_for(from, peer, s);
    if (sodium_memcmp(want.data(), c.data(), want.size()) == 0) return true;
  }
  return false;
}

void Engine::send_challenge(const PublicKey& peer, std::uint64_t txid, const PacketPath& from) {
  const auto now = Clock::now();
  // At most one a second per source, and a few dozen a second in all: a
  // flood of replayed probes with forged sources draws next to nothing.
  challenge_tokens_ = std::min(double(paths::kMaxChallengesPerSecond),
                               challenge_tokens_ + std::chrono::duration<double>(now - challenge_refill_).count() *
                                                       double(paths::kMaxChallengesPerSecond));
  challenge_refill_ = now;
  auto it = challenged_.find(from.addr);
  if (it != challenged_.end() && now - it->second < paths::kChallengeGap) {
    ++dropped;
    return;
  }
  if (it == challenged_.end() && challenged_.size() >= paths::kChallengeTable) {
    std::erase_if(challenged_, [&](const auto& e) { return now - e.second >= paths::kChallengeGap; });
    if (challenged_.size() >= paths::kChallengeTable) {
      ++dropped;
      return;
    }
  }
  if (challenge_tokens_ < 1) {
    ++dropped;
    return;
  }
  challenge_tokens_ -= 1;
  challenged_[from.addr] = now;
  paths::Message m;
  m.type = paths::MsgType::Challenge;
  m.txid = txid;
  m.cookie = cookie_for(from.addr, peer, cookie_slot(now));
  send_path_msg(peer, m, from);
}

void Engine::send_path_msg(const PublicKey& to, const paths::Message& m, const PacketPath& via) {
  const paths::SharedKey* key = box_.with(to);
  if (!key) return;
  paths::Message numbered = m;
  numbered.seq = ++peer_seq(to).tx;
  auto pkt = paths::seal(cfg.key, *key, numbered);
  if (pkt.empty()) return;
  if (via.kind == PathKind::Direct) {
    send_udp(via.addr, pkt);
  } else if (via.kind == PathKind::Relay && relay) {
    relay->send(to, pkt);
  }
}

void Engine::paths_tick() {
  P2P_NET_THREAD_ONLY(*this);
  const auto now = Clock::now();
  // Our public address, as the relay sees it.
  // Every second until it answers, then every 10 s (NAT mappings can move).
  const auto relay_probe_every = public_addr_ ? std::chrono::seconds(10) : std::chrono::seconds(1);
  if (relay_udp_ && relay && relay->online() && (!last_relay_probe_ || now - *last_relay_probe_ >= relay_probe_every)) {
    last_relay_probe_ = now;
    randombytes_buf(relay_probe_id_.data(), relay_probe_id_.size());
    auto req = relay::encode_probe_request(relay_probe_id_);
    send_udp(*relay_udp_, req);
  }
  std::optional<std::vector<asio::ip::udp::endpoint>> mine;
  // Connections that only the relay carried lose their path with it: after
  // a grace for short outages they end (the participant reads "offline",
  // and the dialling side dials again once the relay is back).
  if (!relay || relay->online()) {
    relay_down_since_.reset();
  } else if (!relay_down_since_) {
    relay_down_since_ = now;
  }
  const bool relay_lost = relay_down_since_ && now - *relay_down_since_ >= paths::kRelayLostGrace;
  // Counters and challenges are kept only while they matter: per peer we
  // hold a connection with, per source for a second.
  std::erase_if(peer_seq_, [&](const auto& e) {
    for (const auto& [_, c] : conns_) {
      if (c->remote_key == e.first || c->expected_key == e.first) return false;
    }
    return true;
  });
  std::erase_if(challenged_, [&](const auto& e) { return now - e.second >= paths::kChallengeGap; });
  std::erase_if(reflexive_, [&](const auto& e) { return now - e.second > paths::kReflexiveTtl; });
  std::vector<std::shared_ptr<Conn>> lost;
  for (auto& [_, cp] : conns_) {
    Conn& c = *cp;
    if (c.state != Conn::State::Established) continue;
    auto& st = c.paths;
    PacketPath cur;
    {
      std::lock_guard lk(c.path_mu);
      cur = c.path;
    }
    if (!st.started) {
      st.started = true;
      // A new connection: the peer may have started again, with counters
      // of a new start.
      peer_seq(c.remote_key).rx = {};
      // The address a connection started on counts as working until its
      // probes say otherwise.
      if (cur.kind == PathKind::Direct) {
        add_candidate(c, cur.addr);
        for (auto& k : st.cands) {
          if (k.addr == cur.addr) k.last_ok = now;
        }
      }
      if (mdns) {
        auto lan = mdns->lookup(c.remote_key);
        for (const auto& a : lan) add_candidate(c, a);
        // Not heard on the LAN yet (announcements of keys we hold no
        // connection with are not kept): ask.
        if (lan.empty()) mdns->query();
      }
    }
    // Candidates expire unless offered again, heard from or answering; one
    // left for not carrying the connection stays until its back-off ends.
    std::erase_if(st.cands, [&](const paths::Candidate& k) {
      if (k.backoff_until && now < *k.backoff_until) return false;
      if (cur.kind == PathKind::Direct && k.addr == cur.addr) return false;
      return now - k.fresh > paths::kCandidateTtl;
    });
    // The connection's packets on its direct path must be seen to arrive.
    if (c.sent_direct) {
      c.sent_direct = false;
      if (cur.kind == PathKind::Direct && !st.unproven_since) {
        st.unproven_since = now;
        st.unproven_replies = 0;
      }
    }
    if (cur.kind == PathKind::Direct && st.unproven_since && now - *st.unproven_since >= paths::kCarryTimeout &&
        st.unproven_replies >= 2) {
      for (auto& k : st.cands) {
        if (k.addr != cur.addr) continue;
        // Probes get through but the connection's packets do not: a path
        // that carries only probes.
        if (k.last_ok && now - *k.last_ok <= paths::kPathLifetime) leave_path(c, k, now);
        break;
      }
      std::lock_guard lk(c.path_mu);
      cur = c.path;
    }
    // Candidate offers travel through the relay.
    if (!mine && relay && relay->online()) mine = own_candidates();
    if (relay && relay->online() &&
        (!st.last_offer || now - *st.last_offer >= paths::kOfferInterval || *mine != st.offered)) {
      st.last_offer = now;
      st.offered = *mine;
      paths::Message m;
      m.type = paths::MsgType::Offer;
      m.addrs = *mine;
      PacketPath via;
      via.kind = PathKind::Relay;
      send_path_msg(c.remote_key, m, via);
    }
    // Probe every candidate, each once an interval whether or not the last
    // probe was answered; a connection that carries nothing probes its
    // validated paths less often.
    if (c.dgrams_moved != st.dgrams_seen) {
      st.dgrams_seen = c.dgrams_moved;
      st.idle_since = now;
    }
    const bool idle = now - st.idle_since >= 2 * paths::kIdleProbeInterval;
    for (auto& k : st.cands) {
      const bool valid = k.last_ok && now - *k.last_ok <= paths::kPathLifetime;
      const auto every = idle && valid ? paths::kIdleProbeInterval : paths::kProbeInterval;
      // A validated path went quiet: ask the connection itself for an
      // acknowledgement, once a second for a while. A peer that restarted
      // answers with a stateless reset, and the connection ends at once
      // instead of after the idle time-out.
      if (k.last_ok && now - *k.last_ok >= every + paths::kProbeOverdue &&
          now - *k.last_ok <= paths::kOverdueWindow && now - st.last_overdue_ping >= paths::kProbeInterval) {
        st.last_overdue_ping = now;
        c.ping_wanted = true;
        VLOG_DEBUG("velmora_net", "соединение {}: проба пути без ответа, запрос подтверждения", c.serial);
        c.kick();
      }
    }
    // The same when the relay said the peer left it: once it is back, the
    // PING reaches it through the relay.
    if (st.peer_gone && now - *st.peer_gone <= paths::kOverdueWindow &&
        now - st.last_overdue_ping >= paths::kProbeInterval) {
      st.last_overdue_ping = now;
      c.ping_wanted = true;
      VLOG_DEBUG("velmora_net", "соединение {}: собеседник ушёл с relay, запрос подтверждения", c.serial);
      c.kick();
    }
    for (auto& k : st.cands) {
      if (k.backoff_until && now < *k.backoff_until) continue;
      const bool valid = k.last_ok && now - *k.last_ok <= paths::kPathLifetime;
      const auto every = idle && valid ? paths::kIdleProbeInterval : paths::kProbeInterval;
      if (now - k.sent < every) continue;
      paths::Message m;
      m.type = paths::MsgType::Probe;
      randombytes_buf(&m.txid, sizeof m.txid);
      m.cookie = std::exchange(k.cookie, std::nullopt);
      k.txid = m.txid;
      k.sent = now;
      PacketPath via;
      via.kind = PathKind::Direct;
      via.addr = k.addr;
      send_path_msg(c.remote_key, m, via);
    }
    select_path(c, now);
    if (relay_lost) {
      std::lock_guard lk(c.path_mu);
      if (c.path.kind == PathKind::Relay) lost.push_back(cp);
    }
  }
  for (auto& c : lost) {
    if (c->state != Conn::State::Established) continue;
    VLOG_INFO("velmora_net", "relay недоступен {} с: соединение {} без пути закрыто", paths::kRelayLostGrace.count(),
              c->serial);
    CloseInfo info;
    info.origin = CloseInfo::Origin::Failed;
    info.text = "no path to the peer: the relay is unavailable";
    terminate(*c, info);
    finalize(*c);
  }
  tx_flush();
}

void Engine::select_path(Conn& c, Clock::time_point now) {
  paths::Candidate* best = nullptr;
  for (auto& k : c.paths.cands) {
    if (!k.last_ok || now - *k.last_ok > paths::kPathLifetime) continue;
    if (k.backoff_until && now < *k.backoff_until) continue;
    if (!best || k.rtt < best->rtt) best = &k;
  }
  PacketPath next;
  if (best) {
    next.kind = PathKind::Direct;
    next.addr = best->addr;
    next.relay_peer = c.remote_key;
    c.direct_rtt_ns = static_cast<std::uint64_t>(best->rtt.count());
  } else if (relay) {
    next.kind = PathKind::Relay;
    next.relay_peer = c.remote_key;
  } else {
    return;  // nothing else to go to: keep the path it has
  }
  bool changed = false;
  {
    std::lock_guard lk(c.path_mu);
    if (c.path.kind != next.kind || c.path.addr != next.addr) {
      changed = true;
      VLOG_DEBUG("velmora_net", "path of connection {}: {}", c.serial,
                 next.kind == PathKind::Direct ? "direct " + next.addr.address().to_string() + ":" +
                                                     std::to_string(next.addr.port())
                                               : std::string("relay"));
    }
    c.path = next;
  }
  if (!changed) return;
  if (next.kind != PathKind::Direct) {
    c.paths.unproven_since.reset();
    return;
  }
  // A new direct path carries the connection only once the peer's replies
  // show its packets arriving: a PING goes out on it now, and the next
  // probe shortly after it.
  c.paths.unproven_since = now;
  c.paths.unproven_replies = 0;
  c.ping_wanted = true;
  const auto soon = now - paths::kProbeInterval + std::chrono::milliseconds(300);
  if (best->sent > soon) best->sent = soon;
  c.kick();
}

void Engine::leave_path(Conn& c, paths::Candidate& k, Clock::time_point now) {
  // With no relay and no other direct path there is nowhere to go: the
  // path stays, and is watched afresh.
  const bool elsewhere = relay || std::any_of(c.paths.cands.begin(), c.paths.cands.end(), [&](const paths::Candidate& o) {
                           return &o != &k && o.last_ok && now - *o.last_ok <= paths::kPathLifetime &&
                                  !(o.backoff_until && now < *o.backoff_until);
                         });
  if (!elsewhere) {
    c.paths.unproven_since.reset();
    return;
  }
  ++k.failures;
  Clock::duration wait = paths::kBackoff;
  for (int i = 1; i < k.failures && wait < paths::kMaxBackoff; ++i) wait *= 2;
  wait = std::min<Clock::duration>(wait, paths::kMaxBackoff);
  k.backoff_until = now + wait;
  k.txid.reset();
  VLOG_INFO("velmora_net", "соединение {}: прямой путь {}:{} пропускает пробы, но не пакеты соединения; не берётся {} мин",
            c.serial, k.addr.address().to_string(), k.addr.port(),
            std::chrono::duration_cast<std::chrono::minutes>(wait).count());
  c.paths.unproven_since.reset();
  select_path(c, now);
}

bool Engine::on_path_packet(std::span<const std::uint8_t> pkt, const PacketPath& from) {
  // The relay's answer to our address probe.
  if (from.kind == PathKind::Direct && relay_udp_ && from.addr == *relay_udp_) {
    auto r = relay::parse_probe_reply(pkt);
    if (r && r->id == relay_probe_id_) {
      public_addr_ = r->observed;
      return true;
    }
    return false;
  }
  auto sender = paths::sender_of(pkt);
  if (!sender) return false;
  if (from.kind == PathKind::Relay && from.relay_peer != *sender) return false;
  // Only peers we hold a connection with are answered.
  std::vector<Conn*> of_peer;
  for (auto& [_, c] : conns_) {
    if (c->state == Conn::State::Established && c->remote_key == *sender) of_peer.push_back(c.get());
  }
  if (of_peer.empty()) return false;
  const paths::SharedKey* key = box_.with(*sender);
  if (!key) return false;
  auto m = paths::open(*key, *sender, pkt);
  if (!m) return false;
  // Each message counts once: a replayed or duplicated one goes no further.
  if (!peer_seq(*sender).rx.accept(m->seq)) {
    ++dropped;
    return true;
  }
  const auto now = Clock::now();
  switch (m->type) {
    case paths::MsgType::Probe: {
      if (from.kind != PathKind::Direct || !direct_allowed(cfg, from.addr.address())) return true;
      // From an address nobody offered: answered once the prober shows it
      // receives there (the cookie of our challenge comes back).
      if (!known_candidate(of_peer, from.addr) && !(m->cookie && cookie_valid(*m->cookie, from.addr, *sender))) {
        send_challenge(*sender, m->txid, from);
        return true;
      }
      paths::Message reply;
      reply.type = paths::MsgType::Reply;
      reply.txid = m->txid;
      reply.addrs = {from.addr};
      for (Conn* c : of_peer) {
        for (const auto& r : c->rx_from) {
          if (r.addr == from.addr) reply.rx += r.n;
        }
      }
      send_path_msg(*sender, reply, from);
      // The address the peer's probe came from is a candidate too.
      for (Conn* c : of_peer) add_candidate(*c, from.addr);
      // Fresh, authentic evidence that the peer is there: a dial waiting
      // on it need not finish its wait.
      peer_seen(*sender);
      return true;
    }
    case paths::MsgType::Reply: {
      if (from.kind != PathKind::Direct) return true;
      bool genuine = false;
      for (Conn* c : of_peer) {
        for (auto& k : c->paths.cands) {
          if (k.addr != from.addr || k.txid != m->txid) continue;
          genuine = true;
          k.txid.reset();
          auto rtt = std::chrono::duration_cast<std::chrono::nanoseconds>(now - k.sent);
          k.rtt = k.rtt.count() == 0 ? rtt : (k.rtt * 7 + rtt) / 8;
          bool was_ok = k.last_ok && now - *k.last_ok <= paths::kPathLifetime;
          k.last_ok = now;
          k.fresh = now;
          // More of our packets arrived than at the last reply: those sent
          // before this probe on the connection's path got through.
          if (c->paths.unproven_since && *c->paths.unproven_since <= k.sent) {
            PacketPath cur;
            {
              std::lock_guard lk(c->path_mu);
              cur = c->path;
            }
            if (cur.kind == PathKind::Direct && cur.addr == k.addr) {
              // (A count lower than the last one started over, at a new
              // connection of the peer's: neither.)
              if (k.peer_rx_known && m->rx > k.peer_rx) {
                c->paths.unproven_since.reset();
              } else if (k.peer_rx_known && m->rx == k.peer_rx) {
                ++c->paths.unproven_replies;
              }
            }
          }
          k.peer_rx = m->rx;
          k.peer_rx_known = true;
          if (!was_ok) select_path(*c, now);
        }
      }
      if (!genuine) {
        ++dropped;
        return true;
      }
      // Our address as the peer saw it: offered to peers for a while.
      const auto& observed = m->addrs.front();
      auto it = std::find_if(reflexive_.begin(), reflexive_.end(), [&](const auto& e) { return e.first == observed; });
      if (it != reflexive_.end()) {
        it->second = now;
      } else {
        // The newest few: a NAT may move our mapping.
        if (reflexive_.size() >= 4) reflexive_.erase(reflexive_.begin());
        reflexive_.emplace_back(observed, now);
      }
      // Fresh, authentic evidence that the peer is there: a dial waiting
      // on it need not finish its wait.
      peer_seen(*sender);
      return true;
    }
    case paths::MsgType::Challenge: {
      // The peer asks us to show that we receive at this address: only for
      // our own outstanding probe, and answered with one probe.
      if (from.kind != PathKind::Direct) return true;
      for (Conn* c : of_peer) {
        for (auto& k : c->paths.cands) {
          if (k.addr != from.addr || k.txid != m->txid) continue;
          paths::Message probe;
          probe.type = paths::MsgType::Probe;
          randombytes_buf(&probe.txid, sizeof probe.txid);
          probe.cookie = m->cookie;
          k.txid = probe.txid;
          k.sent = now;
          send_path_msg(*sender, probe, from);
          return true;
        }
      }
      ++dropped;
      return true;
    }
    case paths::MsgType::Offer:
      for (Conn* c : of_peer) {
        for (const auto& a : m->addrs) add_candidate(*c, a);
      }
      return true;
  }
  return true;
}

}  // namespace detail
}  // namespace velmora::p2p
