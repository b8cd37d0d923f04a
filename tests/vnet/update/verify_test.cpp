// Manifest verification, hexadecimal keys and version order.
#include <gtest/gtest.h>

#include "tests/vnet/update/update_fixture.h"
#include "vnet/update/update.h"

namespace velmora {
namespace {

using testing::bytes_of;
using testing::manifest_json;
using testing::ReleaseKeys;

const std::string kHex64 = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

TEST(DecodeHex32, AcceptsOnly64HexDigitsAroundWhiteSpace) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {kHex64, true},
      {"00112233445566778899AABBCCDDEEFF00112233445566778899aAbBcCdDeEfF", true},
      {" \t\n" + kHex64 + "\r\n ", true},
      {"\u00a0" + kHex64 + "\u3000", true},  // Unicode white space counts too
      {kHex64.substr(1), false},
      {kHex64 + "0", false},
      {kHex64.substr(0, 63) + "g", false},
      {kHex64.substr(0, 32) + " " + kHex64.substr(32), false},
      {"", false},
      {"   ", false},
      {"\xd0\xb0" + kHex64.substr(2), false},
  };
  for (const auto& c : cases) {
    auto r = update::decode_hex32(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
  }
  auto r = update::decode_hex32(kHex64);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0], 0x00);
  EXPECT_EQ((*r)[1], 0x11);
  EXPECT_EQ((*r)[15], 0xff);
}

TEST(ParseVersion, ReadsPiecesAndCountsBadOnesAsZero) {
  struct Case {
    const char* text;
    std::vector<std::uint64_t> want;
  } cases[] = {
      {"0.3.5", {0, 3, 5}},
      {"1..x", {1, 0, 0}},
      {"", {0}},
      {"7", {7}},
      {"1.+2.-3. 4", {1, 0, 0, 0}},
      {"18446744073709551615.18446744073709551616", {18446744073709551615ull, 0}},
      {"01.002", {1, 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(update::parse_version(c.text), c.want) << c.text;
}

TEST(ParseVersion, NewerComparesNumericallyPieceByPiece) {
  struct Case {
    const char* candidate;
    const char* own;
    bool newer;
  } cases[] = {
      {"0.3.10", "0.3.5", true},  {"0.3.5", "0.3.5", false}, {"0.3.4", "0.3.5", false},
      {"1.0.0", "0.9.99", true},  {"0.3.5.1", "0.3.5", true}, {"0.3", "0.3.5", false},
      {"00.3.05", "0.3.5", false},
  };
  for (const auto& c : cases) EXPECT_EQ(update::version_newer(c.candidate, c.own), c.newer) << c.candidate;
}

class VerifyManifest : public ::testing::Test {
 protected:
  ReleaseKeys keys;
  std::string key = keys.public_hex();

  Result<core::api::Manifest> verify(const std::string& manifest) {
    return update::verify_manifest(bytes_of(manifest), keys.sign(manifest), key);
  }
};

TEST_F(VerifyManifest, AcceptsSignedManifestAndReturnsIt) {
  const std::string m = manifest_json("0.3.10", "installer bytes", "Новое");
  auto r = verify(m);
  ASSERT_TRUE(r) << r.message();
  EXPECT_EQ(r->version, "0.3.10");
  EXPECT_EQ(r->product, "velmora-set");
  EXPECT_EQ(r->file, "Velmora-Set-0.3.10-setup.exe");
  EXPECT_EQ(r->size, 15u);
  EXPECT_EQ(r->notes, "Новое");

  const std::string no_notes = R"({"sha256":")" + testing::sha256_hex("x") +
                               R"(","size":1,"file":"Velmora-Set-1.2.3-setup.exe","product":"velmora-set","version":"1.2.3"})";
  auto n = verify(no_notes);
  ASSERT_TRUE(n) << n.message();
  EXPECT_EQ(n->notes, "");
}

TEST_F(VerifyManifest, SignatureTextForms) {
  const std::string m = manifest_json("0.3.10", "x");
  const std::string sig = keys.sign(m);
  std::string upper = sig;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string sig;
    bool ok;
  } cases[] = {
      {sig, true},
      {"\r\n  " + sig + "\n", true},
      {upper, true},
      {sig.substr(1), false},
      {sig + "0", false},
      {sig.substr(0, 127) + "z", false},
      {sig.substr(0, 64) + " " + sig.substr(64), false},
      {sig.substr(0, 126) + "\xff\xfe", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = update::verify_manifest(bytes_of(m), c.sig, key);
    if (c.ok) {
      EXPECT_TRUE(r) << c.sig << ": " << r.message();
    } else {
      ASSERT_FALSE(r) << c.sig;
      EXPECT_EQ(r.message(), "подпись манифеста испорчена");
    }
  }
}

TEST_F(VerifyManifest, ChangedBytesOrOtherKeyAreRejectedBeforeReading) {
  const std::string m = manifest_json("0.3.10", "x");
  const std::string sig = keys.sign(m);
  ReleaseKeys other;
  struct Case {
    std::string manifest, sig, key;
  } cases[] = {
      {m + " ", sig, key},                                 // one more blank after signing
      {"{", sig, key},                                     // damaged and unsigned: never read
      {m, other.sign(m), key},                             // signed by someone else
      {m, sig, other.public_hex()},                        // checked against another key
      {m, std::string(128, '0'), key},                     // R of small order, S = 0
  };
  for (const auto& c : cases) {
    auto r = update::verify_manifest(bytes_of(c.manifest), c.sig, c.key);
    ASSERT_FALSE(r) << c.manifest;
    EXPECT_EQ(r.message(), "подпись манифеста не сходится — обновление отклонено");
  }
}

TEST_F(VerifyManifest, BrokenReleaseKey) {
  const std::string m = manifest_json("0.3.10", "x");
  const std::string sig = keys.sign(m);
  // y = p (not canonical); y = 2 has no x on the curve.
  const std::string non_canonical = "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";
  const std::string not_on_curve = "0200000000000000000000000000000000000000000000000000000000000000";
  for (const std::string& bad : {key.substr(2), key + "00", non_canonical, not_on_curve}) {
    auto r = update::verify_manifest(bytes_of(m), sig, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.message(), "ключ выпуска испорчен");
  }
  // The key's form is checked before the signature's.
  auto both = update::verify_manifest(bytes_of(m), "zz", key.substr(2));
  EXPECT_EQ(both.message(), "ключ выпуска испорчен");
  // A well-formed signature is checked before the key is decoded as a point.
  auto sig_first = update::verify_manifest(bytes_of(m), "zz", not_on_curve);
  EXPECT_EQ(sig_first.message(), "подпись манифеста испорчена");
  // The identity point decodes, but strict verification refuses small-order keys.
  const std::string identity = "0100000000000000000000000000000000000000000000000000000000000000";
  auto small = update::verify_manifest(bytes_of(m), sig, identity);
  EXPECT_EQ(small.message(), "подпись манифеста не сходится — обновление отклонено");
}

TEST_F(VerifyManifest, ReaderErrorsArePrefixed) {
  const std::string no_sha = R"({"version":"1.2.3","product":"velmora-set","file":"Velmora-Set-1.2.3-setup.exe","size":1})";
  auto r = verify(no_sha);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.message().starts_with("манифест: ")) << r.message();
  EXPECT_NE(r.message().find("sha256"), std::string::npos) << r.message();
  auto trailing = verify(manifest_json("1.2.3", "x") + " x");
  ASSERT_FALSE(trailing);
  EXPECT_TRUE(trailing.message().starts_with("манифест: ")) << trailing.message();
}

TEST_F(VerifyManifest, ProductVersionFileSizeAndDigestForm) {
  const std::string sha = testing::sha256_hex("x");
  std::string sha_upper = sha;
  for (char& c : sha_upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  auto doc = [](std::string product, std::string version, std::string file, std::string size, std::string sha256) {
    return fmt::format(R"({{"version":"{}","product":"{}","file":"{}","size":{},"sha256":"{}"}})", version, product,
                       file, size, sha256);
  };
  const std::string kNotOurs = "манифест не от Velmora Сеть";
  const std::string kSize = "в манифесте неверный размер или SHA-256";
  struct Case {
    std::string manifest;
    std::string error;  // empty: accepted
  } cases[] = {
      {doc("velmora-set", "1.2.3", "Velmora-Set-1.2.3-setup.exe", "1", sha), ""},
      {doc("velmora-set", "01.2.3", "Velmora-Set-01.2.3-setup.exe", "1", sha), ""},
      {doc("velmora-set", "1.2.3", "Velmora-Set-1.2.3-setup.exe", "104857600", sha_upper), ""},
      {doc("Velmora-Set", "1.2.3", "Velmora-Set-1.2.3-setup.exe", "1", sha), kNotOurs},
      {doc("velmora-set", "1.2", "Velmora-Set-1.2-setup.exe", "1", sha), kNotOurs},
      {doc("velmora-set", "1.2.3.4", "Velmora-Set-1.2.3.4-setup.exe", "1", sha), kNotOurs},
      {doc("velmora-set", "1..3", "Velmora-Set-1..3-setup.exe", "1", sha), kNotOurs},
      {doc("velmora-set", "1.2.x", "Velmora-Set-1.2.x-setup.exe", "1", sha), kNotOurs},
      {doc("velmora-set", "", "Velmora-Set--setup.exe", "1", sha), kNotOurs},
      {doc("velmora-set", "1.2.3", "Velmora-Set-1.2.4-setup.exe", "1", sha), kNotOurs},
      {doc("velmora-set", "1.2.3", "Velmora-Set-1.2.3-setup.EXE", "1", sha), kNotOurs},
      {doc("velmora-set", "1.2.3", "../Velmora-Set-1.2.3-setup.exe", "1", sha), kNotOurs},
      {doc("velmora-set", "1.2.3", "Velmora-Set-1.2.3-setup.exe", "0", sha), kSize},
      {doc("velmora-set", "1.2.3", "Velmora-Set-1.2.3-setup.exe", "104857601", sha), kSize},
      {doc("velmora-set", "1.2.3", "Velmora-Set-1.2.3-setup.exe", "1", sha.substr(1)), kSize},
      {doc("velmora-set", "1.2.3", "Velmora-Set-1.2.3-setup.exe", "1", sha + "0"), kSize},
      {doc("velmora-set", "1.2.3", "Velmora-Set-1.2.3-setup.exe", "1", sha.substr(1) + "g"), kSize},
      // Product and form are checked before size and digest.
      {doc("other", "1.2.3", "Velmora-Set-1.2.3-setup.exe", "0", "x"), kNotOurs},
  };
  for (const auto& c : cases) {
    auto r = verify(c.manifest);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.manifest << ": " << r.message();
    } else {
      ASSERT_FALSE(r) << c.manifest;
      EXPECT_EQ(r.message(), c.error) << c.manifest;
    }
  }
}

TEST(ReleaseKey, BuiltInKeyIsAUsableEd25519Key) {
  ASSERT_TRUE(update::decode_hex32(update::release_public_key()));
  // A manifest not signed by the release process gets as far as the signature
  // check: the built-in key itself passed every check before it.
  ReleaseKeys stranger;
  const std::string m = manifest_json("9.9.9", "x");
  auto r = update::verify_manifest(bytes_of(m), stranger.sign(m), update::release_public_key());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.message(), "подпись манифеста не сходится — обновление отклонено");
}

TEST(MatchesManifest, SizeAndDigestInAnyCase) {
  const std::string body = "installer";
  core::api::Manifest m;
  m.size = body.size();
  m.sha256 = testing::sha256_hex(body);
  EXPECT_TRUE(update::matches_manifest(m, bytes_of(body)));
  for (char& c : m.sha256) c = char(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(update::matches_manifest(m, bytes_of(body)));
  EXPECT_FALSE(update::matches_manifest(m, bytes_of(body + "!")));
  EXPECT_FALSE(update::matches_manifest(m, bytes_of("installes")));
  m.size += 1;
  EXPECT_FALSE(update::matches_manifest(m, bytes_of(body)));
}

}  // namespace
}  // namespace velmora
