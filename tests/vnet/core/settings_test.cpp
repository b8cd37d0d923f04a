#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_dir.h"
#include "vnet/core/config.h"
#include "vnet/core/records.h"

namespace velmora {
namespace {

using velmora::test::TempDir;

TEST(LoadSettings, FileCases) {
  core::api::Settings defaults;
  ASSERT_EQ(defaults.relay_kbps, 256u);
  ASSERT_TRUE(defaults.auto_update);
  ASSERT_FALSE(defaults.update_feed);
  core::api::Settings no_auto;
  no_auto.auto_update = false;
  core::api::Settings zero_kbps;
  zero_kbps.relay_kbps = 0;
  core::api::Settings all;
  all.relay_kbps = 18446744073709551615u;
  all.auto_update = false;
  all.update_feed = "http://127.0.0.1:9/feed";

  struct {
    const char* what;
    std::string content;
    core::api::Settings want;
    bool warns;
  } cases[] = {
      {"empty object", "{}", defaults, false},
      {"only auto_update", R"({"auto_update":false})", no_auto, false},
      {"relay_kbps 0", R"({"relay_kbps":0})", zero_kbps, false},
      {"update_feed null", R"({"update_feed":null})", defaults, false},
      {"every field", R"({"relay_kbps":18446744073709551615,"auto_update":false,"update_feed":"http://127.0.0.1:9/feed"})",
       all, false},
      {"byte order mark", "\xEF\xBB\xBF" R"({"auto_update":false})", no_auto, false},
      {"array form", R"([0])", zero_kbps, false},
      {"relay_kbps null discards the file", R"({"relay_kbps":null,"auto_update":false})", defaults, true},
      {"repeated key discards the file", R"({"auto_update":false,"auto_update":false})", defaults, true},
      {"negative number", R"({"relay_kbps":-1})", defaults, true},
      {"not JSON", "relay_kbps = 5", defaults, true},
      {"empty file", "", defaults, true},
      {"not UTF-8: defaults without a warning", "{\"update_feed\":\"\xFF\"}", defaults, false},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const auto path = tmp.path() / "settings.json";
    std::ofstream(path, std::ios::binary) << c.content;
    std::string warning;
    EXPECT_EQ(core::load_settings(path, &warning), c.want) << c.what;
    EXPECT_EQ(!warning.empty(), c.warns) << c.what << ": " << warning;
    if (c.warns) {
      EXPECT_EQ(warning.rfind(path.string() + ": ", 0), 0u) << warning;
      EXPECT_TRUE(warning.ends_with(" — беру настройки по умолчанию")) << warning;
      EXPECT_NE(warning.find(" at line "), std::string::npos) << warning;
    }
  }
}

TEST(LoadSettings, MissingOrUnreadableFileGivesDefaultsSilently) {
  TempDir tmp;
  std::string warning;
  EXPECT_EQ(core::load_settings(tmp.path() / "settings.json", &warning), core::api::Settings{});
  EXPECT_EQ(core::load_settings(tmp.path(), &warning), core::api::Settings{});  // a folder
  EXPECT_TRUE(warning.empty());
}

}  // namespace
}  // namespace velmora
