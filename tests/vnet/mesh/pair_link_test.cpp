// Invite links and secrets: the text codecs, the link reader and writer,
// and the pending-invite registry of the mesh.
#include <gtest/gtest.h>

#include "net/node_key.h"
#include "rt/ascii.h"
#include "pair_fixture.h"

using namespace velmora;
using namespace velmora::pair_test;

namespace {

const std::string kSecretHex = "00112233445566778899aabbccddeeff";
const velmora::mesh::InviteSecret kSecret = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                             0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// 64 hexadecimal digits that do not decode to a curve point.
std::string non_point_hex() {
  for (int b = 2; b < 256; ++b) {
    PublicKey k{};
    k[0] = static_cast<std::uint8_t>(b);
    if (!velmora::net::is_curve_point(k)) return velmora::net::key_to_hex(k);
  }
  throw std::runtime_error("no non-point found");
}

}  // namespace

TEST(PercentCodec, DecodesAsLinksNeed) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a+b", "a b"},
      {"%41%4a%4A", "AJJ"},
      {"%4", "%4"},
      {"%zz", "%zz"},
      {"100%", "100%"},
      {"%%41", "%A"},
      {"%+7", "\x07"},         // the integer parser takes a leading '+'
      {"%-1", "%-1"},          // but no '-'
      {"%C3%28", "\xEF\xBF\xBD("},  // invalid UTF-8 becomes U+FFFD
      {"%D0%9D%D0", "\xD0\x9D\xEF\xBF\xBD"},
      {"%\xD0\x9D", "%\xD0\x9D"},  // non-ASCII after '%' is not a number
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(velmora::mesh::percent_decode(in), out) << in;
}

TEST(PercentCodec, EncodesAllButUnreservedAndRoundTrips) {
  const std::string anna = "Ноутбук Анны";
  const std::string enc = velmora::mesh::percent_encode(anna);
  EXPECT_EQ(enc.size(), 23u * 3);
  EXPECT_EQ(enc.substr(0, 6), "%D0%9D");
  EXPECT_NE(enc.find("%20"), std::string::npos);
  EXPECT_EQ(velmora::mesh::percent_decode(enc), anna);

  const std::string plain = "AZaz09-._~";
  EXPECT_EQ(velmora::mesh::percent_encode(plain), plain);
  EXPECT_EQ(velmora::mesh::percent_encode("a+b&c=d%"), "a%2Bb%26c%3Dd%25");
  EXPECT_EQ(velmora::mesh::percent_decode(velmora::mesh::percent_encode("a+b&c=d%")), "a+b&c=d%");
}

TEST(InviteSecretText, HexAndParse) {
  EXPECT_EQ(ascii::hex({}), "");
  EXPECT_EQ(ascii::hex(kSecret), kSecretHex);
  EXPECT_EQ(velmora::mesh::parse_invite_secret(kSecretHex), kSecret);
  EXPECT_EQ(velmora::mesh::parse_invite_secret(upper(kSecretHex)), kSecret);
  EXPECT_FALSE(velmora::mesh::parse_invite_secret(kSecretHex.substr(1)));
  EXPECT_FALSE(velmora::mesh::parse_invite_secret(kSecretHex + "0"));
  EXPECT_FALSE(velmora::mesh::parse_invite_secret("g" + kSecretHex.substr(1)));
  EXPECT_FALSE(velmora::mesh::parse_invite_secret("\xD0\x9D" + kSecretHex.substr(2)));  // 32 bytes, not ASCII
}

TEST(InviteLinkText, BuildsAndReadsBack) {
  velmora::mesh::InviteOffer offer;
  offer.key = fresh_key().public_key;
  offer.secret = kSecret;
  const std::string bare = build_invite_link(offer);
  EXPECT_EQ(bare, "zudiduvizi://pair?k=" + velmora::net::key_to_hex(offer.key) + "&s=" + kSecretHex);

  offer.name = "Ноутбук Анны";
  const std::string named = build_invite_link(offer);
  EXPECT_EQ(named, bare + "&n=" + velmora::mesh::percent_encode(offer.name));

  for (const auto& link : {bare, named}) {
    auto got = velmora::mesh::parse_invite_link(link);
    ASSERT_TRUE(got) << got.message();
    EXPECT_EQ(got->key, offer.key);
    EXPECT_EQ(got->secret, kSecret);
  }
  EXPECT_EQ(velmora::mesh::parse_invite_link(bare)->name, "");
  EXPECT_EQ(velmora::mesh::parse_invite_link(named)->name, "Ноутбук Анны");
}

TEST(InviteLinkText, ReadsTheFieldsAsWritten) {
  const PublicKey key = fresh_key().public_key;
  const PublicKey other = fresh_key().public_key;
  const std::string k = velmora::net::key_to_hex(key);
  const std::string link = "zudiduvizi://pair?k=" + k + "&s=" + kSecretHex;
  const std::string bad_s = kSecretHex.substr(1);
  const std::string incomplete(velmora::mesh::kIncompleteInviteText);
  const std::string not_invite(velmora::mesh::kNotAnInviteText);

  struct Case {
    std::string text;
    std::string error;  // empty: parses
    std::string name = "";
    PublicKey want_key = {};
  };
  const std::vector<Case> cases = {
      {link, ""},
      {"Привет! Открой: " + link + "&n=%D0%90%D0%BD%D1%8F и всё", "", "Аня"},
      {"<" + link + "&n=Bob>, ok", "", "Bob"},
      {"\"" + link + "&n=Bob\" ok", "", "Bob"},
      {link + "&n=Bob\xC2\xA0tail", "", "Bob"},  // no-break space ends the query
      {link + "&n=Bob\ttail", "", "Bob"},
      {link + "&n=%E2%80%AEgpj.exe", "", "gpj.exe"},  // a right-to-left override would show "exe.jpg"
      {"ZUDIDUVIZI://PAIR?k=" + k + "&s=" + kSecretHex, ""},
      {"zudiduvizi://pair?k=" + upper(k) + "&s=" + upper(kSecretHex), ""},
      {"zudiduvizi://pair?K=" + k + "&S=" + kSecretHex, incomplete},
      {"zudiduvizi://pair?k=" + k, incomplete},
      {"zudiduvizi://pair?s=" + kSecretHex, incomplete},
      {"zudiduvizi://pair?k=" + k + "&s=" + bad_s, incomplete},
      {"zudiduvizi://pair?k=" + k + "&s=" + kSecretHex + "0", incomplete},
      {"zudiduvizi://pair?k=" + non_point_hex() + "&s=" + kSecretHex, incomplete},
      {"zudiduvizi://pair?k=" + k.substr(2) + "&s=" + kSecretHex, incomplete},
      // the last occurrence of a field decides, valid or not
      {link + "&s=" + bad_s, incomplete},
      {"zudiduvizi://pair?s=" + bad_s + "&k=" + k + "&s=" + kSecretHex, ""},
      {"zudiduvizi://pair?k=" + velmora::net::key_to_hex(other) + "&k=" + k + "&s=" + kSecretHex, ""},
      {link + "&k", incomplete},  // a bare one-byte piece is that field, empty
      // pieces whose field name is not one byte are ignored
      {link + "&kk=" + velmora::net::key_to_hex(other) + "&=x&nn=Bob&n", ""},
      {link + "&n=Bob&n", ""},
      {link + "&n=Bob&n=Eve", "", "Eve"},
      // names are cleaned; invalid UTF-8 reads as U+FFFD
      {link + "&n=%23Bob%0A", "", "Bob"},
      {link + "&n=%FFx", "", "\xEF\xBF\xBDx"},
      {link + "&n=+Bob+", "", "Bob"},
      {"velmoraset://pair?k=" + k + "&s=" + kSecretHex, not_invite},
      {"zudiduvizi://pairk=" + k, not_invite},
      {"", not_invite},
      {"zudiduvizi://pair?", incomplete},
  };
  for (const auto& c : cases) {
    auto got = velmora::mesh::parse_invite_link(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.message(), c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text << ": " << got.message();
    EXPECT_EQ(got->key, key) << c.text;
    EXPECT_EQ(got->secret, kSecret) << c.text;
    EXPECT_EQ(got->name, c.name) << c.text;
  }
}

// The registry works on the mesh's list alone; no endpoint is needed.
TEST(PendingInvites, SingleUseExpiryAndCap) {
  mesh::Mesh m;
  const auto t0 = mesh::Clock::now();

  auto once = new_invite_secret(m, t0);
  EXPECT_TRUE(take_invite(m, once, t0));
  EXPECT_FALSE(take_invite(m, once, t0));
  EXPECT_FALSE(take_invite(m, kSecret, t0));  // never issued

  auto late = new_invite_secret(m, t0);
  auto in_time = new_invite_secret(m, t0);
  EXPECT_TRUE(take_invite(m, in_time, t0 + velmora::mesh::kInviteLifetime - 1ms));
  EXPECT_FALSE(take_invite(m, late, t0 + velmora::mesh::kInviteLifetime));  // expires <= now
  EXPECT_TRUE(m.invites.list.empty());

  // The 21st pending invite voids the oldest, however fresh.
  std::vector<velmora::mesh::InviteSecret> made;
  for (int i = 0; i < 21; ++i) made.push_back(new_invite_secret(m, t0 + std::chrono::seconds(i)));
  EXPECT_EQ(m.invites.list.size(), mesh::kMaxPendingInvites);
  const auto t = t0 + 30s;
  EXPECT_FALSE(take_invite(m, made[0], t));
  for (int i = 1; i < 21; ++i) EXPECT_TRUE(take_invite(m, made[i], t)) << i;

  // Expired entries do not count towards the cap.
  for (int i = 0; i < 20; ++i) made[i] = new_invite_secret(m, t0);
  auto fresh = new_invite_secret(m, t0 + velmora::mesh::kInviteLifetime);
  EXPECT_EQ(m.invites.list.size(), 1u);
  EXPECT_TRUE(take_invite(m, fresh, t0 + velmora::mesh::kInviteLifetime));
}

TEST(PendingInvites, CreateInviteOffersOwnKeyNameAndPendingSecret) {
  mesh::Mesh m;
  m.own_key = fresh_key().public_key;
  set_device_name(m, " Ноутбук\n#1 ");
  velmora::mesh::InviteOffer a = create_invite(m);
  velmora::mesh::InviteOffer b = create_invite(m);
  EXPECT_EQ(a.key, m.own_key);
  EXPECT_EQ(a.name, "Ноутбук1");
  EXPECT_NE(a.secret, b.secret);
  EXPECT_TRUE(take_invite(m, a.secret));
  EXPECT_TRUE(take_invite(m, b.secret));
}
