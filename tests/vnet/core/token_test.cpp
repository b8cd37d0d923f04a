#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "vnet/core/config.h"

namespace velmora {
namespace {

namespace stdfs = std::filesystem;
using velmora::test::TempDir;
using velmora::test::read_file;
using velmora::test::write_file;

bool is_token(const std::string& t) {
  return t.size() == 64 && t.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(Token, NewTokenIsWrittenPrivately) {
  TempDir tmp;
  const auto path = tmp.path() / "api.token";
  auto t = core::load_or_create_token(path);
  ASSERT_TRUE(t) << t.message();
  EXPECT_TRUE(is_token(*t)) << *t;
  EXPECT_EQ(read_file(path), *t);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto again = core::load_or_create_token(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *t);

  // Tokens differ between installations and use every digit position.
  std::string seen;
  for (int i = 0; i < 20; ++i) {
    stdfs::remove(path);
    auto n = core::load_or_create_token(path);
    ASSERT_TRUE(n);
    EXPECT_TRUE(is_token(*n));
    EXPECT_NE(*n, *t);
    seen += *n;
  }
  EXPECT_EQ(seen.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(seen.find('0'), std::string::npos);
}

TEST(Token, ExistingFileRules) {
  const std::string t64(64, 'c');
  struct {
    const char* what;
    std::string content;
    bool kept;
    std::string token;
  } cases[] = {
      {"line end trimmed", t64 + "\r\n", true, t64},
      {"not hex but 64 bytes", std::string(64, '!'), true, std::string(64, '!')},
      {"63 characters", std::string(63, 'c'), false, ""},
      {"65 characters", std::string(65, 'c'), false, ""},
      {"not UTF-8", std::string(63, 'c') + "\xFF", false, ""},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const auto path = tmp.path() / "api.token";
    write_file(path, c.content);
    auto t = core::load_or_create_token(path);
    ASSERT_TRUE(t) << c.what;
    if (c.kept) {
      EXPECT_EQ(*t, c.token) << c.what;
      EXPECT_EQ(read_file(path), c.content) << c.what << ": not rewritten";
    } else {
      EXPECT_TRUE(is_token(*t)) << c.what;
      EXPECT_EQ(read_file(path), *t) << c.what;
    }
  }
}

TEST(Token, LinkAtTokenPathIsReplacedNotFollowed) {
  TempDir tmp;
  const auto victim = tmp.path() / "victim";
  write_file(victim, "short");
  const auto path = tmp.path() / "api.token";
  stdfs::create_symlink(victim, path);
  auto t = core::load_or_create_token(path);
  ASSERT_TRUE(t) << t.message();
  EXPECT_EQ(read_file(victim), "short");
  EXPECT_FALSE(stdfs::is_symlink(path));
  EXPECT_EQ(read_file(path), *t);
}

// A token file that another user owns, or that others may write, holds a
// token they know: it is replaced by a new private one, with a WARN line.
TEST(Token, ForeignOrWritableTokenFileIsReplaced) {
  struct Case {
    uid_t owner;
    mode_t mode;
    std::string reason;
  };
  const Case cases[] = {
      {65534, 0600, "принадлежит другому пользователю (uid 65534)"},
      {0, 0666, "его могут менять другие (права 0666)"},
  };
  for (const auto& c : cases) {
    auto log = test::LogCapture::install();
    TempDir tmp;
    const auto path = tmp.path() / "api.token";
    const std::string planted(64, 'a');
    write_file(path, planted);
    ASSERT_EQ(::chown(path.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    auto t = core::load_or_create_token(path);
    ASSERT_TRUE(t) << t.message();
    EXPECT_TRUE(is_token(*t));
    EXPECT_NE(*t, planted);
    EXPECT_EQ(read_file(path), *t);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const auto warned = log->matching("пароль управления " + path.string() + " " + c.reason + " — заменяю его новым");
    ASSERT_EQ(warned.size(), 1u) << c.reason;
    EXPECT_NE(warned[0].find("WARN"), std::string::npos) << warned[0];
    EXPECT_EQ(warned[0].find(planted), std::string::npos) << warned[0];
    // Now the node's own: kept from here on.
    auto again = core::load_or_create_token(path);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *t);
  }
}

TEST(Token, WriteFailureIsReported) {
  TempDir tmp;
  auto t = core::load_or_create_token(tmp.path() / "missing" / "api.token");
  ASSERT_FALSE(t);
  EXPECT_NE(t.message().find("(os error 2)"), std::string::npos) << t.message();
}

TEST(TokensEqual, Cases) {
  EXPECT_TRUE(core::tokens_equal("", ""));
  EXPECT_TRUE(core::tokens_equal("abc", "abc"));
  EXPECT_FALSE(core::tokens_equal("abc", "abd"));
  EXPECT_FALSE(core::tokens_equal("abc", "xbc"));
  EXPECT_FALSE(core::tokens_equal("abc", "abcd"));
  EXPECT_FALSE(core::tokens_equal("", "a"));
  EXPECT_TRUE(core::tokens_equal(std::string_view("a\0b", 3), std::string_view("a\0b", 3)));
  EXPECT_FALSE(core::tokens_equal(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

}  // namespace
}  // namespace velmora
