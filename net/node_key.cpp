#include "net/node_key.h"

#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>
#include <fmt/format.h>

#include "platform/fd.h"
#include "platform/fs.h"
#include "platform/random.h"
#include "rt/ascii.h"

namespace velmora::net {
namespace {

// ---- arithmetic modulo p = 2^255 - 19, five limbs of 51 bits ----

using u128 = unsigned __int128;
constexpr std::uint64_t kMask51 = (std::uint64_t{1} << 51) - 1;

struct Fe {
  std::uint64_t v[5] = {0, 0, 0, 0, 0};
};

Fe fe_small(std::uint64_t x) {
  Fe r;
  r.v[0] = x;
  return r;
}

std::uint64_t load64(const std::uint8_t* b) {
  std::uint64_t w = 0;
  for (int i = 7; i >= 0; --i) w = (w << 8) | b[i];
  return w;
}

// The low 255 bits of a little-endian number (the top bit is ignored).
Fe fe_from_bytes(const std::uint8_t* b) {
  std::uint64_t w0 = load64(b), w1 = load64(b + 8), w2 = load64(b + 16), w3 = load64(b + 24);
  Fe r;
  r.v[0] = w0 & kMask51;
  r.v[1] = ((w0 >> 51) | (w1 << 13)) & kMask51;
  r.v[2] = ((w1 >> 38) | (w2 << 26)) & kMask51;
  r.v[3] = ((w2 >> 25) | (w3 << 39)) & kMask51;
  r.v[4] = (w3 >> 12) & kMask51;
  return r;
}

void fe_carry(Fe& a) {
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < 4; ++i) {
      a.v[i + 1] += a.v[i] >> 51;
      a.v[i] &= kMask51;
    }
    a.v[0] += 19 * (a.v[4] >> 51);
    a.v[4] &= kMask51;
  }
}

Fe fe_add(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
  fe_carry(r);
  return r;
}

// a - b computed as a + 2p - b; both inputs carried (limbs below 2^52).
Fe fe_sub(const Fe& a, const Fe& b) {
  static constexpr std::uint64_t two_p[5] = {0xFFFFFFFFFFFDAull, 0xFFFFFFFFFFFFEull, 0xFFFFFFFFFFFFEull,
                                             0xFFFFFFFFFFFFEull, 0xFFFFFFFFFFFFEull};
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + two_p[i] - b.v[i];
  fe_carry(r);
  return r;
}

Fe fe_mul(const Fe& a, const Fe& b) {
  const std::uint64_t* x = a.v;
  const std::uint64_t* y = b.v;
  std::uint64_t y1_19 = 19 * y[1], y2_19 = 19 * y[2], y3_19 = 19 * y[3], y4_19 = 19 * y[4];
  u128 t0 = (u128)x[0] * y[0] + (u128)x[1] * y4_19 + (u128)x[2] * y3_19 + (u128)x[3] * y2_19 +
            (u128)x[4] * y1_19;
  u128 t1 = (u128)x[0] * y[1] + (u128)x[1] * y[0] + (u128)x[2] * y4_19 + (u128)x[3] * y3_19 +
            (u128)x[4] * y2_19;
  u128 t2 = (u128)x[0] * y[2] + (u128)x[1] * y[1] + (u128)x[2] * y[0] + (u128)x[3] * y4_19 +
            (u128)x[4] * y3_19;
  u128 t3 = (u128)x[0] * y[3] + (u128)x[1] * y[2] + (u128)x[2] * y[1] + (u128)x[3] * y[0] +
            (u128)x[4] * y4_19;
  u128 t4 = (u128)x[0] * y[4] + (u128)x[1] * y[3] + (u128)x[2] * y[2] + (u128)x[3] * y[1] +
            (u128)x[4] * y[0];
  t1 += t0 >> 51;
  t2 += t1 >> 51;
  t3 += t2 >> 51;
  t4 += t3 >> 51;
  Fe r;
  r.v[0] = (std::uint64_t)t0 & kMask51;
  r.v[1] = (std::uint64_t)t1 & kMask51;
  r.v[2] = (std::uint64_t)t2 & kMask51;
  r.v[3] = (std::uint64_t)t3 & kMask51;
  r.v[4] = (std::uint64_t)t4 & kMask51;
  r.v[0] += 19 * (std::uint64_t)(t4 >> 51);
  fe_carry(r);
  return r;
}

// The unique representative below p, as 32 little-endian bytes.
std::array<std::uint8_t, 32> fe_to_bytes(Fe a) {
  fe_carry(a);
  std::uint64_t q = (a.v[0] + 19) >> 51;
  for (int i = 1; i < 5; ++i) q = (a.v[i] + q) >> 51;
  a.v[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    a.v[i + 1] += a.v[i] >> 51;
    a.v[i] &= kMask51;
  }
  a.v[4] &= kMask51;
  std::array<std::uint8_t, 32> out{};
  int bit = 0;
  for (int i = 0; i < 5; ++i) {
    for (int k = 0; k < 51; ++k, ++bit) {
      if ((a.v[i] >> k) & 1) out[bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
    }
  }
  return out;
}

bool fe_equal(const Fe& a, const Fe& b) { return fe_to_bytes(a) == fe_to_bytes(b); }

// a^e for an exponent of the form low, 30 bytes 0xFF, top (little endian).
Fe fe_pow(const Fe& a, std::uint8_t low, std::uint8_t top) {
  std::uint8_t e[32];
  e[0] = low;
  for (int i = 1; i < 31; ++i) e[i] = 0xFF;
  e[31] = top;
  Fe r = fe_small(1);
  for (int i = 255; i >= 0; --i) {
    r = fe_mul(r, r);
    if ((e[i / 8] >> (i % 8)) & 1) r = fe_mul(r, a);
  }
  return r;
}

Fe fe_invert(const Fe& a) { return fe_pow(a, 0xEB, 0x7F); }  // a^(p-2)

const Fe& curve_d() {
  static const Fe d = fe_sub(fe_small(0), fe_mul(fe_small(121665), fe_invert(fe_small(121666))));
  return d;
}

// ---- key file ----

Error os_error(int err) { return make_error(os_error_text(err)); }

// Moves a key file of the wrong length aside so its bytes are kept, closed
// to everyone but its owner as the key file itself would be.
Result<std::filesystem::path> set_aside(const std::filesystem::path& path) {
  {
    const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd) {
      struct stat st {};
      const bool regular = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
      if (regular && ::fchmod(fd.get(), 0600) != 0) return os_error(errno);
    }
  }
  for (int n = 1; n < 1000; ++n) {
    std::string cand = path.string() + (n == 1 ? std::string(".bad") : fmt::format(".bad.{}", n));
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, cand.c_str(), RENAME_NOREPLACE) == 0) return std::filesystem::path(cand);
    if (errno == EEXIST) continue;
    if (errno != EINVAL) return os_error(errno);
    // The file system cannot refuse to replace: check first, then rename.
    struct stat st {};
    if (::lstat(cand.c_str(), &st) == 0) continue;
    if (::rename(path.c_str(), cand.c_str()) == 0) return std::filesystem::path(cand);
    return os_error(errno);
  }
  return os_error(EEXIST);
}

}  // namespace

bool is_curve_point(const PublicKey& key) {
  // y must be canonical: below p = 2^255 - 19.
  bool high_ones = (key[31] & 0x7F) == 0x7F;
  for (int i = 1; i < 31 && high_ones; ++i) high_ones = key[i] == 0xFF;
  if (high_ones && key[0] >= 0xED) return false;
  const bool sign = (key[31] >> 7) != 0;
  Fe y = fe_from_bytes(key.data());
  Fe y2 = fe_mul(y, y);
  Fe u = fe_sub(y2, fe_small(1));
  Fe v = fe_add(fe_mul(curve_d(), y2), fe_small(1));
  if (fe_equal(u, fe_small(0))) return !sign;  // x = 0 has no negative form
  // x^2 = u/v has a root exactly when u*v is a square (v is never 0).
  Fe chi = fe_pow(fe_mul(u, v), 0xF6, 0x3F);  // (u*v)^((p-1)/2)
  return fe_equal(chi, fe_small(1));
}

NodeKey node_key_from_secret(const std::array<std::uint8_t, 32>& secret) {
  static const bool sodium_ready = sodium_init() >= 0;  // idempotent, thread-safe
  (void)sodium_ready;
  NodeKey k;
  k.secret = secret;
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(k.public_key.data(), sk, secret.data());
  sodium_memzero(sk, sizeof sk);
  return k;
}

std::string key_to_hex(const PublicKey& key) { return ascii::hex(key); }

Result<PublicKey> parse_public_key(std::string_view text) {
  PublicKey key{};
  if (text.size() == 64) {
    for (std::size_t i = 0; i < 64; i += 2) {
      // Lower case only: the form every key is written in.
      int hi = ascii::hex_digit(text[i], ascii::HexCase::LowerOnly);
      int lo = ascii::hex_digit(text[i + 1], ascii::HexCase::LowerOnly);
      if (hi < 0 || lo < 0)
        return make_error(fmt::format("недопустимый шестнадцатеричный символ в позиции {}", i + (hi < 0 ? 1 : 2)));
      key[i / 2] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
  } else {
    // 52 characters are the only base32 length that gives exactly 32 bytes.
    if (text.size() != 52)
      return make_error(fmt::format(
          "неверная длина ключа: {}; нужно 64 шестнадцатеричных символа или 52 символа base32", text.size()));
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::vector<std::uint8_t> out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      auto pos = alphabet.find(c);
      if (pos == std::string_view::npos)
        return make_error(fmt::format("недопустимый символ base32 в позиции {}", i + 1));
      acc = (acc << 5) | static_cast<std::uint32_t>(pos);
      bits += 5;
      if (bits >= 8) {
        bits -= 8;
        out.push_back(static_cast<std::uint8_t>(acc >> bits));
        acc &= (1u << bits) - 1;
      }
    }
    if (acc != 0) return make_error("неверная запись base32: лишние биты в конце не равны нулю");
    std::copy(out.begin(), out.end(), key.begin());
  }
  if (!is_curve_point(key)) return make_error("неверный ключ: это не точка кривой Ed25519");
  return key;
}

std::string key_set_aside_warning(const KeySetAside& aside) {
  return fmt::format(
      "файл ключа испорчен ({} байт вместо 32) и отложен как {}; создан новый ключ — у этого компьютера теперь "
      "другие ключ и адрес, участникам нужно добавить его заново",
      aside.size, aside.file.string());
}

Result<NodeKey> load_or_create_key(const std::filesystem::path& path, std::optional<KeySetAside>* aside_out) {
  // A key file that someone else owns or may change is someone else's
  // identity, or one they know: it is neither used nor replaced.
  if (auto why = platform::fs::untrusted_reason(path)) {
    return make_error(fmt::format("файл {} {} — такому ключу нельзя доверять; уберите или замените его", path.string(),
                                  *why));
  }
  auto read = platform::fs::read_whole_file(path);
  if (read.ok() && read.bytes.size() == 32) {
    std::array<std::uint8_t, 32> secret{};
    std::copy(read.bytes.begin(), read.bytes.end(), secret.begin());
    sodium_memzero(read.bytes.data(), read.bytes.size());
    NodeKey k = node_key_from_secret(secret);
    sodium_memzero(secret.data(), secret.size());
    return k;
  }
  // Only a missing file or one of the wrong length makes a new identity; any
  // other read failure keeps the old one and is reported.
  if (!read.ok() && !read.not_found()) return make_error(read.error_text());
  if (!read.bytes.empty()) sodium_memzero(read.bytes.data(), read.bytes.size());

  std::array<std::uint8_t, 32> secret{};
  if (auto st = platform::fill_random(secret); !st) return st.error();
  NodeKey k = node_key_from_secret(secret);
  sodium_memzero(secret.data(), secret.size());

  if (path.has_parent_path()) {
    if (auto st = platform::fs::create_private_dirs(path.parent_path()); !st) return st.error();
  }
  if (read.ok() && !read.bytes.empty()) {
    auto aside = set_aside(path);
    if (!aside) return aside.error();
    if (aside_out) *aside_out = KeySetAside{std::move(*aside), read.bytes.size()};
  }
  std::string_view bytes(reinterpret_cast<const char*>(k.secret.data()), k.secret.size());
  if (auto st = platform::fs::write_secret_file(path, bytes); !st) return st.error();
  return k;
}

}  // namespace velmora::net
