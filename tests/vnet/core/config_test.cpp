#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/paths.h"
#include "tests/support/temp_dir.h"
#include "velmora/build_config.h"
#include "vnet/core/config.h"

namespace velmora {
namespace {

namespace stdfs = std::filesystem;
using velmora::test::TempDir;

// Sets or clears "ProgramData" for one test and puts the old value back.
class ProgramDataEnv {
 public:
  explicit ProgramDataEnv(const char* value) {
    if (const char* old = std::getenv("ProgramData")) old_ = old;
    if (value) {
      ::setenv("ProgramData", value, 1);
    } else {
      ::unsetenv("ProgramData");
    }
  }
  ~ProgramDataEnv() {
    if (old_) {
      ::setenv("ProgramData", old_->c_str(), 1);
    } else {
      ::unsetenv("ProgramData");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(DataDir, DefaultFollowsProgramData) {
  {
    ProgramDataEnv env("/srv/data");
    EXPECT_EQ(core::default_data_dir(), stdfs::path("/srv/data/Velmora-Set"));
    EXPECT_EQ(core::data_dir_or_default(std::nullopt), stdfs::path("/srv/data/Velmora-Set"));
  }
  {
    ProgramDataEnv env(nullptr);
    EXPECT_EQ(core::default_data_dir(), stdfs::path("/var/lib/Velmora-Set"));
  }
}

TEST(DataDir, GivenFolderIsUsedUnchanged) {
  ProgramDataEnv env("/srv/data");
  const stdfs::path given = "/tmp/my data";
  EXPECT_EQ(core::data_dir_or_default(given), given);
  EXPECT_EQ(core::key_file_path(given), stdfs::path("/tmp/my data/dravik.key"));
  EXPECT_EQ(core::log_file_path(given), stdfs::path("/tmp/my data/dravik.log"));
  EXPECT_EQ(core::peers_file_path(given), stdfs::path("/tmp/my data/peers.txt"));
  EXPECT_EQ(core::token_file_path(given), stdfs::path("/tmp/my data/api.token"));
  EXPECT_EQ(core::settings_file_path(given), stdfs::path("/tmp/my data/settings.json"));
}

TEST(NodeConfigDefaults, EveryField) {
  ProgramDataEnv env(nullptr);
  auto c = core::default_node_config(std::nullopt);
  EXPECT_EQ(c.data_dir, stdfs::path("/var/lib/Velmora-Set"));
  EXPECT_EQ(c.adapter, "Velmora");
  EXPECT_EQ(c.api, "127.0.0.1:47310");
  ASSERT_TRUE(c.relay_url.has_value());
  EXPECT_EQ(*c.relay_url, VELMORA_DEFAULT_RELAY_URL);
  EXPECT_EQ(c.wintun, platform::current_exe_path()->parent_path() / "wintun.dll");
  EXPECT_TRUE(c.peers.empty());
  EXPECT_FALSE(c.service);
  EXPECT_EQ(core::default_node_config(stdfs::path("/x")).data_dir, stdfs::path("/x"));
}

TEST(RestrictDataDir, MakesFolderRootOnly) {
  TempDir tmp;
  const auto dir = tmp.path() / "with space" / "Velmora-Set";
  ASSERT_TRUE(core::create_data_dir(dir));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);

  auto r = core::restrict_data_dir(dir);
  ASSERT_TRUE(r) << r.message();
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(core::create_data_dir(dir)) << "an existing folder is no error";
}

TEST(RestrictDataDir, MissingFolderIsAnError) {
  TempDir tmp;
  auto r = core::restrict_data_dir(tmp.path() / "missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.message(), "icacls: " + os_error_text(ENOENT));
}

}  // namespace
}  // namespace velmora
