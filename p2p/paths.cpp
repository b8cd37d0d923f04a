// Direct paths: sealed probe messages, candidate exchange through the relay,
// and the choice of each connection's packet path (network thread).
#include "p2p/paths.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "p2p/engine.h"
#include "p2p/mdns.h"
#include "p2p/relay_client.h"
#include "p2p/relay_proto.h"
#include "rt/log.h"

namespace velmora::p2p {

namespace paths {
namespace {

constexpr std::size_t kHeader = 7;  // first byte, version, two empty CID lengths
// The sealed box starts here, after the header, the sender's public key and the nonce: 7 + 32 + 24
// = 63 bytes.
constexpr std::size_t kPrefix = kHeader + 32 + crypto_box_NONCEBYTES;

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

// Tests the shape alone: at least 63 + 16 + 9 = 88 bytes (prefix, authentication tag, type and
// txid), the fixed first byte, our version and two zero lengths. Who sent it is settled in open().
bool looks_like_probe(std::span<const std::uint8_t> pkt) {
  if (pkt.size() < kPrefix + crypto_box_MACBYTES + 9) return false;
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

std::vector<std::uint8_t> seal(const NodeKey& self, const SharedKey& key, const Message& m) {
  std::vector<std::uint8_t> plain;
  plain.push_back(static_cast<std::uint8_t>(m.type));
  // The txid goes out high byte first; open() rebuilds it in the same order.
  for (int i = 7; i >= 0; --i) plain.push_back(static_cast<std::uint8_t>(m.txid >> (8 * i)));
  if (m.type == MsgType::Reply && !m.addrs.empty()) put_addr(plain, m.addrs.front());
  if (m.type == MsgType::Offer) {
    // Caps the list at the limit open() enforces, since a longer one would be refused whole. The
    // first entries are kept, so the caller's order is a priority.
    std::size_t n = std::min(m.addrs.size(), kMaxCandidates);
    plain.push_back(static_cast<std::uint8_t>(n));
    for (std::size_t i = 0; i < n; ++i) put_addr(plain, m.addrs[i]);
  }
  // These seven bytes must stay in step with kHeader and looks_like_probe(). They have the layout
  // of a QUIC long header with empty connection IDs.
  std::vector<std::uint8_t> out{0xC3,
                                static_cast<std::uint8_t>(kProbeVersion >> 24),
                                static_cast<std::uint8_t>(kProbeVersion >> 16),
                                static_cast<std::uint8_t>(kProbeVersion >> 8),
                                static_cast<std::uint8_t>(kProbeVersion),
                                0,
                                0};
  out.insert(out.end(), self.public_key.begin(), self.public_key.end());
  std::array<std::uint8_t, crypto_box_NONCEBYTES> nonce;
  // The same key seals many messages in both directions, so each needs a nonce of its own;
  // repeating one would break the encryption. 24 random bytes make a repeat negligible.
  randombytes_buf(nonce.data(), nonce.size());
  out.insert(out.end(), nonce.begin(), nonce.end());
  std::size_t at = out.size();
  // The box is the plaintext plus a 16-byte tag. A Probe has 9 bytes of plaintext, so its packet
  // is 63 + 16 + 9 = 88 bytes, just the minimum looks_like_probe() accepts.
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
  // The subtraction can't wrap: looks_like_probe() has ensured that at least 16 + 9 bytes follow
  // the prefix.
  std::vector<std::uint8_t> plain(box.size() - crypto_box_MACBYTES);
  if (crypto_box_open_easy_afternm(plain.data(), box.data(), box.size(), nonce, key.data()) != 0) return std::nullopt;
  Message m;
  if (plain.size() < 9) return std::nullopt;
  // Checked before the cast, so a byte outside 1 to 3 doesn't become a MsgType.
  if (plain[0] < 1 || plain[0] > 3) return std::nullopt;
  m.type = static_cast<MsgType>(plain[0]);
  for (int i = 1; i <= 8; ++i) m.txid = m.txid << 8 | plain[i];
  std::size_t pos = 9;
  if (m.type == MsgType::Reply) {
    // A Reply must hold an address. on_path_packet() depends on this when it takes addrs.front().
    auto a = get_addr(plain, pos);
    if (!a) return std::nullopt;
    m.addrs.push_back(*a);
  } else if (m.type == MsgType::Offer) {
    if (pos >= plain.size()) return std::nullopt;
    std::size_t n = plain[pos++];
    if (n > kMaxCandidates) return std::nullopt;
    for (std::size_t i = 0; i < n; ++i) {
      auto a = get_addr(plain, pos);
      if (!a) return std::nullopt;
      m.addrs.push_back(*a);
    }
  }
  // Leftover bytes void the message, so each type has one exact length: 9 for a Probe, 9 + 7 = 16
  // for a Reply with an IPv4 address.
  if (pos != plain.size()) return std::nullopt;
  return m;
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

// Sets up the keys and the packet callback before the first tick is armed. The timer must exist by
// the time the posted arm_paths() runs, since that returns at once without it.
void Engine::start_paths() {
  box_ = paths::SharedKeys(paths::box_keys(cfg.key));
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

// Lists the addresses a peer could reach us on, most useful first because the list is cut at the
// end: the one the relay saw, those peers saw, then the sockets' own and the interfaces'
// addresses.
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
  for (const auto& r : reflexive_) add(r);
  // A socket bound to the wildcard address has a port but no usable address, so its port is
  // remembered per family and paired with every suitable interface address below.
  std::uint16_t port4 = 0, port6 = 0;
  for (const auto& l : local) {
    if (!l.address().is_unspecified()) {
      add(l);
      continue;
    }
    (l.address().is_v4() ? port4 : port6) = l.port();
  }
  if (port4 == 0 && port6 == 0) return out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  // Used just for the MTU query, not for traffic. If it can't be opened, or the query fails,
  // interfaces are accepted unchecked.
  const int probe_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // An interface that cannot carry a full-size packet is no direct path: our
  // own adapter, or another tunnel with a small MTU, would pass the small
  // probes and then lose every large datagram.
  auto carries_full_packets = [&](const char* name, int ip_header) {
    if (probe_fd < 0) return true;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    if (::ioctl(probe_fd, SIOCGIFMTU, &ifr) != 0) return true;
    // The MTU has to hold the payload, 8 bytes of UDP header and the IP header. IPv6 needs 20
    // bytes more than IPv4, so one interface may qualify for IPv4 alone.
    return ifr.ifr_mtu >= int(kMaxUdpPayload) + 8 + ip_header;
  };
  for (auto* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    const int family = i->ifa_addr->sa_family;
    if ((family == AF_INET || family == AF_INET6) && !carries_full_packets(i->ifa_name, family == AF_INET ? 20 : 40)) {
      continue;
    }
    if (i->ifa_addr->sa_family == AF_INET && port4) {
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
      add({asio::ip::address_v4(b), port4});
    } else if (i->ifa_addr->sa_family == AF_INET6 && port6) {
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
      asio::ip::address_v6 a(b);
      if (a.is_link_local()) continue;  // needs a scope the peer cannot know
      add({a, port6});
    }
  }
  ::freeifaddrs(list);
  if (probe_fd >= 0) ::close(probe_fd);
  if (out.size() > paths::kMaxCandidates) out.resize(paths::kMaxCandidates);
  return out;
}

// Adds an address to probe, not a path to use: select_path() passes over it until it has answered.
// Known addresses keep their measurements, and unusable or excluded ones are ignored. It may erase
// from and grow the vector, so don't call it while iterating over cands.
void Engine::add_candidate(Conn& c, const asio::ip::udp::endpoint& addr) {
  if (addr.port() == 0 || addr.address().is_unspecified() || addr.address().is_multicast() ||
      !direct_allowed(cfg, addr.address())) {
    return;
  }
  auto& cands = c.paths.cands;
  for (const auto& k : cands) {
    if (k.addr == addr) return;
  }
  if (cands.size() >= paths::kMaxCandidates) {
    // Make room: drop the first one that never answered.
    auto it = std::find_if(cands.begin(), cands.end(), [](const paths::Candidate& k) { return !k.last_ok; });
    // If all the candidates have answered at some time, the new address is refused rather than a
    // proven one dropped.
    if (it == cands.end()) return;
    cands.erase(it);
  }
  paths::Candidate k;
  k.addr = addr;
  cands.push_back(k);
}

// Best effort: an unusable peer key, a sealing failure, a missing relay or an unknown path kind
// drops the message without a report. Offers and probes are repeated by later ticks.
void Engine::send_path_msg(const PublicKey& to, const paths::Message& m, const PacketPath& via) {
  const paths::SharedKey* key = box_.with(to);
  if (!key) return;
  auto pkt = paths::seal(cfg.key, *key, m);
  if (pkt.empty()) return;
  if (via.kind == PathKind::Direct) {
    send_udp(via.addr, pkt);
  } else if (via.kind == PathKind::Relay && relay) {
    relay->send(to, pkt);
  }
}

// One round of upkeep: probe the relay for our address, track its outages, then for each
// established connection offer, probe and choose a path. Connections left without one are closed
// last.
void Engine::paths_tick() {
  P2P_NET_THREAD_ONLY(*this);
  const auto now = Clock::now();
  // Our public address, as the relay sees it.
  // Every second until it answers, then every 10 s (NAT mappings can move).
  const auto relay_probe_every = public_addr_ ? std::chrono::seconds(10) : std::chrono::seconds(1);
  if (relay_udp_ && relay && relay->online() && (!last_relay_probe_ || now - *last_relay_probe_ >= relay_probe_every)) {
    last_relay_probe_ = now;
    // A new id for each request, so a late answer to an earlier one is not accepted in
    // on_path_packet().
    randombytes_buf(relay_probe_id_.data(), relay_probe_id_.size());
    auto req = relay::encode_probe_request(relay_probe_id_);
    send_udp(*relay_udp_, req);
  }
  // Filled at most once a tick and shared by all connections, since listing the interfaces takes
  // system calls.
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
  // Gathered here and closed after the loop, so closing can't disturb conns_ while it is being
  // walked.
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
      // The address a connection started on counts as working until its
      // probes say otherwise.
      if (cur.kind == PathKind::Direct) {
        add_candidate(c, cur.addr);
        // add_candidate() may have refused the address or already known it, so the entry is
        // searched for. Setting last_ok gives it one path lifetime to answer a probe.
        for (auto& k : st.cands) {
          if (k.addr == cur.addr) k.last_ok = now;
        }
      }
      if (mdns) {
        for (const auto& a : mdns->lookup(c.remote_key)) add_candidate(c, a);
      }
    }
    // Candidate offers travel through the relay.
    if (!mine && relay && relay->online()) mine = own_candidates();
    // The first two tests repeat the condition that filled `mine`, so it is set when dereferenced.
    // An offer goes out the first time, after each interval, and as soon as our address list
    // differs from the last one sent.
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
      // Just paths that already work are probed slowly when idle. Unanswered addresses keep the
      // quick rate, so a new path is still found promptly.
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
      const bool valid = k.last_ok && now - *k.last_ok <= paths::kPathLifetime;
      const auto every = idle && valid ? paths::kIdleProbeInterval : paths::kProbeInterval;
      if (now - k.sent < every) continue;
      paths::Message m;
      m.type = paths::MsgType::Probe;
      randombytes_buf(&m.txid, sizeof m.txid);
      // Stored for matching the Reply, and it replaces the previous id, so an answer to an older
      // probe no longer counts. k.sent is the start of the round-trip measurement.
      k.txid = m.txid;
      k.sent = now;
      PacketPath via;
      via.kind = PathKind::Direct;
      via.addr = k.addr;
      send_path_msg(c.remote_key, m, via);
    }
    // Done every tick, not just on replies, because a path also expires by the mere passing of
    // time.
    select_path(c, now);
    // Comes after select_path(), so a connection that has a working direct path is spared.
    if (relay_lost) {
      std::lock_guard lk(c.path_mu);
      if (c.path.kind == PathKind::Relay) lost.push_back(cp);
    }
  }
  for (auto& c : lost) {
    // Closing an earlier connection in the list may have changed this one's state.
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

// Picks the candidate with the lowest round-trip time among those that answered within the path
// lifetime, else the relay, else leaves the path alone. Equal times keep the earlier candidate,
// and one not yet measured, with an rtt of zero, ranks first.
void Engine::select_path(Conn& c, Clock::time_point now) {
  const paths::Candidate* best = nullptr;
  for (const auto& k : c.paths.cands) {
    if (!k.last_ok || now - *k.last_ok > paths::kPathLifetime) continue;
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
  // Comparison and assignment share one lock, so other holders of path_mu see either the old path
  // or the new one whole.
  std::lock_guard lk(c.path_mu);
  if (c.path.kind != next.kind || c.path.addr != next.addr) {
    VLOG_DEBUG("velmora_net", "path of connection {}: {}", c.serial,
               next.kind == PathKind::Direct ? "direct " + next.addr.address().to_string() + ":" +
                                                   std::to_string(next.addr.port())
                                             : std::string("relay"));
  }
  c.path = next;
}

// Returns true if the packet was a path message and has been dealt with, false if it is not one
// for us. The cheap tests on shape, sender and connection come before any decryption.
bool Engine::on_path_packet(std::span<const std::uint8_t> pkt, const PacketPath& from) {
  // The relay's answer to our address probe.
  if (from.kind == PathKind::Direct && relay_udp_ && from.addr == *relay_udp_) {
    auto r = relay::parse_probe_reply(pkt);
    if (r && r->id == relay_probe_id_) {
      // From now on the relay is probed every 10 s. A changed address alters own_candidates(), so
      // the next tick sends new offers.
      public_addr_ = r->observed;
      return true;
    }
    return false;
  }
  auto sender = paths::sender_of(pkt);
  if (!sender) return false;
  // The relay says which peer it forwards for, and the key inside the packet must agree.
  if (from.kind == PathKind::Relay && from.relay_peer != *sender) return false;
  // Only peers we hold a connection with are answered.
  std::vector<Conn*> of_peer;
  // There may be several connections to one peer; what the message tells is applied to each of
  // them.
  for (auto& [_, c] : conns_) {
    if (c->state == Conn::State::Established && c->remote_key == *sender) of_peer.push_back(c.get());
  }
  if (of_peer.empty()) return false;
  const paths::SharedKey* key = box_.with(*sender);
  if (!key) return false;
  auto m = paths::open(*key, *sender, pkt);
  if (!m) return false;
  const auto now = Clock::now();
  switch (m->type) {
    case paths::MsgType::Probe: {
      // A Probe that came by the relay proves nothing about a direct path. It is consumed without
      // an answer.
      if (from.kind != PathKind::Direct || !direct_allowed(cfg, from.addr.address())) return true;
      paths::Message reply;
      reply.type = paths::MsgType::Reply;
      // The echoed txid lets the sender match its probe, and the address tells it how it looks
      // from here, behind any NAT. The reply goes back to that same address, so its arrival proves
      // both directions.
      reply.txid = m->txid;
      reply.addrs = {from.addr};
      send_path_msg(*sender, reply, from);
      // The address the peer's probe came from is a candidate too.
      for (Conn* c : of_peer) add_candidate(*c, from.addr);
      return true;
    }
    case paths::MsgType::Reply: {
      if (from.kind != PathKind::Direct) return true;
      for (Conn* c : of_peer) {
        for (auto& k : c->paths.cands) {
          // Counts just when it comes from the probed address and carries the id still
          // outstanding. Clearing the id below makes a duplicate reply fail this test.
          if (k.addr != from.addr || k.txid != m->txid) continue;
          k.txid.reset();
          auto rtt = std::chrono::duration_cast<std::chrono::nanoseconds>(now - k.sent);
          // The first sample is taken as it is; later ones weigh one eighth. An rtt of 40 ms and a
          // sample of 80 ms give (280 + 80) / 8 = 45 ms.
          k.rtt = k.rtt.count() == 0 ? rtt : (k.rtt * 7 + rtt) / 8;
          // Must be worked out before last_ok is overwritten on the next line.
          bool was_ok = k.last_ok && now - *k.last_ok <= paths::kPathLifetime;
          k.last_ok = now;
          const auto& observed = m->addrs.front();
          if (std::find(reflexive_.begin(), reflexive_.end(), observed) == reflexive_.end()) {
            // The newest few: a NAT may move our mapping.
            if (reflexive_.size() >= 4) reflexive_.erase(reflexive_.begin());
            reflexive_.push_back(observed);
          }
          // A path that has just begun to work is put to use at once; changes among paths already
          // working wait for the next tick.
          if (!was_ok) select_path(*c, now);
        }
      }
      return true;
    }
    // Offers are taken by either route, since they just add addresses to probe. No traffic moves
    // to one until it answers.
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
