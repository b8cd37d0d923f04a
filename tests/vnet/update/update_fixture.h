#pragma once
// Shared pieces of the update tests: a throw-away release key pair made at
// run time, signed manifests, and temporary folders.
#include <fmt/format.h>
#include <sodium.h>
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_dir.h"

namespace velmora::testing {

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

inline std::string to_hex(const unsigned char* data, size_t len) {
  std::string out(len * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), data, len);
  out.pop_back();
  return out;
}

inline std::string sha256_hex(std::string_view data) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return to_hex(d, sizeof d);
}

// A release key pair that exists only for the length of one test run.
struct ReleaseKeys {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  ReleaseKeys() {
    if (sodium_init() < 0) throw std::runtime_error("sodium_init");
    crypto_sign_keypair(pk.data(), sk.data());
  }
  std::string public_hex() const { return to_hex(pk.data(), pk.size()); }
  // The signature of `data` as 128 lower-case hexadecimal digits.
  std::string sign(std::string_view data) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk.data());
    return to_hex(sig, sizeof sig);
  }
};

inline std::string manifest_json(std::string_view version, std::string_view installer,
                                 std::string_view notes = "Исправления") {
  return fmt::format(R"({{"version":"{}","product":"velmora-set","file":"Velmora-Set-{}-setup.exe","size":{},"sha256":"{}","notes":"{}"}})",
                     version, version, installer.size(), sha256_hex(installer), notes);
}

using velmora::test::TempDir;

}  // namespace velmora::testing
