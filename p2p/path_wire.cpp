// Path messages: their encoding, sealing and the replay window.
#include "p2p/path_wire.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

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

BoxKeys box_keys(const NodeKey& key) {
  BoxKeys k;
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, key.secret.data());
  crypto_sign_ed25519_sk_to_curve25519(k.sk.data(), sk);
  crypto_scalarmult_base(k.pk.data(), k.sk.data());
  sodium_memzero(sk, sizeof sk);
  return k;
}

bool looks_like_probe(std::span<const std::uint8_t> pkt) {
  if (pkt.size() < kPrefix + crypto_box_MACBYTES + kFixed) return false;
  std::uint32_t v = std::uint32_t{pkt[1]} << 24 | std::uint32_t{pkt[2]} << 16 | std::uint32_t{pkt[3]} << 8 | pkt[4];
  return pkt[0] == 0xC3 && v == kProbeVersion && pkt[5] == 0 && pkt[6] == 0;
}

std::optional<SharedKey> shared_key(const BoxKeys& own, const PublicKey& peer) {
  std::array<std::uint8_t, 32> peer_x{};
  if (crypto_sign_ed25519_pk_to_curve25519(peer_x.data(), peer.data()) != 0) return std::nullopt;
  SharedKey k;
  if (crypto_box_beforenm(k.data(), peer_x.data(), own.sk.data()) != 0) return std::nullopt;
  return k;
}

SharedKeys::~SharedKeys() { clear(); }

SharedKeys& SharedKeys::operator=(SharedKeys&& o) noexcept {
  if (this != &o) {
    clear();
    own_ = o.own_;
    keys_ = std::move(o.keys_);
    o.keys_.clear();
  }
  return *this;
}

void SharedKeys::clear() {
  for (auto& [_, k] : keys_) sodium_memzero(k.data(), k.size());
  keys_.clear();
}

const SharedKey* SharedKeys::with(const PublicKey& peer) {
  auto it = keys_.find(peer);
  if (it != keys_.end()) return &it->second;
  auto k = shared_key(own_, peer);
  if (!k) return nullptr;
  if (keys_.size() >= kMaxKeys) clear();
  return &keys_.emplace(peer, *k).first->second;
}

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

}  // namespace velmora::p2p
