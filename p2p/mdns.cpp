#include "p2p/mdns.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "platform/netif.h"
#include "platform/socket_options.h"
#include "rt/ascii.h"
#include "rt/log.h"

namespace velmora::p2p {

namespace mdns {
namespace {

constexpr std::uint16_t kTypeA = 1, kTypePtr = 12, kTypeTxt = 16, kTypeSrv = 33, kTypeAny = 255;
constexpr std::uint16_t kClassIn = 1;
constexpr std::uint32_t kTtl = 120;

std::optional<PublicKey> unhex_key(std::string_view s) {
  PublicKey k{};
  if (!ascii::unhex(s, k)) return std::nullopt;
  return k;
}

// Appends DNS fields to b in network byte order, high byte first: u16(0x8400) adds 84 00, and
// u32(120) adds 00 00 00 78.
struct Writer {
  std::vector<std::uint8_t> b;
  void u8(std::uint8_t v) { b.push_back(v); }
  void u16(std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  // Writes each dot-separated part as a length byte and its characters, without compression.
  // "_x._udp.local" becomes lengths 2, 4 and 5 with their text and a closing zero, 15 bytes in
  // all.
  void name(const std::string& dotted) {
    std::size_t pos = 0;
    while (pos < dotted.size()) {
      auto dot = dotted.find('.', pos);
      if (dot == std::string::npos) dot = dotted.size();
      u8(static_cast<std::uint8_t>(dot - pos));
      b.insert(b.end(), dotted.begin() + static_cast<long>(pos), dotted.begin() + static_cast<long>(dot));
      pos = dot + 1;
    }
    u8(0);
  }
  // Record header; returns where the data length goes.
  std::size_t record(const std::string& owner, std::uint16_t type, bool flush) {
    name(owner);
    u16(type);
    // The top bit of the class is the mDNS cache-flush flag: receivers replace what they hold for
    // this name and type. It suits records with one owner; the PTR name is shared by all nodes, so
    // that record goes without it.
    u16(flush ? (kClassIn | 0x8000) : kClassIn);
    u32(kTtl);
    std::size_t at = b.size();
    u16(0);
    return at;
  }
  // Fills in the length left open by record(), so it must run right after the record's data and
  // before the next record. `at` is an index because the vector may reallocate meanwhile. With at
  // = 50 and 56 bytes written, the length is 4.
  void end_record(std::size_t at) {
    std::size_t len = b.size() - at - 2;
    b[at] = static_cast<std::uint8_t>(len >> 8);
    b[at + 1] = static_cast<std::uint8_t>(len);
  }
};

// Bounds-checked cursor over a message. A short read returns 0, leaves pos alone and clears ok,
// which no method sets again, so callers can read several fields and test ok once before trusting
// them.
struct Reader {
  std::span<const std::uint8_t> m;
  std::size_t pos = 0;
  bool ok = true;
  std::uint8_t u8() {
    if (pos + 1 > m.size()) return ok = false, 0;
    return m[pos++];
  }
  std::uint16_t u16() {
    if (pos + 2 > m.size()) return ok = false, 0;
    std::uint16_t v = static_cast<std::uint16_t>(m[pos] << 8 | m[pos + 1]);
    pos += 2;
    return v;
  }
  std::uint32_t u32() {
    std::uint32_t hi = u16();
    return hi << 16 | u16();
  }
  // A name at `pos` (compression pointers followed, at most 32 of them).
  std::string name() {
    std::string out;
    // p walks the name while pos moves just once: past the closing zero, or past the first
    // pointer. Reading then resumes after the name as it stands in the record, wherever the
    // pointers led.
    std::size_t p = pos;
    bool jumped = false;
    for (int hops = 0; ok;) {
      if (p >= m.size()) return ok = false, std::string{};
      std::uint8_t len = m[p];
      if (len == 0) {
        if (!jumped) pos = p + 1;
        break;
      }
      // Two set top bits mark a pointer whose other 14 bits are an offset from the message start:
      // C0 0C points to byte 12, right after the header. The hop limit ends pointer loops.
      if ((len & 0xC0) == 0xC0) {
        if (p + 1 >= m.size() || ++hops > 32) return ok = false, std::string{};
        std::size_t target = static_cast<std::size_t>((len & 0x3F) << 8 | m[p + 1]);
        if (!jumped) pos = p + 2;
        jumped = true;
        p = target;
        continue;
      }
      if (len & 0xC0) return ok = false, std::string{};
      if (p + 1 + len > m.size() || out.size() > 255) return ok = false, std::string{};
      if (!out.empty()) out += '.';
      out.append(reinterpret_cast<const char*>(m.data() + p + 1), len);
      p += 1 + len;
    }
    // DNS names compare without regard to case. service_domain() lowers its text too, so plain ==
    // works in the callers.
    return ascii::lower(out);
  }
};

// Half the key gives 32 hex digits, which fits the 63-byte limit of a DNS label; the full 64
// digits would not. The whole key travels in the TXT record.
std::string instance_label(const PublicKey& k) { return ascii::hex({k.data(), 16}); }

std::vector<std::uint8_t> signed_bytes(const Announcement& a) {
  std::vector<std::uint8_t> m(kSignLabel.begin(), kSignLabel.end());
  m.insert(m.end(), a.key.begin(), a.key.end());
  m.push_back(static_cast<std::uint8_t>(a.port >> 8));
  m.push_back(static_cast<std::uint8_t>(a.port));
  m.push_back(static_cast<std::uint8_t>(a.addrs.size()));
  for (const auto& ip : a.addrs) {
    auto b = ip.to_bytes();
    m.insert(m.end(), b.begin(), b.end());
  }
  for (int i = 7; i >= 0; --i) m.push_back(static_cast<std::uint8_t>(a.fresh >> (8 * i)));
  return m;
}

}  // namespace

void sign(const NodeKey& key, Announcement& a) {
  if (a.addrs.size() > kMaxAddrs) a.addrs.resize(kMaxAddrs);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, key.secret.data());
  auto m = signed_bytes(a);
  std::array<std::uint8_t, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, m.data(), m.size(), sk);
  sodium_memzero(sk, sizeof sk);
  a.sig = sig;
}

bool verify(const Announcement& a) {
  if (!a.sig || a.addrs.size() > kMaxAddrs) return false;
  auto m = signed_bytes(a);
  return crypto_sign_verify_detached(a.sig->data(), m.data(), m.size(), a.key.data()) == 0;
}

std::string service_domain(const std::string& service) { return "_" + ascii::lower(service) + "._udp.local"; }

std::vector<std::uint8_t> encode_query(const std::string& service) {
  Writer w;
  w.u16(0);  // id
  w.u16(0);  // standard query
  w.u16(1);
  w.u16(0);
  w.u16(0);
  w.u16(0);
  w.name(service_domain(service));
  w.u16(kTypePtr);
  w.u16(kClassIn);
  return std::move(w.b);
}

std::vector<std::uint8_t> encode_announcement(const std::string& service, const Announcement& a) {
  const std::string domain = service_domain(service);
  const std::string inst = instance_label(a.key) + "." + domain;
  const std::string host = instance_label(a.key) + ".local";
  Writer w;
  w.u16(0);
  w.u16(0x8400);  // response, authoritative
  w.u16(0);
  w.u16(3);
  w.u16(0);
  w.u16(static_cast<std::uint16_t>(a.addrs.size()));
  auto at = w.record(domain, kTypePtr, false);
  w.name(inst);
  w.end_record(at);
  at = w.record(inst, kTypeSrv, true);
  w.u16(0);
  w.u16(0);
  w.u16(a.port);
  w.name(host);
  w.end_record(at);
  at = w.record(inst, kTypeTxt, true);
  std::vector<std::string> txt{"key=" + ascii::hex(a.key)};
  if (a.sig) {
    std::array<std::uint8_t, 8> t{};
    for (int i = 0; i < 8; ++i) t[i] = static_cast<std::uint8_t>(a.fresh >> (8 * (7 - i)));
    txt.push_back("t=" + ascii::hex(t));
    txt.push_back("sig=" + ascii::hex(*a.sig));
  }
  for (const auto& entry : txt) {
    w.u8(static_cast<std::uint8_t>(entry.size()));
    w.b.insert(w.b.end(), entry.begin(), entry.end());
  }
  w.end_record(at);
  for (const auto& addr : a.addrs) {
    at = w.record(host, kTypeA, true);
    auto bytes = addr.to_bytes();
    w.b.insert(w.b.end(), bytes.begin(), bytes.end());
    w.end_record(at);
  }
  return std::move(w.b);
}

bool is_query_for(std::span<const std::uint8_t> msg, const std::string& service) {
  Reader r{msg};
  r.u16();
  std::uint16_t flags = r.u16();
  std::uint16_t qd = r.u16();
  r.u16();
  r.u16();
  r.u16();
  // One test covers all six header reads. The top flag bit marks a response, so an announcement is
  // not taken for a query.
  if (!r.ok || (flags & 0x8000)) return false;
  const std::string domain = service_domain(service);
  for (std::uint16_t i = 0; i < qd && r.ok; ++i) {
    std::string n = r.name();
    std::uint16_t type = r.u16();
    r.u16();
    if (r.ok && n == domain && (type == kTypePtr || type == kTypeAny)) return true;
  }
  return false;
}

std::vector<Announcement> parse_announcements(std::span<const std::uint8_t> msg, const std::string& service) {
  Reader r{msg};
  r.u16();
  std::uint16_t flags = r.u16();
  std::uint16_t qd = r.u16(), an = r.u16(), ns = r.u16(), ar = r.u16();
  if (!r.ok || !(flags & 0x8000)) return {};
  for (std::uint16_t i = 0; i < qd && r.ok; ++i) {
    r.name();
    r.u16();
    r.u16();
  }
  const std::string domain = service_domain(service);
  std::vector<std::string> instances;
  std::map<std::string, std::pair<std::uint16_t, std::string>> srv;  // instance -> port, host
  std::map<std::string, PublicKey> keys;
  std::map<std::string, std::uint64_t> freshness;
  std::map<std::string, std::array<std::uint8_t, 64>> sigs;
  std::map<std::string, std::vector<asio::ip::address_v4>> hosts;
  const std::size_t total = std::size_t{an} + ns + ar;
  for (std::size_t i = 0; i < total && r.ok; ++i) {
    std::string owner = r.name();
    std::uint16_t type = r.u16();
    r.u16();
    r.u32();
    std::uint16_t len = r.u16();
    if (!r.ok || r.pos + len > msg.size()) return {};
    const std::size_t end = r.pos + len;
    if (type == kTypePtr && owner == domain) {
      std::string target = r.name();
      if (r.ok && target.size() > domain.size() && target.ends_with("." + domain)) instances.push_back(target);
    } else if (type == kTypeSrv && len >= 7) {
      r.u16();
      r.u16();
      std::uint16_t port = r.u16();
      std::string host = r.name();
      if (r.ok) srv[owner] = {port, host};
    } else if (type == kTypeTxt) {
      std::size_t p = r.pos;
      while (p < end) {
        std::size_t n = msg[p];
        if (p + 1 + n > end) break;
        std::string_view entry(reinterpret_cast<const char*>(msg.data() + p + 1), n);
        if (entry.starts_with("key=")) {
          if (auto k = unhex_key(entry.substr(4))) keys[owner] = *k;
        } else if (entry.starts_with("t=")) {
          std::array<std::uint8_t, 8> t{};
          if (ascii::unhex(entry.substr(2), t)) {
            std::uint64_t v = 0;
            for (auto b : t) v = v << 8 | b;
            freshness[owner] = v;
          }
        } else if (entry.starts_with("sig=")) {
          std::array<std::uint8_t, 64> sig{};
          if (ascii::unhex(entry.substr(4), sig)) sigs[owner] = sig;
        }
        p += 1 + n;
      }
    } else if (type == kTypeA && len == 4) {
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), msg.data() + r.pos, 4);
      hosts[owner].push_back(asio::ip::address_v4(b));
    }
    if (!r.ok) return {};
    r.pos = end;
  }
  if (!r.ok) return {};
  std::vector<Announcement> out;
  for (const auto& inst : instances) {
    auto s = srv.find(inst);
    auto k = keys.find(inst);
    if (s == srv.end() || k == keys.end() || s->second.first == 0) continue;
    Announcement a;
    a.key = k->second;
    a.port = s->second.first;
    if (auto h = hosts.find(s->second.second); h != hosts.end()) a.addrs = h->second;
    auto t = freshness.find(inst);
    auto g = sigs.find(inst);
    if (t != freshness.end() && g != sigs.end()) {
      a.fresh = t->second;
      a.sig = g->second;
    }
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace mdns

namespace {
const asio::ip::address_v4 kGroup = asio::ip::make_address_v4("224.0.0.251");
}

Mdns::Mdns(Tag, asio::io_context& io, std::string service, const NodeKey& own_key, std::uint16_t port)
    : sock_(io), timer_(io), answer_timer_(io), service_(std::move(service)), own_key_(own_key), port_(port) {
  // The freshness values go on rising across restarts while the clock does.
  fresh_ = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

Mdns::~Mdns() { sodium_memzero(own_key_.secret.data(), own_key_.secret.size()); }

Result<std::shared_ptr<Mdns>> Mdns::start(asio::io_context& io, std::string service, const NodeKey& own_key,
                                          std::uint16_t port) {
  auto m = std::make_shared<Mdns>(Tag{}, io, std::move(service), own_key, port);
  std::error_code ec;
  m->sock_.open(asio::ip::udp::v4(), ec);
  if (!ec) m->sock_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) {
    platform::sockopt::set_reuse_port(m->sock_.native_handle());
    m->sock_.set_option(asio::ip::multicast::enable_loopback(true), ec);
  }
  if (!ec) m->sock_.set_option(asio::ip::multicast::hops(255), ec);
  if (!ec) m->sock_.bind({asio::ip::address_v4::any(), kMdnsPort}, ec);
  if (ec) return Error("multicast DNS: " + ec.message());
  std::weak_ptr<Mdns> weak = m;
  asio::post(io, [weak] {
    if (auto s = weak.lock()) {
      s->refresh_interfaces(true);
      s->arm_read();
      s->announce();
      s->query();
      s->schedule_announce();
    }
  });
  return m;
}

void Mdns::close() {
  closed_ = true;
  std::error_code ec;
  timer_.cancel();
  answer_timer_.cancel();
  sock_.close(ec);
}

void Mdns::refresh_interfaces(bool force) {
  const auto now = std::chrono::steady_clock::now();
  if (!force && if_read_ && now - *if_read_ < kInterfaceCache) return;
  if_read_ = now;
  auto list = platform::netif::interfaces();
  if (!list) return;
  std::vector<asio::ip::address_v4> found;
  for (const auto& i : *list) {
    if (i.ipv6 || !i.up || !i.multicast || i.loopback) continue;
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), i.address.data(), 4);
    found.emplace_back(b);
  }
  if (found.size() > mdns::kMaxAddrs) found.resize(mdns::kMaxAddrs);
  for (const auto& a : found) {
    if (std::find(if_addrs_.begin(), if_addrs_.end(), a) != if_addrs_.end()) continue;
    std::error_code ec;
    sock_.set_option(asio::ip::multicast::join_group(kGroup, a), ec);
    if (ec && ec != std::errc::address_in_use) VLOG_DEBUG("velmora_net", "mDNS join on {}: {}", a.to_string(), ec.message());
  }
  if_addrs_ = std::move(found);
}

// The outgoing interface is a socket-wide option, so it is set before each send, giving one
// datagram per interface. An error on one doesn't stop the others.
void Mdns::send_all(const std::vector<std::uint8_t>& msg) {
  for (const auto& a : if_addrs_) {
    std::error_code ec;
    sock_.set_option(asio::ip::multicast::outbound_interface(a), ec);
    if (!ec) sock_.send_to(asio::buffer(msg), asio::ip::udp::endpoint(kGroup, kMdnsPort), 0, ec);
  }
}

void Mdns::announce() {
  if (closed_) return;
  refresh_interfaces();
  mdns::Announcement a{own_key_.public_key, port_, if_addrs_, ++fresh_, std::nullopt};
  mdns::sign(own_key_, a);
  last_sent_ = std::chrono::steady_clock::now();
  send_all(mdns::encode_announcement(service_, a));
}

void Mdns::answer_query() {
  // However many queries come, one announcement per kAnswerGap: the first
  // at once, the next ones gathered into one at the end of the gap.
  const auto now = std::chrono::steady_clock::now();
  if (answer_pending_) {
    // The gathered answer is on its way (its timer may be due and not yet
    // run: answering now as well would send two).
    ++answers_deferred_;
    return;
  }
  if (!last_sent_ || now - *last_sent_ >= kAnswerGap) {
    announce();
    return;
  }
  ++answers_deferred_;
  answer_pending_ = true;
  answer_timer_.expires_at(*last_sent_ + kAnswerGap);
  std::weak_ptr<Mdns> weak = shared_from_this();
  answer_timer_.async_wait([weak](std::error_code ec) {
    auto s = weak.lock();
    if (!s) return;
    s->answer_pending_ = false;
    if (ec || s->closed_) return;
    s->announce();
  });
}

void Mdns::query() {
  if (closed_) return;
  auto now = std::chrono::steady_clock::now();
  // A refused call leaves last_query_ as it was: of calls at 0, 300 and 600 ms, the first and
  // third are sent.
  if (last_query_ && now - *last_query_ < std::chrono::milliseconds(500)) return;
  last_query_ = now;
  refresh_interfaces();
  send_all(mdns::encode_query(service_));
}

void Mdns::schedule_announce() {
  // Quick repeats at start (RFC 6762 section 8.3), then a steady beat.
  auto wait = announces_ < 3 ? std::chrono::seconds(1) : std::chrono::seconds(20);
  ++announces_;
  timer_.expires_after(wait);
  std::weak_ptr<Mdns> weak = shared_from_this();
  timer_.async_wait([weak](std::error_code ec) {
    auto s = weak.lock();
    if (ec || !s || s->closed_) return;
    s->announce();
    s->schedule_announce();
  });
}

void Mdns::arm_read() {
  if (closed_) return;
  std::weak_ptr<Mdns> weak = shared_from_this();
  sock_.async_receive_from(asio::buffer(buf_), from_, [weak](std::error_code ec, std::size_t n) {
    auto s = weak.lock();
    // An aborted read ends the loop, while other errors just arm the next one. buf_ and from_ are
    // reused, so the next read starts after on_message() has returned.
    if (!s || s->closed_ || ec == asio::error::operation_aborted) return;
    if (!ec) s->on_message({s->buf_.data(), n}, s->from_);
    s->arm_read();
  });
}

void Mdns::on_message(std::span<const std::uint8_t> msg, const asio::ip::udp::endpoint&) {
  if (mdns::is_query_for(msg, service_)) {
    answer_query();
    return;
  }
  auto found = mdns::parse_announcements(msg, service_);
  if (found.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  for (const auto& a : found) {
    if (a.key == own_key_.public_key) continue;
    // Cheap checks first: a key nobody here wants, an unsigned or stale
    // announcement cost no signature check and leave nothing behind.
    if (!wanted_ || !wanted_(a.key) || !a.sig) {
      ++dropped_;
      continue;
    }
    auto it = seen_.find(a.key);
    if (it != seen_.end() && now - it->second.when <= kFreshMemory && a.fresh <= it->second.fresh) {
      ++dropped_;
      continue;
    }
    if (!mdns::verify(a)) {
      ++dropped_;
      continue;
    }
    Seen s;
    // Only the signed addresses: the packet's source proves nothing.
    for (const auto& ip : a.addrs) {
      asio::ip::udp::endpoint e(ip, a.port);
      if (std::find(s.addrs.begin(), s.addrs.end(), e) == s.addrs.end()) s.addrs.push_back(e);
    }
    s.when = now;
    s.fresh = a.fresh;
    if (it == seen_.end()) {
      std::erase_if(seen_, [&](const auto& e) { return now - e.second.when > kFreshMemory; });
      if (seen_.size() >= kMaxSeen) {
        auto oldest = std::min_element(seen_.begin(), seen_.end(),
                                       [](const auto& x, const auto& y) { return x.second.when < y.second.when; });
        seen_.erase(oldest);
      }
      it = seen_.emplace(a.key, std::move(s)).first;
    } else {
      it->second = std::move(s);
    }
    if (on_announcement) on_announcement(a.key, it->second.addrs);
  }
}

std::vector<asio::ip::udp::endpoint> Mdns::lookup(const PublicKey& key) const {
  auto it = seen_.find(key);
  if (it == seen_.end()) return {};
  // Announcements repeat every 20 s: three missed ones mean the node is gone.
  if (std::chrono::steady_clock::now() - it->second.when > kAddrLifetime) return {};
  return it->second.addrs;
}

}  // namespace velmora::p2p
