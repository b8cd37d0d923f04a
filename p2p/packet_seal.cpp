#include "p2p/packet_seal.h"

#include <gnutls/crypto.h>
#include <nettle/aes.h>
#include <sodium.h>

#include <cstring>
#include <utility>

namespace velmora::p2p {

namespace {

std::atomic<std::uint64_t> g_next_key_id{1};

// Each thread's cipher handles, by key: a handle holds state of the message
// being processed, so threads do not share one. A few keys are live at a
// time per thread (one or two per connection it serves); the least recently
// used handle makes room.
class HandleCache {
 public:
  ~HandleCache() {
    for (auto& e : slots_) {
      if (e.h) gnutls_aead_cipher_deinit(e.h);
    }
  }
  gnutls_aead_cipher_hd_t get(std::uint64_t id, gnutls_cipher_algorithm_t cipher, const std::uint8_t* key,
                              std::size_t keylen) {
    ++clock_;
    Slot* victim = &slots_[0];
    for (auto& e : slots_) {
      if (e.id == id && e.h) {
        e.used = clock_;
        return e.h;
      }
      if (e.used < victim->used) victim = &e;
    }
    if (victim->h) gnutls_aead_cipher_deinit(victim->h);
    victim->h = nullptr;
    victim->id = 0;
    gnutls_datum_t k{const_cast<std::uint8_t*>(key), static_cast<unsigned>(keylen)};
    if (gnutls_aead_cipher_init(&victim->h, cipher, &k) != 0) {
      victim->h = nullptr;
      return nullptr;
    }
    victim->id = id;
    victim->used = clock_;
    return victim->h;
  }

 private:
  struct Slot {
    std::uint64_t id = 0, used = 0;
    gnutls_aead_cipher_hd_t h = nullptr;
  };
  std::array<Slot, 16> slots_{};
  std::uint64_t clock_ = 0;
};

thread_local HandleCache t_handles;

}  // namespace

std::shared_ptr<const PacketKey> PacketKey::make(gnutls_cipher_algorithm_t cipher, const std::uint8_t* key,
                                                 std::size_t keylen, const std::uint8_t* iv, std::size_t ivlen) {
  std::size_t want = 0;
  if (cipher == GNUTLS_CIPHER_AES_128_GCM) want = 16;
  if (cipher == GNUTLS_CIPHER_AES_256_GCM) want = 32;
  if (want == 0 || keylen != want || ivlen != kAeadNonce) return nullptr;
  std::shared_ptr<PacketKey> k(new PacketKey);
  k->cipher_ = cipher;
  std::memcpy(k->key_.data(), key, keylen);
  k->keylen_ = keylen;
  std::memcpy(k->iv_.data(), iv, ivlen);
  k->id_ = g_next_key_id.fetch_add(1, std::memory_order_relaxed);
  return k;
}

PacketKey::~PacketKey() {
  sodium_memzero(key_.data(), key_.size());
  sodium_memzero(iv_.data(), iv_.size());
}

gnutls_aead_cipher_hd_t PacketKey::handle() const { return t_handles.get(id_, cipher_, key_.data(), keylen_); }

std::array<std::uint8_t, kAeadNonce> PacketKey::nonce(std::uint64_t pn) const {
  std::array<std::uint8_t, kAeadNonce> n = iv_;
  for (int i = 0; i < 8; ++i) n[kAeadNonce - 1 - i] ^= static_cast<std::uint8_t>(pn >> (8 * i));
  return n;
}

bool PacketKey::seal(const std::uint8_t* nonce, const std::uint8_t* aad, std::size_t aadlen, std::uint8_t* p,
                     std::size_t len) const {
  gnutls_aead_cipher_hd_t h = handle();
  if (!h) return false;
  std::size_t outlen = len + kAeadTag;
  return gnutls_aead_cipher_encrypt(h, nonce, kAeadNonce, aad, aadlen, kAeadTag, p, len, p, &outlen) == 0 &&
         outlen == len + kAeadTag;
}

bool PacketKey::open(const std::uint8_t* nonce, const std::uint8_t* aad, std::size_t aadlen, const std::uint8_t* ct,
                     std::size_t ctlen, std::uint8_t* out) const {
  if (ctlen < kAeadTag) return false;
  gnutls_aead_cipher_hd_t h = handle();
  if (!h) return false;
  std::size_t outlen = ctlen - kAeadTag;
  return gnutls_aead_cipher_decrypt(h, nonce, kAeadNonce, aad, aadlen, kAeadTag, ct, ctlen, out, &outlen) == 0;
}

struct HeaderKey::Ctx {
  bool wide = false;
  aes128_ctx a128;
  aes256_ctx a256;
};

std::shared_ptr<const HeaderKey> HeaderKey::make(gnutls_cipher_algorithm_t aead, const std::uint8_t* key,
                                                 std::size_t keylen) {
  std::shared_ptr<HeaderKey> k(new HeaderKey);
  k->ctx_ = std::make_unique<Ctx>();
  if (aead == GNUTLS_CIPHER_AES_128_GCM && keylen == 16) {
    aes128_set_encrypt_key(&k->ctx_->a128, key);
  } else if (aead == GNUTLS_CIPHER_AES_256_GCM && keylen == 32) {
    k->ctx_->wide = true;
    aes256_set_encrypt_key(&k->ctx_->a256, key);
  } else {
    return nullptr;
  }
  return k;
}

HeaderKey::~HeaderKey() {
  if (ctx_) sodium_memzero(ctx_.get(), sizeof(Ctx));
}

void HeaderKey::mask(const std::uint8_t* sample, std::uint8_t out[5]) const {
  std::uint8_t block[16];
  if (ctx_->wide) {
    aes256_encrypt(&ctx_->a256, 16, block, sample);
  } else {
    aes128_encrypt(&ctx_->a128, 16, block, sample);
  }
  std::memcpy(out, block, 5);
}

namespace {

// Header protection of a short header whose packet number (`pnlen` bytes)
// starts at `pn_off`; its own inverse.
void apply_mask(std::uint8_t* p, std::size_t pn_off, std::size_t pnlen, const std::uint8_t mask[5]) {
  p[0] ^= mask[0] & 0x1f;
  for (std::size_t i = 0; i < pnlen; ++i) p[pn_off + i] ^= mask[1 + i];
}

}  // namespace

bool apply_seal(std::uint8_t* datagram, std::size_t datagram_len, PendingSeal& s) {
  const PacketKey* key = std::exchange(s.key, nullptr);
  const HeaderKey* hp = std::exchange(s.hp, nullptr);
  if (!key || !hp) return false;
  const std::size_t end = std::size_t{s.off} + s.hdlen + s.len + kAeadTag;
  if (s.hdlen < 2 || end > datagram_len) return false;
  std::uint8_t* p = datagram + s.off;
  const std::size_t pnlen = (p[0] & 0x03u) + 1;
  if (s.hdlen < 1 + pnlen) return false;
  const std::size_t pn_off = s.hdlen - pnlen;
  // The sample starts 4 bytes into the packet number field, whatever its length.
  if (pn_off + 4 + 16 > end - s.off) return false;
  if (!key->seal(s.nonce.data(), p, s.hdlen, p + s.hdlen, s.len)) return false;
  std::uint8_t mask[5];
  hp->mask(p + pn_off + 4, mask);
  apply_mask(p, pn_off, pnlen, mask);
  return true;
}

std::uint64_t decode_packet_number(std::uint64_t truncated, std::size_t pnlen, std::int64_t largest) {
  const std::uint64_t expected = static_cast<std::uint64_t>(largest + 1);
  const std::uint64_t win = std::uint64_t{1} << (8 * pnlen);
  const std::uint64_t hwin = win / 2;
  const std::uint64_t mask = win - 1;
  const std::uint64_t candidate = (expected & ~mask) | truncated;
  if (candidate + hwin <= expected && candidate < (std::uint64_t{1} << 62) - win) return candidate + win;
  if (candidate > expected + hwin && candidate >= win) return candidate - win;
  return candidate;
}

void open_short(std::uint8_t* pkt, std::size_t len, std::size_t cid_len, OpenKeys& keys, std::uint8_t* plain,
                OpenedPacket& out) {
  out = OpenedPacket{};
  const std::size_t pn_off = 1 + cid_len;
  if (len < pn_off + 4 + 16 || (pkt[0] & 0x80)) return;
  std::shared_ptr<const HeaderKey> hp;
  std::shared_ptr<const PacketKey> key;
  std::uint8_t mask[5];
  {
    std::lock_guard lk(keys.mu);
    hp = keys.hp;
    if (!hp) return;
    hp->mask(pkt + pn_off + 4, mask);
    key = keys.phase[((pkt[0] ^ mask[0]) >> 2) & 1];
  }
  const std::uint8_t first = pkt[0] ^ (mask[0] & 0x1f);
  const std::size_t pnlen = (first & 0x03u) + 1;
  const std::size_t hdlen = pn_off + pnlen;
  if (len < hdlen + kAeadTag) return;
  apply_mask(pkt, pn_off, pnlen, mask);
  out.sample = pkt + pn_off + 4;
  out.ct = pkt + hdlen;
  out.ctlen = len - hdlen;
  if (!key) return;
  std::uint64_t truncated = 0;
  for (std::size_t i = 0; i < pnlen; ++i) truncated = (truncated << 8) | pkt[pn_off + i];
  std::int64_t largest = keys.largest.load(std::memory_order_relaxed);
  const std::uint64_t pn = decode_packet_number(truncated, pnlen, largest);
  out.nonce = key->nonce(pn);
  if (!key->open(out.nonce.data(), pkt, hdlen, out.ct, out.ctlen, plain)) return;
  out.plain = plain;
  while (static_cast<std::int64_t>(pn) > largest &&
         !keys.largest.compare_exchange_weak(largest, static_cast<std::int64_t>(pn), std::memory_order_relaxed)) {
  }
}

}  // namespace velmora::p2p
