#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "tests/support/base32.h"
#include "tests/support/temp_dir.h"
#include "net/node_key.h"

namespace velmora {
namespace {

namespace stdfs = std::filesystem;
using velmora::test::base32;
using velmora::test::TempDir;
using velmora::test::read_file;
using velmora::test::write_file;

std::array<std::uint8_t, 32> from_hex(std::string_view h) {
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(std::stoi(std::string(h.substr(2 * i, 2)), nullptr, 16));
  return out;
}

std::string as_string(const std::array<std::uint8_t, 32>& a) {
  return std::string(reinterpret_cast<const char*>(a.data()), a.size());
}

TEST(NodeKey, Rfc8032PublicKeys) {
  const std::pair<const char*, const char*> vectors[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025"},
      {"f5e5767cf153319517630f226876b86c8160cc583bc013744c6bf255f5cc0ee5",
       "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e"},
  };
  for (const auto& [secret, pub] : vectors) {
    auto k = net::node_key_from_secret(from_hex(secret));
    EXPECT_EQ(net::key_to_hex(k.public_key), pub);
    auto parsed = net::parse_public_key(pub);
    ASSERT_TRUE(parsed) << parsed.message();
    EXPECT_EQ(*parsed, k.public_key);
  }
}

TEST(ParsePublicKey, TextForms) {
  const auto key =
      net::node_key_from_secret(from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"))
          .public_key;
  const std::string hex = net::key_to_hex(key);
  std::string upper_hex = hex;
  for (auto& c : upper_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string b32 = base32(key);
  std::string b32_lower = b32;
  for (auto& c : b32_lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  ASSERT_EQ(b32.size(), 52u);
  std::string b32_bits = b32;
  b32_bits.back() = b32.back() == 'A' ? 'B' : 'A';  // 4 trailing bits must be zero; last char holds them

  struct {
    const char* what;
    std::string text;
    bool ok;
    const char* error_has;
  } cases[] = {
      {"hex", hex, true, ""},
      {"base32 capitals", b32, true, ""},
      {"base32 small letters", b32_lower, true, ""},
      {"capital hex", upper_hex, false, "шестнадцатеричн"},
      {"63 hex digits", hex.substr(1), false, "длина"},
      {"65 hex digits", hex + "0", false, "длина"},
      {"non-hex letter", "g" + hex.substr(1), false, "шестнадцатеричн"},
      {"base32 with padding", b32 + "====", false, "длина"},
      {"base32 bad character", b32.substr(0, 51) + "1", false, "base32"},
      {"base32 too short", b32.substr(0, 51), false, "длина"},
      {"base32 stray bits", b32_bits, false, "base32"},
      {"empty", "", false, "длина"},
      {"zeros: a point of small order", std::string(64, '0'), true, ""},
      {"identity point", "01" + std::string(62, '0'), true, ""},
      {"x = 0 with the sign bit", "01" + std::string(60, '0') + "80", false, "точк"},
      {"y = p (not canonical)", "ed" + std::string(60, 'f') + "7f", false, "точк"},
      {"y = 2: no square root", "02" + std::string(62, '0'), false, "точк"},
  };
  for (const auto& c : cases) {
    auto r = net::parse_public_key(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.what;
    if (r.ok() && c.ok && c.text.size() != 64) {
      EXPECT_EQ(*r, key) << c.what;
    }
    if (!r.ok()) {
      EXPECT_NE(r.message().find(c.error_has), std::string::npos) << c.what << ": " << r.message();
    }
  }
}

// libsodium's point addition decodes both operands without the subgroup and
// small-order checks, so it tells which encodings decompress.
TEST(ParsePublicKey, AgreesWithLibsodiumDecoding) {
  ASSERT_GE(sodium_init(), 0);
  const auto base = net::node_key_from_secret({}).public_key;
  int on_curve = 0;
  for (int i = 0; i < 3000; ++i) {
    PublicKey k;
    randombytes_buf(k.data(), k.size());
    unsigned char sum[32];
    const bool sodium_ok = crypto_core_ed25519_add(sum, k.data(), base.data()) == 0;
    ASSERT_EQ(net::is_curve_point(k), sodium_ok) << net::key_to_hex(k);
    on_curve += sodium_ok;
  }
  EXPECT_GT(on_curve, 1000);  // about half of all encodings are points
  EXPECT_LT(on_curve, 2000);
}

TEST(LoadOrCreateKey, CreatesFolderAndKeepsKey) {
  TempDir tmp;
  const auto path = tmp.path() / "a" / "b" / "c" / "dravik.key";
  auto first = net::load_or_create_key(path);
  ASSERT_TRUE(first) << first.message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  struct stat dir {};
  ASSERT_EQ(::stat((tmp.path() / "a").c_str(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 07777, 0700u);
  EXPECT_EQ(read_file(path), as_string(first->secret));
  EXPECT_EQ(first->public_key, net::node_key_from_secret(first->secret).public_key);
  EXPECT_EQ(net::key_to_hex(first->public_key).find_first_not_of("0123456789abcdef"), std::string::npos);

  auto second = net::load_or_create_key(path);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->secret, first->secret);
  EXPECT_EQ(second->public_key, first->public_key);
  struct stat st2 {};
  ASSERT_EQ(::stat(path.c_str(), &st2), 0);
  EXPECT_EQ(st2.st_mtim.tv_sec, st.st_mtim.tv_sec);
  EXPECT_EQ(st2.st_mtim.tv_nsec, st.st_mtim.tv_nsec);
  EXPECT_EQ(st2.st_ino, st.st_ino);
}

TEST(LoadOrCreateKey, WrongLengthIsReplacedAndKeptAside) {
  for (std::size_t len : {0u, 31u, 33u, 64u}) {
    TempDir tmp;
    const auto path = tmp.path() / "dravik.key";
    const std::string old(len, 'k');
    write_file(path, old);
    auto k = net::load_or_create_key(path);
    ASSERT_TRUE(k) << k.message();
    EXPECT_EQ(read_file(path), as_string(k->secret)) << len;
    if (len == 0) {
      EXPECT_FALSE(stdfs::exists(tmp.path() / "dravik.key.bad"));
    } else {
      EXPECT_EQ(read_file(tmp.path() / "dravik.key.bad"), old) << len;
    }
  }
}

// The bytes kept aside are closed to others like the key file itself,
// whatever mode the file of the wrong length had.
TEST(LoadOrCreateKey, SetAsideFileIsPrivate) {
  TempDir tmp;
  const auto path = tmp.path() / "dravik.key";
  write_file(path, std::string(33, 'k'));
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(net::load_or_create_key(path));
  struct stat st {};
  ASSERT_EQ(::stat((tmp.path() / "dravik.key.bad").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A key file that another user owns, or that others may write, is someone
// else's identity or one they know: refused with its name, never replaced
// or moved aside, whatever its length. A link in its place counts as the
// link's owner's.
TEST(LoadOrCreateKey, ForeignOrWritableKeyFileIsRefused) {
  struct Case {
    const char* what;
    std::size_t len;
    uid_t owner;
    mode_t mode;
    bool link;
    std::string reason;
  };
  const Case cases[] = {
      {"other owner", 32, 65534, 0600, false, "принадлежит другому пользователю (uid 65534)"},
      {"other owner, wrong length", 20, 65534, 0600, false, "принадлежит другому пользователю (uid 65534)"},
      {"writable by others", 32, 0, 0666, false, "его могут менять другие (права 0666)"},
      {"writable by the group", 31, 0, 0620, false, "его могут менять другие (права 0620)"},
      {"link of another user", 32, 65534, 0600, true, "принадлежит другому пользователю (uid 65534)"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const auto path = tmp.path() / "dravik.key";
    const auto file = c.link ? tmp.path() / "target" : path;
    const std::string planted(c.len, '\0');
    write_file(file, planted);
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    if (c.link) {
      stdfs::create_symlink(file, path);
      ASSERT_EQ(::lchown(path.c_str(), c.owner, c.owner), 0);
    } else {
      ASSERT_EQ(::chown(path.c_str(), c.owner, c.owner), 0);
    }
    auto k = net::load_or_create_key(path);
    ASSERT_FALSE(k) << c.what;
    EXPECT_EQ(k.message(), "файл " + path.string() + " " + c.reason +
                               " — такому ключу нельзя доверять; уберите или замените его")
        << c.what;
    EXPECT_EQ(read_file(path), planted) << c.what;
    EXPECT_EQ(stdfs::is_symlink(path), c.link) << c.what;
    EXPECT_FALSE(stdfs::exists(tmp.path() / "dravik.key.bad")) << c.what;
  }
}

TEST(LoadOrCreateKey, EarlierSetAsideFilesAreNotOverwritten) {
  TempDir tmp;
  const auto path = tmp.path() / "dravik.key";
  write_file(path, "first");
  ASSERT_TRUE(net::load_or_create_key(path));
  write_file(path, "second");
  std::optional<net::KeySetAside> aside;
  ASSERT_TRUE(load_or_create_key(path, &aside));
  ASSERT_TRUE(aside);
  EXPECT_EQ(aside->file, tmp.path() / "dravik.key.bad.2");
  EXPECT_EQ(aside->size, 6u);
  EXPECT_NE(key_set_aside_warning(*aside).find((tmp.path() / "dravik.key.bad.2").string()), std::string::npos);
  // A sound file is not set aside.
  aside.reset();
  ASSERT_TRUE(load_or_create_key(path, &aside));
  EXPECT_FALSE(aside);
  EXPECT_EQ(read_file(tmp.path() / "dravik.key.bad"), "first");
  EXPECT_EQ(read_file(tmp.path() / "dravik.key.bad.2"), "second");
}

TEST(LoadOrCreateKey, ReadErrorKeepsIdentity) {
  TempDir tmp;
  const auto path = tmp.path() / "dravik.key";
  stdfs::create_directory(path);  // not readable as a file
  stdfs::create_directory(path / "inside");
  auto k = net::load_or_create_key(path);
  ASSERT_FALSE(k);
  EXPECT_NE(k.message().find("(os error 21)"), std::string::npos) << k.message();
  EXPECT_TRUE(stdfs::exists(path / "inside"));
}

TEST(LoadOrCreateKey, LinkAtKeyPathIsReplacedNotFollowed) {
  TempDir tmp;
  const auto victim = tmp.path() / "victim";
  write_file(victim, "do not touch");
  const auto path = tmp.path() / "dravik.key";
  stdfs::create_symlink(victim, path);
  auto k = net::load_or_create_key(path);
  ASSERT_TRUE(k) << k.message();
  EXPECT_EQ(read_file(victim), "do not touch");
  EXPECT_FALSE(stdfs::is_symlink(path));
  EXPECT_EQ(read_file(path), as_string(k->secret));
}

TEST(LoadOrCreateKey, BareFileNameUsesCurrentFolder) {
  TempDir tmp;
  const auto old_cwd = stdfs::current_path();
  stdfs::current_path(tmp.path());
  auto k = net::load_or_create_key("dravik.key");
  stdfs::current_path(old_cwd);
  ASSERT_TRUE(k) << k.message();
  EXPECT_EQ(read_file(tmp.path() / "dravik.key"), as_string(k->secret));
}

TEST(LoadOrCreateKey, WriteFailureIsReported) {
  TempDir tmp;
  write_file(tmp.path() / "file", "x");
  auto k = net::load_or_create_key(tmp.path() / "file" / "dravik.key");  // parent is a file
  ASSERT_FALSE(k);
  EXPECT_NE(k.message().find("os error"), std::string::npos) << k.message();
}

}  // namespace
}  // namespace velmora
