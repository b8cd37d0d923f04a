// Fuzzes the readers of feed input: version texts, hexadecimal keys, feed
// URLs and whole manifests. Each input is also signed with a fixed test key,
// so that it gets past the signature into the manifest reader and the form
// checks.
#include <sodium.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http.h"
#include "vnet/update/update.h"

namespace {

struct Keys {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  std::string pk_hex;
  Keys() {
    if (sodium_init() < 0) __builtin_trap();
    unsigned char seed[crypto_sign_SEEDBYTES] = {7};
    crypto_sign_seed_keypair(pk, sk, seed);
    char hex[sizeof pk * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, pk, sizeof pk);
    pk_hex = hex;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Keys keys;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  auto pieces = velmora::update::parse_version(in);
  if (pieces.empty()) __builtin_trap();
  (void)velmora::update::version_newer(in, "0.3.5");
  (void)velmora::update::decode_hex32(in);
  (void)velmora::platform::parse_http_url(in);

  // Signed: the manifest reader and the form checks see the input.
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, data, size, keys.sk);
  char sig_hex[sizeof sig * 2 + 1];
  sodium_bin2hex(sig_hex, sizeof sig_hex, sig, sizeof sig);
  auto m = velmora::update::verify_manifest({data, size}, sig_hex, keys.pk_hex);
  if (m) {
    // Whatever passes has the promised form.
    if (m->product != "velmora-set" || m->size < 1 || m->size > 104857600 ||
        !velmora::update::decode_hex32(m->sha256)) {
      __builtin_trap();
    }
  }

  // Unsigned: the input as signature text and as release key.
  (void)velmora::update::verify_manifest({data, size}, in, keys.pk_hex);
  (void)velmora::update::verify_manifest({data, size}, sig_hex, in);
  return 0;
}
