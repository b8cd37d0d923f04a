#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/random.h"
#include "tests/support/temp_dir.h"

namespace velmora {
namespace {

namespace stdfs = std::filesystem;
using velmora::test::TempDir;
using velmora::test::read_file;
using velmora::test::write_file;

TEST(Fs, ReadWholeFileOutcomes) {
  TempDir tmp;
  auto missing = platform::fs::read_whole_file(tmp.path() / "none");
  EXPECT_TRUE(missing.not_found());
  auto dir = platform::fs::read_whole_file(tmp.path());
  EXPECT_FALSE(dir.ok());
  EXPECT_FALSE(dir.not_found());
  std::string big(200000, 'x');
  big[123456] = '\0';
  ASSERT_TRUE(platform::fs::write_secret_file(tmp.path() / "big", big));
  auto r = platform::fs::read_whole_file(tmp.path() / "big");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.bytes, big);
}

TEST(Fs, ReplaceFileDoesNotFollowLinkAtTemporaryName) {
  TempDir tmp;
  const auto victim = tmp.path() / "victim";
  std::ofstream(victim) << "keep";
  stdfs::create_symlink(victim, tmp.path() / "list.tmp");
  auto r = platform::fs::replace_file_via(tmp.path() / "list.txt", tmp.path() / "list.tmp", "new");
  EXPECT_FALSE(r);
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_FALSE(stdfs::exists(tmp.path() / "list.txt"));
}

TEST(Fs, SecretFileReplacesAtomicallyAndLeavesNoTemporaryFiles) {
  TempDir tmp;
  const auto path = tmp.path() / "secret";
  ASSERT_TRUE(platform::fs::write_secret_file(path, "one"));
  ASSERT_TRUE(platform::fs::write_secret_file(path, "two"));
  EXPECT_EQ(read_file(path), "two");
  int count = 0;
  for (auto& e : stdfs::directory_iterator(tmp.path())) count += e.is_regular_file();
  EXPECT_EQ(count, 1);
  auto fail = platform::fs::write_secret_file(tmp.path() / "missing" / "secret", "x");
  EXPECT_FALSE(fail);
}

TEST(Fs, CreatePrivateDirsRefusesFileInTheWay) {
  TempDir tmp;
  std::ofstream(tmp.path() / "file") << "x";
  EXPECT_FALSE(platform::fs::create_private_dirs(tmp.path() / "file" / "sub"));
  EXPECT_TRUE(platform::fs::create_private_dirs(tmp.path() / "x" / "y" / ""));
  EXPECT_TRUE(stdfs::is_directory(tmp.path() / "x" / "y"));
}

TEST(Fs, Utf8Validation) {
  struct {
    std::string s;
    bool ok;
  } cases[] = {
      {"", true},          {"abc", true},         {"Ёж\u20AC\U0001F600", true},
      {"\xC0\x80", false},  // overlong NUL
      {"\xED\xA0\x80", false},  // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE2\x82", false},  // cut short
      {"\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::fs::is_valid_utf8(c.s), c.ok) << c.s;
}

TEST(Platform, WintunPathAndRandom) {
  auto exe = platform::current_exe_path();
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->filename(), "files_test");
  EXPECT_EQ(platform::default_wintun_path(), exe->parent_path() / "wintun.dll");
  std::array<std::uint8_t, 64> a{}, b{};
  ASSERT_TRUE(platform::fill_random(a));
  ASSERT_TRUE(platform::fill_random(b));
  EXPECT_NE(a, b);
  EXPECT_TRUE(platform::fill_random(std::span<std::uint8_t>()));
}

TEST(Platform, ComputerName) {
  ::setenv("COMPUTERNAME", "ПК-1", 1);
  EXPECT_EQ(platform::computer_name(), "ПК-1");
  ::setenv("COMPUTERNAME", "bad\xFF", 1);
  EXPECT_EQ(platform::computer_name(), "");
  ::unsetenv("COMPUTERNAME");
  EXPECT_FALSE(platform::computer_name().empty());  // the host name
}

}  // namespace
}  // namespace velmora
