#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "net/node_key.h"
#include "tests/support/base32.h"
#include "tests/support/temp_dir.h"
#include "vnet/core/config.h"

namespace velmora {
namespace {

namespace stdfs = std::filesystem;
using velmora::test::base32;
using velmora::test::TempDir;
using velmora::test::read_file;
using velmora::test::write_file;

PublicKey key_n(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = n;
  return net::node_key_from_secret(seed).public_key;
}

const char* const kHeader = "# Участники Velmora Сети: ключ # имя\r\n";

TEST(SavePeers, WritesExactFileAndReadsBack) {
  TempDir tmp;
  const auto path = tmp.path() / "peers.txt";
  const std::vector<core::SavedPeer> peers = {{key_n(1), "Ноутбук"}, {key_n(2), ""}, {key_n(3), "a b"}};
  ASSERT_TRUE(save_peers(path, peers));
  EXPECT_EQ(read_file(path), std::string(kHeader) + net::key_to_hex(key_n(1)) + " # Ноутбук\r\n" +
                                 net::key_to_hex(key_n(2)) + " # \r\n" + net::key_to_hex(key_n(3)) + " # a b\r\n");
  EXPECT_FALSE(stdfs::exists(tmp.path() / "peers.tmp"));
  auto load = core::read_peers_file(path);
  EXPECT_EQ(load.state, core::PeersFileState::Read);
  EXPECT_EQ(load.peers, peers);
  EXPECT_EQ(core::load_peers(path), peers);

  ASSERT_TRUE(core::save_peers(path, {}));
  EXPECT_EQ(read_file(path), kHeader);
  EXPECT_TRUE(core::load_peers(path).empty());
}

TEST(SavePeers, FailureLeavesOldListAndReportsOsError) {
  TempDir tmp;
  const auto path = tmp.path() / "peers.txt";
  const std::vector<core::SavedPeer> peers = {{key_n(1), "one"}};
  ASSERT_TRUE(save_peers(path, peers));
  stdfs::create_directory(tmp.path() / "peers.tmp");  // the temporary file cannot be opened
  auto r = save_peers(path, std::vector<core::SavedPeer>{});
  ASSERT_FALSE(r);
  EXPECT_NE(r.message().find("(os error 21)"), std::string::npos) << r.message();
  EXPECT_EQ(core::load_peers(path), peers);
}

TEST(ParsePeersText, LineRules) {
  const std::string k1 = net::key_to_hex(key_n(1)), k2 = net::key_to_hex(key_n(2)), k3 = net::key_to_hex(key_n(3)),
                    k5 = net::key_to_hex(key_n(5));
  std::string upper = k5;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string text = std::string("\xEF\xBB\xBF") + kHeader +       // byte order mark, header
                           "\r\n"                                          // blank line
                           "# a comment # with hashes\n" +                 //
                           k1 + "\n" +                                     // key alone, LF only
                           "  " + k2 + " # first # second  \r\n" +        // second '#' dropped
                           k1 + " # repeated\r\n" +                        // first line wins
                           k3.substr(1) + " # short\r\n" +                 // 63 digits
                           "zz" + k3.substr(2) + " # not hex\r\n" +        //
                           upper + " # capitals\r\n" +                      //
                           base32(key_n(4)) + "#" + std::string(45, 'n') + "\r\n" +  // base32, long name
                           "\u00A0" + k5 + "\t#\tfive";                     // no final line end
  std::vector<std::string> refused;
  auto peers = core::parse_peers_text(text, &refused);
  const std::vector<core::SavedPeer> want = {
      {key_n(1), ""}, {key_n(2), "first  second"}, {key_n(4), std::string(40, 'n')}, {key_n(5), "five"}};
  EXPECT_EQ(peers, want);
  ASSERT_EQ(refused.size(), 3u);
  EXPECT_EQ(refused[0].rfind("строка участников «" + k3.substr(1) + "» пропущена: ", 0), 0u) << refused[0];
  EXPECT_NE(refused[1].find("«zz" + k3.substr(2) + "»"), std::string::npos) << refused[1];
  EXPECT_NE(refused[2].find("«" + upper + "»"), std::string::npos) << refused[2];
}

TEST(ReadPeersFile, TellsMissingFromUnreadable) {
  TempDir tmp;
  const auto path = tmp.path() / "peers.txt";
  EXPECT_EQ(core::read_peers_file(path).state, core::PeersFileState::Missing);
  EXPECT_TRUE(core::load_peers(path).empty());

  for (std::string_view empty_text : {"", "# only\r\n# comments\r\n"}) {
    write_file(path, empty_text);
    auto load = core::read_peers_file(path);
    EXPECT_EQ(load.state, core::PeersFileState::Read);
    EXPECT_TRUE(load.peers.empty());
  }

  write_file(path, net::key_to_hex(key_n(1)) + " # bad \xC3\x28 byte\r\n");
  auto bad_utf8 = core::read_peers_file(path);
  EXPECT_EQ(bad_utf8.state, core::PeersFileState::Unreadable);
  EXPECT_TRUE(bad_utf8.peers.empty());
  EXPECT_FALSE(bad_utf8.error.empty());
  EXPECT_TRUE(core::load_peers(path).empty());

  stdfs::remove(path);
  stdfs::create_directory(path);
  auto dir = core::read_peers_file(path);
  EXPECT_EQ(dir.state, core::PeersFileState::Unreadable);
  EXPECT_NE(dir.error.find("(os error 21)"), std::string::npos) << dir.error;
}

}  // namespace
}  // namespace velmora
