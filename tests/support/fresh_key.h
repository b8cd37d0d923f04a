#pragma once
// Node keys made from random bytes, for tests and benchmarks.
#include <sodium.h>

#include <cstdlib>

#include "keys/keys.h"

namespace velmora::test {

inline NodeKey fresh_key() {
  if (sodium_init() < 0) abort();
  NodeKey k;
  randombytes_buf(k.secret.data(), k.secret.size());
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(k.public_key.data(), sk, k.secret.data());
  return k;
}

}  // namespace velmora::test
