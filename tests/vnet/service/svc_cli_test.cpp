// `dravik service ...` on the real binary against a registry of the test's
// own: texts, exit codes, the stored configuration, and the lifecycle of a
// service (the stub stands in for the node), as root and as nobody.
#include <gtest/gtest.h>
#include <signal.h>

#include "platform/svcmgr.h"
#include "tests/support/service_util.h"
#include "vnet/service/svcctl.h"

namespace velmora::test {

namespace scm = platform::scm;

namespace {

using namespace std::chrono_literals;

const std::string kFailed = std::string("ошибка: ") + "служба не установлена: IO error in winapi call\n";

class ServiceCli : public ::testing::Test {
 protected:
  void TearDown() override { remove_service_for_good(service::kServiceName); }

  scm::ServiceConfig stored() {
    auto m = scm::open_sc_manager(scm::SC_MANAGER_CONNECT);
    auto s = scm::open_service(*m, service::kServiceName, scm::SERVICE_QUERY_CONFIG);
    EXPECT_TRUE(s);
    auto c = scm::query_service_config(*s);
    EXPECT_TRUE(c);
    return c ? *c : scm::ServiceConfig{};
  }

  // Points the installed service at the stub, which runs until Stop.
  void use_stub(const std::string& mode = "run") {
    auto m = scm::open_sc_manager(scm::SC_MANAGER_CONNECT);
    auto s = scm::open_service(*m, service::kServiceName, scm::SERVICE_CHANGE_CONFIG);
    ASSERT_TRUE(s);
    fs::create_directories(data_);
    const std::vector<std::string> args = {"service", mode, data_.string()};
    ASSERT_TRUE(scm::change_service_config(*s, scm::SERVICE_NO_CHANGE, scm::SERVICE_NO_CHANGE, scm::SERVICE_NO_CHANGE,
                                           scm::build_command_line(stub_service_path().string(), args), std::nullopt));
  }

  std::string status_word() { return run_dravik({"service", "status"}).out; }

  TempRegistry reg_;
  fs::path data_ = reg_.root() / "data";
};

TEST_F(ServiceCli, WithoutTheServiceStatusAnswersAndTheRestFailAsTold) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {{"service", "status"}, 0, "не установлена\n", ""},
      {{"service", "start"}, 1, "", kFailed},
      {{"service", "stop"}, 1, "", kFailed},
      {{"service", "uninstall"}, 0, "служба удалена\n", ""},
      {{"service", "run"}, 1, "", "ошибка: диспетчер служб: IO error in winapi call (запускать так может только Windows)\n"},
  };
  for (const auto& c : cases) {
    const auto r = run_dravik(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[1];
    EXPECT_EQ(r.out, c.out) << c.args[1];
    EXPECT_EQ(r.err, c.err) << c.args[1];
  }
  // Nothing was created by any of them.
  EXPECT_FALSE(fs::exists(reg_.service(service::kServiceName)));
}

TEST_F(ServiceCli, InstallStoresTheCommandLineDescriptionAndFailureActionsAndUpdates) {
  // A relative data folder is stored as the absolute folder it names here.
  const auto first = run_dravik({"service", "install", "--data", "rel dir/data"}, 0, 0, reg_.root());
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.out, "служба «Velmora Сеть» установлена\n");
  auto c = stored();
  EXPECT_EQ(scm::split_command_line(c.binary_path),
            (std::vector<std::string>{dravik_path().string(), "service", "run", "--data",
                                      (reg_.root() / "rel dir/data").string()}));
  EXPECT_EQ(c.service_type, scm::SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(c.start_type, scm::SERVICE_AUTO_START);
  EXPECT_EQ(c.error_control, scm::SERVICE_ERROR_NORMAL);
  EXPECT_EQ(c.display_name, "Velmora Сеть");
  EXPECT_EQ(c.account, "LocalSystem");
  EXPECT_EQ(c.description,
            "Виртуальная сеть Velmora: адаптер «Velmora» и связь с участниками напрямую или через "
            "relay.velmora-set.net.");
  const scm::FailureActions fa{86400, "", "", {{1, 5000}, {1, 10000}, {1, 30000}}};
  EXPECT_EQ(c.failure_actions, fa);
  EXPECT_TRUE(c.failure_actions_on_non_crash_failures);
  EXPECT_EQ(status_word(), "остановлена\n");

  // Installing again updates the same service: without "--data" the
  // command line ends with "service" "run".
  const auto second = run_dravik({"service", "install"});
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(second.out, "служба «Velmora Сеть» установлена\n");
  c = stored();
  EXPECT_EQ(scm::split_command_line(c.binary_path),
            (std::vector<std::string>{dravik_path().string(), "service", "run"}));
  EXPECT_EQ(c.failure_actions, fa);
  EXPECT_EQ(status_word(), "остановлена\n");
  // Others read the state of a stopped service too.
  EXPECT_EQ(run_dravik({"service", "status"}, kNobody, kNogroup).out, "остановлена\n");
}

TEST_F(ServiceCli, StartStatusStopAndUninstallWhileRunning) {
  ASSERT_EQ(run_dravik({"service", "install"}).code, 0);
  use_stub();
  for (int round = 0; round < 2; ++round) {
    auto r = run_dravik({"service", "start"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "служба запущена\n");
    ASSERT_TRUE(wait_until([&] { return status_word() == "работает\n"; }, 10s));
    EXPECT_TRUE(fs::exists(data_ / "running"));
    // Starting what runs is no error.
    r = run_dravik({"service", "start"});
    EXPECT_EQ(r.code, 0) << r.err;
    if (round == 1) break;
    r = run_dravik({"service", "stop"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "служба остановлена\n");
    EXPECT_EQ(status_word(), "остановлена\n");
    EXPECT_FALSE(fs::exists(data_ / "running"));
    // Stopping what is stopped is no error either.
    r = run_dravik({"service", "stop"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "служба остановлена\n");
  }
  const auto r = run_dravik({"service", "uninstall"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "служба удалена\n");
  EXPECT_FALSE(fs::exists(data_ / "running"));
  EXPECT_EQ(status_word(), "не установлена\n");
  EXPECT_TRUE(wait_until([&] { return !fs::exists(reg_.service(service::kServiceName)); }, 5s));
}

TEST_F(ServiceCli, AsNobodyOnlyStatusAnswers) {
  ASSERT_EQ(run_dravik({"service", "install"}).code, 0);
  use_stub();
  ASSERT_EQ(run_dravik({"service", "start"}).code, 0);
  ASSERT_TRUE(wait_until([&] { return status_word() == "работает\n"; }, 10s));
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {{"service", "install"}, 1, "", "ошибка: диспетчер служб: IO error in winapi call\n"},
      {{"service", "uninstall"}, 1, "", "ошибка: удаление службы: IO error in winapi call\n"},
      {{"service", "start"}, 1, "", kFailed},
      {{"service", "stop"}, 1, "", kFailed},
      {{"service", "status"}, 0, "работает\n", ""},
  };
  for (const auto& c : cases) {
    const auto r = run_dravik(c.args, kNobody, kNogroup);
    EXPECT_EQ(r.code, c.code) << c.args[1];
    EXPECT_EQ(r.out, c.out) << c.args[1];
    EXPECT_EQ(r.err, c.err) << c.args[1];
  }
  // The service is as it was.
  EXPECT_EQ(status_word(), "работает\n");
  EXPECT_NE(stored().binary_path.find("svc_stub_service"), std::string::npos);
  ASSERT_EQ(run_dravik({"service", "uninstall"}).code, 0);
}

TEST_F(ServiceCli, UninstallRemovesAServiceThatDoesNotStopInTime) {
  ASSERT_EQ(run_dravik({"service", "install"}).code, 0);
  use_stub("ignore-stop");
  ASSERT_EQ(run_dravik({"service", "start"}).code, 0);
  ASSERT_TRUE(wait_until([&] { return status_word() == "работает\n"; }, 10s));
  auto m = scm::open_sc_manager(scm::SC_MANAGER_CONNECT);
  auto s = scm::open_service(*m, service::kServiceName, scm::SERVICE_QUERY_STATUS);
  const auto pid = scm::query_service_status(*s)->process_id;
  ASSERT_NE(pid, 0u);
  // The stop attempt runs out after 15 s; the service is removed all the same
  // and goes once its process ends, but uninstalling says that it still runs.
  const auto r = run_dravik({"service", "uninstall"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ошибка: служба помечена к удалению, но ещё работает: служба не остановилась за 15 с\n");
  const auto again = run_dravik({"service", "install"});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err, "ошибка: обновление службы: IO error in winapi call\n");
  ::kill(pid_t(pid), SIGKILL);
  EXPECT_TRUE(wait_until([&] { return status_word() == "не установлена\n"; }, 10s));
}

TEST(ServiceInstall, WarnsWhenOthersMayChangeTheProgramsFolder) {
  TempDir dir{"svc", 0711};
  ::chmod(dir.path().c_str(), 0777);
  auto warning = service::program_folder_warning(dir.path() / "dravik");
  ASSERT_TRUE(warning.has_value());
  EXPECT_NE(warning->find(dir.str()), std::string::npos);
  ::chmod(dir.path().c_str(), 0755);
  EXPECT_FALSE(service::program_folder_warning(dir.path() / "dravik").has_value());
  ::chown(dir.path().c_str(), kNobody, kNogroup);
  EXPECT_TRUE(service::program_folder_warning(dir.path() / "dravik").has_value());
}

TEST(ServiceInstall, DescriptionNamesTheRelayHost) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://relay.velmora-set.net", "relay.velmora-set.net"},
      {"https://relay.example:8443/path", "relay.example"},
      {"http://[::1]:3340/", "::1"},
      {"http://user@host.example/", "host.example"},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(service::relay_host(url), host) << url;
}

}  // namespace
}  // namespace velmora::test
