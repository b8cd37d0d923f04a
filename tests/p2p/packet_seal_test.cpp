// Protection of short-header packets away from the network thread: what
// apply_seal writes must be the very packet QUIC's own protection makes
// (checked against a reference written here straight on GnuTLS: AEAD with
// the nonce iv ^ pn, header mask from AES of the sample), and open_short
// must undo it, give back header, payload and nonce, and open nothing it
// should not.
#include "p2p/packet_seal.h"

#include <gnutls/crypto.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace velmora::p2p {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kCid = 8;

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + 7 * i + (i >> 3));
  return b;
}

struct Suite {
  const char* name;
  gnutls_cipher_algorithm_t aead;
  gnutls_cipher_algorithm_t cbc;  // the block cipher of its header protection
  std::size_t keylen;
};
const Suite kSuites[] = {
    {"AES-128-GCM", GNUTLS_CIPHER_AES_128_GCM, GNUTLS_CIPHER_AES_128_CBC, 16},
    {"AES-256-GCM", GNUTLS_CIPHER_AES_256_GCM, GNUTLS_CIPHER_AES_256_CBC, 32},
};

// Key material of one direction.
struct Material {
  Bytes key, iv, hp;
  explicit Material(const Suite& s, std::uint8_t seed)
      : key(pattern(s.keylen, seed)), iv(pattern(kAeadNonce, seed + 1)), hp(pattern(s.keylen, seed + 2)) {}
};

// ---- the reference, on GnuTLS alone ----

Bytes ref_nonce(const Bytes& iv, std::uint64_t pn) {
  Bytes n = iv;
  for (int i = 0; i < 8; ++i) n[kAeadNonce - 1 - i] ^= static_cast<std::uint8_t>(pn >> (8 * i));
  return n;
}

// AES of one block: CBC with a zero IV is ECB for the first block.
Bytes ref_mask(const Suite& s, const Bytes& hp, const std::uint8_t* sample) {
  gnutls_cipher_hd_t h;
  gnutls_datum_t k{const_cast<std::uint8_t*>(hp.data()), static_cast<unsigned>(hp.size())};
  std::uint8_t zero[16] = {};
  gnutls_datum_t iv{zero, 16};
  EXPECT_EQ(gnutls_cipher_init(&h, s.cbc, &k, &iv), 0);
  Bytes block(sample, sample + 16);
  EXPECT_EQ(gnutls_cipher_encrypt(h, block.data(), block.size()), 0);
  gnutls_cipher_deinit(h);
  block.resize(5);
  return block;
}

// header: first byte (unmasked) .. packet number; returns the protected packet.
Bytes ref_protect(const Suite& s, const Material& m, const Bytes& header, const Bytes& plain, std::uint64_t pn) {
  gnutls_aead_cipher_hd_t h;
  gnutls_datum_t k{const_cast<std::uint8_t*>(m.key.data()), static_cast<unsigned>(m.key.size())};
  EXPECT_EQ(gnutls_aead_cipher_init(&h, s.aead, &k), 0);
  const Bytes nonce = ref_nonce(m.iv, pn);
  Bytes ct(plain.size() + kAeadTag);
  std::size_t ctlen = ct.size();
  EXPECT_EQ(gnutls_aead_cipher_encrypt(h, nonce.data(), nonce.size(), header.data(), header.size(), kAeadTag,
                                       plain.data(), plain.size(), ct.data(), &ctlen),
            0);
  gnutls_aead_cipher_deinit(h);
  Bytes pkt = header;
  pkt.insert(pkt.end(), ct.begin(), ct.end());
  const std::size_t pnlen = (header[0] & 3u) + 1;
  const std::size_t pn_off = header.size() - pnlen;
  const Bytes mask = ref_mask(s, m.hp, pkt.data() + pn_off + 4);
  pkt[0] ^= mask[0] & 0x1f;
  for (std::size_t i = 0; i < pnlen; ++i) pkt[pn_off + i] ^= mask[1 + i];
  return pkt;
}

// A short header: fixed bit, key phase, packet number length; the ID; the
// low `pnlen` bytes of `pn`.
Bytes short_header(int key_phase, std::size_t pnlen, std::uint64_t pn) {
  Bytes h{static_cast<std::uint8_t>(0x40 | (key_phase << 2) | (pnlen - 1))};
  const Bytes cid = pattern(kCid, 0xc0);
  h.insert(h.end(), cid.begin(), cid.end());
  for (std::size_t i = pnlen; i-- > 0;) h.push_back(static_cast<std::uint8_t>(pn >> (8 * i)));
  return h;
}

std::shared_ptr<const PacketKey> packet_key(const Suite& s, const Material& m) {
  return PacketKey::make(s.aead, m.key.data(), m.key.size(), m.iv.data(), m.iv.size());
}
std::shared_ptr<const HeaderKey> header_key(const Suite& s, const Material& m) {
  return HeaderKey::make(s.aead, m.hp.data(), m.hp.size());
}

// Seals header || plain (written unprotected at `off` of a datagram, with
// `tail` bytes of something else after it) as the sender thread does.
Bytes seal_with(const PacketKey& key, const HeaderKey& hp, const Bytes& header, const Bytes& plain, std::uint64_t pn,
                std::size_t off, std::size_t tail, bool* ok) {
  Bytes dg = pattern(off, 0x11);
  dg.insert(dg.end(), header.begin(), header.end());
  dg.insert(dg.end(), plain.begin(), plain.end());
  dg.resize(dg.size() + kAeadTag);
  const Bytes after = pattern(tail, 0x22);
  dg.insert(dg.end(), after.begin(), after.end());
  PendingSeal s;
  s.key = &key;
  s.hp = &hp;
  s.off = static_cast<std::uint16_t>(off);
  s.hdlen = static_cast<std::uint16_t>(header.size());
  s.len = static_cast<std::uint16_t>(plain.size());
  s.nonce = key.nonce(pn);
  *ok = apply_seal(dg.data(), dg.size(), s);
  EXPECT_EQ(s.key, nullptr) << "the seal keeps its key after use";
  EXPECT_EQ(dg.size(), off + header.size() + plain.size() + kAeadTag + tail);
  // What lies around the packet is left alone.
  EXPECT_EQ(Bytes(dg.begin(), dg.begin() + off), pattern(off, 0x11));
  EXPECT_EQ(Bytes(dg.end() - tail, dg.end()), after);
  return Bytes(dg.begin() + off, dg.end() - tail);
}

// Both suites, every packet-number length, both key phases, a packet alone
// and one after another in its datagram, payloads from the least that
// gives a sample to a full packet: byte for byte the reference's; opened,
// the header and payload come back with the nonce of that packet number
// and the largest number seen moves to it.
TEST(PacketSeal, SealedAsTheReferenceAndOpenedBack) {
  for (const Suite& suite : kSuites) {
    const Material m(suite, 0x30);
    const auto key = packet_key(suite, m);
    const auto hp = header_key(suite, m);
    ASSERT_TRUE(key && hp) << suite.name;
    for (std::size_t pnlen = 1; pnlen <= 4; ++pnlen) {
      // The sample begins 4 bytes past the packet number's start: a
      // 1-byte number needs 3 payload bytes at least.
      for (std::size_t plen : {4 - pnlen, std::size_t{37}, std::size_t{1100}}) {
        for (int phase = 0; phase < 2; ++phase) {
          const std::uint64_t pn = 0x1c2d3e4f5aull + pnlen * 1000 + plen;
          SCOPED_TRACE(std::string(suite.name) + " pnlen " + std::to_string(pnlen) + " payload " +
                       std::to_string(plen) + " phase " + std::to_string(phase));
          const Bytes header = short_header(phase, pnlen, pn);
          const Bytes plain = pattern(plen, static_cast<std::uint8_t>(plen));
          const Bytes want = ref_protect(suite, m, header, plain, pn);
          const auto nonce = key->nonce(pn);
          EXPECT_EQ(Bytes(nonce.begin(), nonce.end()), ref_nonce(m.iv, pn));
          for (std::size_t off : {std::size_t{0}, std::size_t{61}}) {
            bool ok = false;
            const Bytes got = seal_with(*key, *hp, header, plain, pn, off, off ? 40 : 0, &ok);
            ASSERT_TRUE(ok) << "offset " << off;
            EXPECT_EQ(got, want) << "offset " << off;
          }

          OpenKeys keys;
          keys.hp = header_key(suite, m);
          keys.phase[phase] = packet_key(suite, m);
          keys.largest = static_cast<std::int64_t>(pn) - 3;  // a few lost before it
          Bytes pkt = want;
          Bytes out(pkt.size());
          OpenedPacket o;
          open_short(pkt.data(), pkt.size(), kCid, keys, out.data(), o);
          ASSERT_NE(o.plain, nullptr);
          EXPECT_EQ(Bytes(pkt.begin(), pkt.begin() + header.size()), header) << "header mask not removed";
          EXPECT_EQ(o.sample, pkt.data() + 1 + kCid + 4);
          EXPECT_EQ(o.ct, pkt.data() + header.size());
          EXPECT_EQ(o.ctlen, plain.size() + kAeadTag);
          EXPECT_EQ(Bytes(o.ct, o.ct + o.ctlen), Bytes(want.begin() + header.size(), want.end()))
              << "the payload ngtcp2 decrypts was changed";
          EXPECT_EQ(Bytes(o.nonce.begin(), o.nonce.end()), ref_nonce(m.iv, pn));
          EXPECT_EQ(Bytes(o.plain, o.plain + plain.size()), plain);
          EXPECT_EQ(keys.largest.load(), static_cast<std::int64_t>(pn));
        }
      }
    }
  }
}

// Packets opened out of order: the largest number only moves up, and a
// late packet still decodes to its own number (nonce) from it.
TEST(PacketSeal, LargestOnlyMovesUp) {
  const Suite& suite = kSuites[0];
  const Material m(suite, 0x50);
  OpenKeys keys;
  keys.hp = header_key(suite, m);
  keys.phase[0] = packet_key(suite, m);
  keys.largest = 0xff;
  const Bytes plain = pattern(50, 3);
  for (std::uint64_t pn : {0x100ull, 0x105ull, 0x102ull, 0x106ull}) {
    SCOPED_TRACE(pn);
    const std::int64_t before = keys.largest;
    Bytes pkt = ref_protect(suite, m, short_header(0, 1, pn), plain, pn);
    Bytes out(pkt.size());
    OpenedPacket o;
    open_short(pkt.data(), pkt.size(), kCid, keys, out.data(), o);
    ASSERT_NE(o.plain, nullptr);
    EXPECT_EQ(Bytes(o.nonce.begin(), o.nonce.end()), ref_nonce(m.iv, pn));
    EXPECT_EQ(keys.largest.load(), std::max<std::int64_t>(before, static_cast<std::int64_t>(pn)));
  }
}

TEST(PacketSeal, DecodePacketNumber) {
  struct Case {
    std::uint64_t truncated;
    std::size_t pnlen;
    std::int64_t largest;
    std::uint64_t want;
  };
  const Case cases[] = {
      {0x9b32, 2, 0xa82f30ea, 0xa82f9b32},  // the example QUIC's transport document gives
      {0x00, 1, -1, 0},                     // nothing seen yet
      {0x05, 1, -1, 5},
      {0xff, 1, -1, 0xff},                  // above the window: none below 0 to take
      {0x01, 1, 0xfe, 0x101},               // wraps forward into the next window
      {0x00, 1, 0x1fe, 0x200},
      {0xfe, 1, 0x101, 0xfe},               // wraps back: a late packet of the window before
      {0x81, 1, 0x100, 0x181},              // half a window ahead: still ahead
      {0x82, 1, 0x100, 0x82},               // past it: behind instead
      {0x40, 1, 0x1bf, 0x240},              // half a window behind: taken as ahead
      {0x41, 1, 0x1bf, 0x141},              // within it: behind
      {0xfffe, 2, 0x10001, 0xfffe},
      {0x0002, 2, 0x1fffe, 0x20002},
      {0x123456, 3, 0x12345, 0x123456},
      {0x00000001, 4, 0xfffffffe, 0x100000001},
      {0xfffffffe, 4, 0x100000002, 0xfffffffe},
      // Near the top of the number space nothing wraps past it.
      {0x00, 1, (std::int64_t{1} << 62) - 2, (std::uint64_t{1} << 62) - 0x100},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_packet_number(c.truncated, c.pnlen, c.largest), c.want)
        << std::hex << "truncated 0x" << c.truncated << " len " << c.pnlen << " largest 0x" << c.largest;
  }
}

// What open_short must not open: a packet changed on the way (header mask
// removed, as its sample is genuine, but no payload), one of the other
// key phase whose key is not there yet, and packets it must leave as they
// are: too short for a sample, long headers, no keys at all.
TEST(PacketSeal, OpensNothingItShouldNot) {
  const Suite& suite = kSuites[1];
  const Material m(suite, 0x70);
  const std::uint64_t pn = 0x4242;
  const Bytes header = short_header(0, 2, pn);
  const Bytes plain = pattern(80, 9);
  const Bytes good = ref_protect(suite, m, header, plain, pn);

  auto fresh_keys = [&](bool with_hp) {
    auto k = std::make_unique<OpenKeys>();
    if (with_hp) k->hp = header_key(suite, m);
    k->phase[0] = packet_key(suite, m);
    k->largest = pn - 1;
    return k;
  };

  // Bytes outside the header protection sample: the mask still comes off
  // right (a changed sample would give another mask, and ngtcp2 the same
  // wrong header as the reader).
  struct Changed {
    const char* name;
    std::size_t at;  // byte flipped
  };
  const Changed changed[] = {
      {"payload past the sample", header.size() + 30},
      {"last payload byte", header.size() + plain.size() - 1},
      {"tag", good.size() - 1},
  };
  for (const auto& c : changed) {
    SCOPED_TRACE(c.name);
    auto keys = fresh_keys(true);
    Bytes pkt = good;
    pkt[c.at] ^= 0x01;
    Bytes out(pkt.size());
    OpenedPacket o;
    open_short(pkt.data(), pkt.size(), kCid, *keys, out.data(), o);
    EXPECT_EQ(o.plain, nullptr);
    EXPECT_NE(o.sample, nullptr);
    EXPECT_EQ(Bytes(pkt.begin(), pkt.begin() + header.size()), header);
    EXPECT_EQ(keys->largest.load(), static_cast<std::int64_t>(pn - 1)) << "a packet that did not open moved largest";
  }

  {
    SCOPED_TRACE("other key phase, no key for it");
    auto keys = fresh_keys(true);
    const Bytes hdr1 = short_header(1, 2, pn);
    Bytes pkt = ref_protect(suite, m, hdr1, plain, pn);
    Bytes out(pkt.size());
    OpenedPacket o;
    open_short(pkt.data(), pkt.size(), kCid, *keys, out.data(), o);
    EXPECT_EQ(o.plain, nullptr);
    EXPECT_NE(o.sample, nullptr);
    EXPECT_EQ(Bytes(pkt.begin(), pkt.begin() + hdr1.size()), hdr1);
  }
  {
    SCOPED_TRACE("other key phase, with the other generation's key");
    auto keys = fresh_keys(true);
    const Material next(suite, 0x90);
    keys->phase[1] = packet_key(suite, next);
    Bytes pkt = ref_protect(suite, m, short_header(1, 2, pn), plain, pn);  // sealed with the old key
    Bytes out(pkt.size());
    OpenedPacket o;
    open_short(pkt.data(), pkt.size(), kCid, *keys, out.data(), o);
    EXPECT_EQ(o.plain, nullptr);
  }

  struct Untouched {
    const char* name;
    Bytes pkt;
    bool with_hp;
  };
  Bytes long_hdr = good;
  long_hdr[0] |= 0x80;
  // One byte short of a sample: header (1 + 8 + 2), then 4 - 2 + 16 bytes.
  const Bytes short_pkt(good.begin(), good.begin() + 1 + kCid + 4 + 16 - 1);
  const Untouched untouched[] = {
      {"long header", long_hdr, true},
      {"too short for a sample", short_pkt, true},
      {"empty", {}, true},
      {"no header key yet", good, false},
  };
  for (const auto& u : untouched) {
    SCOPED_TRACE(u.name);
    auto keys = fresh_keys(u.with_hp);
    Bytes pkt = u.pkt;
    Bytes out(pkt.size() + 1);
    OpenedPacket o;
    o.sample = reinterpret_cast<const std::uint8_t*>(1);  // stale values are cleared
    open_short(pkt.data(), pkt.size(), kCid, *keys, out.data(), o);
    EXPECT_EQ(o.sample, nullptr);
    EXPECT_EQ(o.plain, nullptr);
    EXPECT_EQ(pkt, u.pkt) << "bytes changed";
  }
}

// A seal that cannot be done leaves the datagram unsent (false): keys
// missing, a packet running past the datagram, no room for a sample.
TEST(PacketSeal, ASealThatDoesNotFitFails) {
  const Suite& suite = kSuites[0];
  const Material m(suite, 0x10);
  const auto key = packet_key(suite, m);
  const auto hp = header_key(suite, m);
  const Bytes header = short_header(0, 1, 7);
  struct Case {
    const char* name;
    std::size_t plen, dglen;  // payload; datagram (0: just the packet)
    bool key, hp, ok;
  };
  const Case cases[] = {
      {"fits", 3, 0, true, true, true},
      {"no packet key", 40, 0, false, true, false},
      {"no header key", 40, 0, true, false, false},
      {"past the datagram", 40, 1 + kCid + 1 + 40 + kAeadTag - 1, true, true, false},
      {"no room for a sample", 2, 0, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t full = header.size() + c.plen + kAeadTag;
    Bytes dg = header;
    const Bytes plain = pattern(c.plen, 1);
    dg.insert(dg.end(), plain.begin(), plain.end());
    dg.resize(full);
    PendingSeal s;
    s.key = c.key ? key.get() : nullptr;
    s.hp = c.hp ? hp.get() : nullptr;
    s.hdlen = static_cast<std::uint16_t>(header.size());
    s.len = static_cast<std::uint16_t>(c.plen);
    s.nonce = key->nonce(7);
    EXPECT_EQ(apply_seal(dg.data(), c.dglen ? c.dglen : full, s), c.ok);
    EXPECT_EQ(s.key, nullptr);
  }
}

// Keys of a suite not handled here, or of the wrong length, are refused.
TEST(PacketSeal, KeysOfOtherSuitesAreRefused) {
  const Bytes k32 = pattern(32, 1), k16 = pattern(16, 2), iv = pattern(kAeadNonce, 3);
  EXPECT_EQ(PacketKey::make(GNUTLS_CIPHER_CHACHA20_POLY1305, k32.data(), 32, iv.data(), iv.size()), nullptr);
  EXPECT_EQ(PacketKey::make(GNUTLS_CIPHER_AES_128_GCM, k32.data(), 32, iv.data(), iv.size()), nullptr);
  EXPECT_EQ(PacketKey::make(GNUTLS_CIPHER_AES_128_GCM, k16.data(), 16, iv.data(), 8), nullptr);
  EXPECT_EQ(HeaderKey::make(GNUTLS_CIPHER_CHACHA20_POLY1305, k32.data(), 32), nullptr);
  EXPECT_EQ(HeaderKey::make(GNUTLS_CIPHER_AES_256_GCM, k16.data(), 16), nullptr);
}

}  // namespace
}  // namespace velmora::p2p
