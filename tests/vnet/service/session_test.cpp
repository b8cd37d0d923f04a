// Starting the tray in user sessions, with a sessions file of the test's
// own and a stub in place of dravik-gui that records who it ran as.
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "platform/sessions.h"
#include "rt/log.h"
#include "tests/support/service_util.h"
#include "vnet/service/session.h"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

class Lines : public log::Sink {
 public:
  void write_line(std::string_view line) override {
    std::lock_guard lk(mu);
    lines.emplace_back(line);
  }
  std::vector<std::string> take() {
    std::lock_guard lk(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// A program folder (with a blank in its name) holding the stub as
// "dravik-gui", a sessions file, and the log lines of the launch.
class TrayLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(dir_.path().c_str(), 0755);
    program_dir_ = dir_.path() / "Program Folder";
    fs::create_directories(program_dir_ / "records");
    ::chmod(program_dir_.c_str(), 0755);
    ::chmod((program_dir_ / "records").c_str(), 01777);
    sink_ = std::make_shared<Lines>();
    log::replace(*log::Filter::parse("trace"), sink_);
    ::setenv(platform::sessions::kSessionsFileVariable, (dir_.path() / "sessions").c_str(), 1);
  }
  void TearDown() override { ::unsetenv(platform::sessions::kSessionsFileVariable); }

  void install_gui(unsigned mode = 0755) {
    fs::copy_file(stub_gui_path(), program_dir_ / "dravik-gui");
    ::chmod((program_dir_ / "dravik-gui").c_str(), mode);
  }
  void sessions_file(const std::string& text) { write_file(dir_.path() / "sessions", text); }
  void launch() { service::launch_tray_in_sessions_from(program_dir_ / "dravik"); }

  // The log messages, each after its level.
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (auto line : sink_->take()) {
      if (!line.empty() && line.back() == '\n') line.pop_back();
      for (const char* level : {" INFO ", " WARN ", "ERROR "}) {
        if (auto p = line.find(level); p != std::string::npos) {
          out.push_back(std::string(level).substr(1, 4) + " " + line.substr(p + std::strlen(level)));
          break;
        }
      }
    }
    return out;
  }

  std::vector<std::string> records() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(program_dir_ / "records")) {
      if (e.path().filename().string().front() != '.') out.push_back(read_file(e.path()));  // hidden: still being written
    }
    return out;
  }

  TempDir dir_{"tray", 0711};
  fs::path program_dir_;
  std::shared_ptr<Lines> sink_;
};

TEST_F(TrayLaunch, OneTrayPerActiveUserSessionAsThatUser) {
  install_gui();
  sessions_file(
      "# id state user\n"
      "0 active root\n"
      "1 active daemon\n"
      "\n"
      "2 disconnected nobody\n"
      "3 active velmora-no-such-user\n"
      "4 Active nobody\n"
      "5 idle daemon\n");
  launch();
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            "INFO значок в трее запущен в сеансе 1",
                            "WARN значок в трее, сеанс 3: нет маркера пользователя (No such file or directory (os error 2))",
                            "INFO значок в трее запущен в сеансе 4",
                        }));
  ASSERT_TRUE(wait_until([&] { return records().size() >= 2; }, 20s));
  std::this_thread::sleep_for(200ms);
  const auto recs = records();
  ASSERT_EQ(recs.size(), 2u);
  std::set<std::string> who;
  for (const auto& r : recs) {
    const bool daemon = r.find("uid=1 gid=1\n") != std::string::npos;
    who.insert(daemon ? "daemon" : r.substr(0, r.find('\n')));
    EXPECT_NE(r.find("cwd=" + program_dir_.string() + "\n"), std::string::npos) << r;
    EXPECT_NE(r.find("arg=" + (program_dir_ / "dravik-gui").string() + "\narg=--tray\n"), std::string::npos) << r;
    EXPECT_NE(r.find(daemon ? "env=USER=daemon\n" : "env=USER=nobody\n"), std::string::npos) << r;
    EXPECT_NE(r.find(daemon ? "env=HOME=/usr/sbin\n" : "env=HOME=/nonexistent\n"), std::string::npos) << r;
    // The user's own environment, not the service's.
    EXPECT_EQ(r.find("VELMORA_"), std::string::npos) << r;
  }
  EXPECT_EQ(who, (std::set<std::string>{"daemon", "uid=65534 gid=65534"}));
}

TEST_F(TrayLaunch, FailuresAreLoggedOrSilentAsTold) {
  struct Case {
    const char* what;
    bool gui;
    unsigned mode;
    const char* sessions;  // nullptr: no file
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {"no gui beside the program", false, 0755, "1 active daemon\n", {}},
      {"no sessions file", true, 0755, nullptr, {"WARN значок в трее: список сеансов недоступен"}},
      {"malformed sessions file", true, 0755, "1 active\n", {"WARN значок в трее: список сеансов недоступен"}},
      {"no active user session", true, 0755, "0 active root\n2 disconnected daemon\n", {}},
      {"gui cannot be run", true, 0644, "1 active daemon\n4 active nobody\n",
       {"WARN значок в трее, сеанс 1: запуск: Permission denied (os error 13)",
        "WARN значок в трее, сеанс 4: запуск: Permission denied (os error 13)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(program_dir_ / "dravik-gui");
    fs::remove(dir_.path() / "sessions");
    sink_->take();
    { std::lock_guard lk(sink_->mu); sink_->lines.clear(); }
    if (c.gui) install_gui(c.mode);
    if (c.sessions != nullptr) sessions_file(c.sessions);
    launch();
    EXPECT_EQ(messages(), c.messages);
    EXPECT_TRUE(fs::is_empty(program_dir_ / "records"));  // not even one being written
  }
}

TEST(SessionsFile, LinesAndTheirRefusals) {
  auto ok = platform::sessions::parse_sessions_text(" 7\tactive  alice \r\n# note\n\n8 disconnected bob\n9 5 carol");
  ASSERT_TRUE(ok) << ok.message();
  ASSERT_EQ(ok->size(), 3u);
  EXPECT_EQ((*ok)[0].id, 7u);
  EXPECT_EQ((*ok)[0].state, platform::sessions::SessionState::Active);
  EXPECT_EQ((*ok)[0].user, "alice");
  EXPECT_EQ((*ok)[1].state, platform::sessions::SessionState::Disconnected);
  EXPECT_EQ((*ok)[2].state, platform::sessions::SessionState::Idle);
  for (const char* bad : {"x active u", "1 sleeping u", "1 active", "1 active u extra", "4294967296 active u"}) {
    EXPECT_FALSE(platform::sessions::parse_sessions_text(bad)) << bad;
  }
}

TEST(Sessions, LoginRecordsAreTheSourceWithoutTheVariable) {
  ::unsetenv(platform::sessions::kSessionsFileVariable);
  auto list = platform::sessions::enumerate_sessions();
  ASSERT_TRUE(list) << list.message();
  for (const auto& s : *list) EXPECT_FALSE(s.user.empty());
  // A session nobody has is no token.
  int code = 0;
  EXPECT_FALSE(platform::sessions::query_user_token(0xfffffff0u, &code));
  EXPECT_EQ(code, ENOENT);
}

}  // namespace
}  // namespace velmora::test
