// The service manager layer on its Linux backend: command lines, the stored
// configuration, a real service (the stub) through start, controls, status
// reports and stop, failure actions, deletion, and what an unprivileged
// caller may do.
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>

#include "platform/svcmgr.h"
#include "platform/svcmgr_store.h"
#include "tests/support/service_util.h"

namespace velmora::test {

namespace scm = platform::scm;

namespace {

using namespace std::chrono_literals;

// How long to wait for a service, its supervisor or its process to do what
// it should soon: generous for a loaded machine, and only spent when the
// event never comes.
constexpr std::chrono::milliseconds kSlowEvent = 30s;

TEST(CommandLine, EveryArgumentComesBackAsGiven) {
  const std::vector<std::vector<std::string>> cases = {
      {"/opt/velmora/dravik", "service", "run"},
      {"/opt/Program Files/dravik", "service", "run", "--data", "/var/lib/My Data"},
      {"/p", ""},
      {"/p", "a\"b", "\"", "\\\"", "a\\\\b", "trail\\", "trail space\\", "\\\\server\\share"},
      {"/p", "tab\there", "new\nline", "x y z", "\"quoted\"", "\\"},
  };
  for (const auto& c : cases) {
    const std::string line = scm::build_command_line(c[0], std::span(c).subspan(1));
    EXPECT_EQ(scm::split_command_line(line), c) << line;
  }
  EXPECT_EQ(scm::build_command_line("/opt/dravik", std::vector<std::string>{"service", "run"}),
            "/opt/dravik service run");
  EXPECT_EQ(scm::quote_command_line_arg("C:\\Program Files\\x\\"), "\"C:\\Program Files\\x\\\\\"");
}

TEST(StoredConfig, TextFormKeepsEveryField) {
  scm::ServiceConfig c;
  c.start_type = scm::SERVICE_AUTO_START;
  c.binary_path = "/a b/dravik \"service\" run\\";
  c.display_name = "Velmora Сеть";
  c.description = "две\nстроки\\ и = знак";
  c.failure_actions = {86400, "перезагрузка", "cmd", {{1, 5000}, {0, 0}, {1, 30000}}};
  c.failure_actions_on_non_crash_failures = true;
  auto back = scm::store::config_from_text(scm::store::config_to_text(c));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, c);
  EXPECT_FALSE(scm::store::config_from_text("display_name=x\n").has_value());  // no command line
  EXPECT_FALSE(scm::store::config_from_text("binary_path=x\nstart_type=two\n").has_value());
}

// A registry with one stub service named "Stub".
class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = reg_.root() / "data";
    fs::create_directories(data_);
  }
  void TearDown() override {
    remove_service_for_good("Stub");
    remove_service_for_good("Other");
  }

  scm::ScService create(const std::string& mode, bool flag = true) {
    auto m = scm::open_sc_manager(scm::SC_MANAGER_CONNECT | scm::SC_MANAGER_CREATE_SERVICE);
    EXPECT_TRUE(m) << scm::last_error();
    const std::vector<std::string> args = {"service", mode, data_.string()};
    auto s = scm::create_service(*m, "Stub", "Заглушка", 0xF01FF, scm::SERVICE_WIN32_OWN_PROCESS,
                                 scm::SERVICE_DEMAND_START, scm::SERVICE_ERROR_NORMAL,
                                 scm::build_command_line(stub_service_path().string(), args));
    EXPECT_TRUE(s) << scm::last_error();
    EXPECT_TRUE(scm::change_service_failure_actions(*s, {86400, "", "", {{1, 5000}, {1, 10000}, {1, 30000}}}));
    EXPECT_TRUE(scm::change_service_failure_actions_flag(*s, flag));
    return *s;
  }

  std::uint32_t state(const scm::ScService& s) {
    auto st = scm::query_service_status(s);
    return st ? st->status.current_state : 0;
  }

  bool wait_state(const scm::ScService& s, std::uint32_t want, std::chrono::milliseconds limit = kSlowEvent) {
    return wait_until([&] { return state(s) == want; }, limit);
  }

  // The recorded status reports: (seconds, status) per line.
  std::vector<std::pair<double, scm::ServiceStatusProcess>> reports() {
    std::vector<std::pair<double, scm::ServiceStatusProcess>> out;
    std::istringstream in(read_file(reg_.service("Stub") / "status.log"));
    std::string line;
    while (std::getline(in, line)) {
      auto sp = line.find(' ');
      auto st = scm::store::status_from_text(line.substr(sp + 1));
      if (st) out.emplace_back(std::stod(line.substr(0, sp)), *st);
    }
    return out;
  }

  TempRegistry reg_;
  fs::path data_;
};

TEST_F(ServiceFixture, CreateOpenAndChangeFollowTheManagersRules) {
  auto s = create("run");
  auto m = scm::open_sc_manager(scm::SC_MANAGER_CONNECT | scm::SC_MANAGER_CREATE_SERVICE);
  ASSERT_TRUE(m);
  EXPECT_FALSE(scm::create_service(*m, "Stub", "", 0, scm::SERVICE_WIN32_OWN_PROCESS, 2, 1, "/x"));
  EXPECT_EQ(scm::last_error(), scm::ERROR_SERVICE_EXISTS);
  for (const char* bad : {"", "..", "a/b", "a\\b"}) {
    EXPECT_FALSE(scm::open_service(*m, bad, scm::SERVICE_QUERY_STATUS)) << bad;
    EXPECT_EQ(scm::last_error(), scm::ERROR_INVALID_NAME) << bad;
  }
  EXPECT_FALSE(scm::open_service(*m, "Missing", scm::SERVICE_QUERY_STATUS));
  EXPECT_EQ(scm::last_error(), scm::ERROR_SERVICE_DOES_NOT_EXIST);

  // A handle without the right is refused; one with it changes only what it names.
  auto query_only = scm::open_service(*m, "Stub", scm::SERVICE_QUERY_STATUS);
  ASSERT_TRUE(query_only);
  EXPECT_FALSE(scm::change_service_description(*query_only, "x"));
  EXPECT_EQ(scm::last_error(), scm::ERROR_ACCESS_DENIED);
  ASSERT_TRUE(scm::change_service_config(s, scm::SERVICE_NO_CHANGE, scm::SERVICE_AUTO_START, scm::SERVICE_NO_CHANGE,
                                         std::nullopt, "Новое имя"));
  auto c = scm::query_service_config(s);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->start_type, scm::SERVICE_AUTO_START);
  EXPECT_EQ(c->display_name, "Новое имя");
  EXPECT_NE(c->binary_path.find("svc_stub_service"), std::string::npos);
  EXPECT_EQ(state(s), scm::SERVICE_STOPPED);

  // The registry is closed to others: configuration 0600, folders 0711.
  struct stat st {};
  ASSERT_EQ(::stat(reg_.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0711u);
  ASSERT_EQ(::stat((reg_.service("Stub") / "config").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A registry folder others can write to is not trusted.
  ::chmod(reg_.path().c_str(), 0777);
  EXPECT_FALSE(scm::open_sc_manager(scm::SC_MANAGER_CONNECT));
  EXPECT_EQ(scm::last_error(), scm::ERROR_ACCESS_DENIED);
  ::chmod(reg_.path().c_str(), 0711);
}

TEST_F(ServiceFixture, StartControlsAndStopCarryTheServicesOwnReports) {
  auto s = create("run");
  ASSERT_TRUE(scm::start_service(s, std::vector<std::string>{"ignored", "args"})) << scm::last_error();
  ASSERT_TRUE(wait_state(s, scm::SERVICE_RUNNING));
  EXPECT_TRUE(fs::exists(data_ / "running"));
  EXPECT_FALSE(scm::start_service(s));
  EXPECT_EQ(scm::last_error(), scm::ERROR_SERVICE_ALREADY_RUNNING);

  auto st = scm::query_service_status(s);
  ASSERT_TRUE(st);
  EXPECT_NE(st->process_id, 0u);
  EXPECT_EQ(st->status.controls_accepted, scm::SERVICE_ACCEPT_STOP | scm::SERVICE_ACCEPT_SHUTDOWN);

  // Interrogate reaches the handler; Pause is not accepted; a user control
  // reaches the handler, which does not implement it.
  auto interrogate = scm::control_service(s, scm::SERVICE_CONTROL_INTERROGATE);
  ASSERT_TRUE(interrogate) << scm::last_error();
  EXPECT_EQ(interrogate->current_state, scm::SERVICE_RUNNING);
  EXPECT_FALSE(scm::control_service(s, scm::SERVICE_CONTROL_PAUSE));
  EXPECT_EQ(scm::last_error(), scm::ERROR_INVALID_SERVICE_CONTROL);
  EXPECT_FALSE(scm::control_service(s, 200));
  EXPECT_EQ(scm::last_error(), scm::ERROR_CALL_NOT_IMPLEMENTED);

  ASSERT_TRUE(scm::control_service(s, scm::SERVICE_CONTROL_STOP)) << scm::last_error();
  ASSERT_TRUE(wait_state(s, scm::SERVICE_STOPPED));
  EXPECT_FALSE(fs::exists(data_ / "running"));
  // The supervisor goes with the service; a stopped service takes no controls.
  EXPECT_TRUE(wait_until([&] { return !fs::exists(reg_.service("Stub") / "control.sock"); }, kSlowEvent));
  EXPECT_FALSE(scm::control_service(s, scm::SERVICE_CONTROL_STOP));
  EXPECT_EQ(scm::last_error(), scm::ERROR_SERVICE_NOT_ACTIVE);

  // The reports as the service made them, in order.
  std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>> seen;  // state, accepted, hint, exit
  for (const auto& [t, r] : reports()) {
    seen.emplace_back(r.status.current_state, r.status.controls_accepted, r.status.wait_hint,
                      r.status.win32_exit_code);
  }
  const std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>> expected = {
      {2, 0, 0, 0}, {2, 0, 30000, 0}, {4, 5, 0, 0}, {3, 0, 10000, 0}, {1, 0, 0, 0}, {1, 0, 0, 0}};
  EXPECT_EQ(seen, expected);

  // And it starts again.
  ASSERT_TRUE(scm::start_service(s)) << scm::last_error();
  ASSERT_TRUE(wait_state(s, scm::SERVICE_RUNNING));
  ASSERT_TRUE(scm::control_service(s, scm::SERVICE_CONTROL_STOP));
  ASSERT_TRUE(wait_state(s, scm::SERVICE_STOPPED));
}

TEST_F(ServiceFixture, FailureActionsRestartAfterFiveSecondsOnlyForFailures) {
  struct Case {
    const char* mode;
    bool flag;
    bool kill;
    bool restarted;
  };
  for (const Case c : {Case{"fail", true, false, true}, Case{"fail", false, false, false},
                       Case{"run", false, true, true}}) {
    SCOPED_TRACE(std::string(c.mode) + (c.flag ? " flag" : "") + (c.kill ? " killed" : ""));
    auto s = create(c.mode, c.flag);
    ASSERT_TRUE(scm::start_service(s)) << scm::last_error();
    if (c.kill) {
      ASSERT_TRUE(wait_state(s, scm::SERVICE_RUNNING));
      ::kill(pid_t(scm::query_service_status(s)->process_id), SIGKILL);
    }
    auto starts = [&] {
      int n = 0;
      for (const auto& [t, r] : reports()) n += r.status.current_state == scm::SERVICE_START_PENDING && r.status.wait_hint == 0;
      return n;
    };
    bool again;
    if (c.restarted) {
      again = wait_until([&] { return starts() >= 2; }, kSlowEvent);
    } else {
      // With no restart to come the supervisor leaves once the process has
      // ended; a pending restart would keep it.
      ASSERT_TRUE(wait_until([&] { return !fs::exists(reg_.service("Stub") / "control.sock"); }, kSlowEvent));
      again = starts() >= 2;
    }
    EXPECT_EQ(again, c.restarted);
    if (again) {
      // The second start comes about 5 s after the process ended (the
      // supervisor's STOPPED record; the service may have reported STOPPED
      // itself a while before its process was gone).
      double stopped = 0, restarted = 0;
      for (const auto& [t, r] : reports()) {
        if (restarted != 0) break;
        if (r.status.current_state == scm::SERVICE_STOPPED) stopped = t;
        if (r.status.current_state == scm::SERVICE_START_PENDING && r.status.wait_hint == 0 && stopped != 0) restarted = t;
      }
      EXPECT_GE(restarted - stopped, 4.5);
      EXPECT_LE(restarted - stopped, 9.0);
      if (c.kill) {
        EXPECT_TRUE(wait_state(s, scm::SERVICE_RUNNING));
      }
    }
    ASSERT_TRUE(scm::delete_service(s)) << scm::last_error();
    if (c.kill) ::kill(pid_t(scm::query_service_status(s)->process_id), SIGKILL);
    EXPECT_TRUE(wait_until([&] { return !fs::exists(reg_.service("Stub")); }, kSlowEvent));
  }
}

TEST_F(ServiceFixture, DeletingARunningServiceRemovesItOnceItStops) {
  auto s = create("run");
  ASSERT_TRUE(scm::start_service(s));
  ASSERT_TRUE(wait_state(s, scm::SERVICE_RUNNING));
  ASSERT_TRUE(scm::delete_service(s)) << scm::last_error();
  EXPECT_FALSE(scm::delete_service(s));
  EXPECT_EQ(scm::last_error(), scm::ERROR_SERVICE_MARKED_FOR_DELETE);
  auto m = scm::open_sc_manager(scm::SC_MANAGER_CONNECT | scm::SC_MANAGER_CREATE_SERVICE);
  EXPECT_FALSE(scm::create_service(*m, "Stub", "", 0, scm::SERVICE_WIN32_OWN_PROCESS, 2, 1, "/x"));
  EXPECT_EQ(scm::last_error(), scm::ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_EQ(state(s), scm::SERVICE_RUNNING);
  ASSERT_TRUE(scm::control_service(s, scm::SERVICE_CONTROL_STOP));
  EXPECT_TRUE(wait_until([&] { return !fs::exists(reg_.service("Stub")); }, kSlowEvent));
  EXPECT_FALSE(scm::open_service(*m, "Stub", scm::SERVICE_QUERY_STATUS));
  EXPECT_EQ(scm::last_error(), scm::ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(ServiceFixture, OthersMayQueryAndInterrogateButChangeNothing) {
  auto s = create("run");
  ASSERT_TRUE(scm::start_service(s));
  ASSERT_TRUE(wait_state(s, scm::SERVICE_RUNNING));
  const auto r = run_program(stub_service_path(), {"probe", "Stub"}, {}, kNobody, kNogroup);
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string denied = std::to_string(scm::ERROR_ACCESS_DENIED);
  const std::string expected = "open_manager_create=" + denied + "\nopen_manager_connect=0\nopen_start=" + denied +
                               "\nopen_stop=" + denied + "\nopen_delete=" + denied + "\nopen_config=" + denied +
                               "\nopen_query=0\nquery_state=4\ninterrogate=0\n"
                               // The socket itself checks who asks.
                               "raw_stop=" + denied + "\nraw_start=" + denied + "\nraw_delete=" + denied +
                               "\nraw_query=0\nconfig_readable=0\n";
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(state(s), scm::SERVICE_RUNNING);
  ASSERT_TRUE(scm::control_service(s, scm::SERVICE_CONTROL_STOP));
  ASSERT_TRUE(wait_state(s, scm::SERVICE_STOPPED));
}

// The supervisor of the registry's service, found by its command line.
pid_t supervisor_of(const fs::path& registry) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmd = read_file(e.path() / "cmdline");
    if (cmd.find(std::string("supervise") + '\0' + registry.string() + '\0') != std::string::npos) {
      return pid_t(std::stol(name));
    }
  }
  return 0;
}

TEST_F(ServiceFixture, AServiceWhoseSupervisorIsGoneStopsItself) {
  auto s = create("run");
  ASSERT_TRUE(scm::start_service(s));
  ASSERT_TRUE(wait_state(s, scm::SERVICE_RUNNING));
  const pid_t service = pid_t(scm::query_service_status(s)->process_id);
  const pid_t supervisor = supervisor_of(reg_.path());
  ASSERT_NE(supervisor, 0);
  ASSERT_EQ(::kill(supervisor, SIGKILL), 0);
  // Nobody could stop it any more: it stops on its own, and the next start
  // does not find a second copy running.
  EXPECT_TRUE(wait_until([&] { return !fs::exists(data_ / "running"); }, kSlowEvent));
  EXPECT_TRUE(wait_until([&] { return ::kill(service, 0) != 0 || read_file(fs::path("/proc") / std::to_string(service) / "stat").find(") Z") != std::string::npos; }, kSlowEvent));
  EXPECT_EQ(state(s), scm::SERVICE_STOPPED);
  ASSERT_TRUE(scm::start_service(s)) << scm::last_error();
  ASSERT_TRUE(wait_state(s, scm::SERVICE_RUNNING));
  ASSERT_TRUE(scm::control_service(s, scm::SERVICE_CONTROL_STOP));
  ASSERT_TRUE(wait_state(s, scm::SERVICE_STOPPED));
}

// The supervisors of the registry's services, found by their command lines.
std::vector<pid_t> supervisors_of(const fs::path& registry) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmd = read_file(e.path() / "cmdline");
    if (cmd.find(std::string("supervise") + '\0' + registry.string() + '\0') != std::string::npos) {
      out.push_back(pid_t(std::stol(name)));
    }
  }
  return out;
}

fs::path scm_helper_path() { return build_dir() / "platform" / "svcmgr" / "velmora-scm"; }

TEST_F(ServiceFixture, BootStartsEachAutoStartServiceOnceAndShutdownStopsItByItsRules) {
  auto s = create("run");
  ASSERT_TRUE(scm::change_service_config(s, scm::SERVICE_NO_CHANGE, scm::SERVICE_AUTO_START, scm::SERVICE_NO_CHANGE,
                                         std::nullopt, std::nullopt));
  // A demand-start service stays stopped at boot.
  auto m = scm::open_sc_manager(scm::SC_MANAGER_CONNECT | scm::SC_MANAGER_CREATE_SERVICE);
  ASSERT_TRUE(m);
  const fs::path other_data = reg_.root() / "other";
  fs::create_directories(other_data);
  const std::vector<std::string> other_args = {"service", "run", other_data.string()};
  auto other = scm::create_service(*m, "Other", "", 0xF01FF, scm::SERVICE_WIN32_OWN_PROCESS,
                                   scm::SERVICE_DEMAND_START, scm::SERVICE_ERROR_NORMAL,
                                   scm::build_command_line(stub_service_path().string(), other_args));
  ASSERT_TRUE(other);

  auto r = run_program(scm_helper_path(), {"boot"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "velmora-scm: служба «Заглушка» (Stub) запущена\n");
  ASSERT_TRUE(wait_state(s, scm::SERVICE_RUNNING));
  EXPECT_EQ(state(*other), scm::SERVICE_STOPPED);
  const auto service = scm::query_service_status(s)->process_id;
  ASSERT_EQ(supervisors_of(reg_.path()).size(), 1u);

  // A second boot, and a start request, find the running supervisor.
  r = run_program(scm_helper_path(), {"boot"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "velmora-scm: служба «Заглушка» (Stub) уже работает\n");
  EXPECT_FALSE(scm::start_service(s));
  EXPECT_EQ(scm::last_error(), scm::ERROR_SERVICE_ALREADY_RUNNING);
  EXPECT_EQ(supervisors_of(reg_.path()).size(), 1u);
  EXPECT_EQ(scm::query_service_status(s)->process_id, service);

  const std::size_t before = reports().size();
  r = run_program(scm_helper_path(), {"shutdown"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "velmora-scm: служба «Stub» остановлена\n");
  EXPECT_EQ(state(s), scm::SERVICE_STOPPED);
  EXPECT_FALSE(fs::exists(data_ / "running"));
  EXPECT_TRUE(supervisors_of(reg_.path()).empty());
  // The service stopped by its own road: STOP_PENDING, then STOPPED with 0.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> seen;
  const auto all = reports();
  for (std::size_t i = before; i < all.size(); ++i) {
    seen.emplace_back(all[i].second.status.current_state, all[i].second.status.win32_exit_code);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{3, 0}, {1, 0}, {1, 0}}));
  // With nothing running, shutdown has nothing to do.
  r = run_program(scm_helper_path(), {"shutdown"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

TEST_F(ServiceFixture, TerminationStopsTheServiceByItsOwnStopAndStartsItNoMore) {
  // SIGTERM to the supervisor, to the service process or to both at once
  // (a unit's processes being killed): the service stops by its own stop
  // sequence with exit code 0, and nothing starts it again. A service that
  // waits for its restart after a failure is not started again either.
  struct Case {
    const char* mode;
    bool supervisor, service;
  };
  for (const Case c : {Case{"run", true, false}, Case{"run", false, true}, Case{"run", true, true},
                       Case{"fail", true, false}}) {
    SCOPED_TRACE(std::string(c.mode) + (c.supervisor ? " supervisor" : "") + (c.service ? " service" : ""));
    auto s = create(c.mode);
    ASSERT_TRUE(scm::start_service(s)) << scm::last_error();
    const bool running = std::string(c.mode) == "run";
    if (running) {
      ASSERT_TRUE(wait_state(s, scm::SERVICE_RUNNING));
    } else {
      ASSERT_TRUE(wait_until([&] { return !reports().empty() && reports().back().second.status.win32_exit_code == 1 && state(s) == scm::SERVICE_STOPPED; }, kSlowEvent));
    }
    const auto sup = supervisors_of(reg_.path());
    ASSERT_EQ(sup.size(), 1u);
    const pid_t service = running ? pid_t(scm::query_service_status(s)->process_id) : 0;
    if (c.supervisor) ASSERT_EQ(::kill(sup[0], SIGTERM), 0);
    if (c.service) ASSERT_EQ(::kill(service, SIGTERM), 0);
    EXPECT_TRUE(wait_until([&] { return supervisors_of(reg_.path()).empty(); }, kSlowEvent));
    EXPECT_EQ(state(s), scm::SERVICE_STOPPED);
    EXPECT_FALSE(fs::exists(data_ / "running"));  // the stub's own stop removes it
    const auto all = reports();
    ASSERT_GE(all.size(), 2u);
    if (running) {
      EXPECT_EQ(all[all.size() - 2].second.status.current_state, scm::SERVICE_STOPPED);
      EXPECT_EQ(all[all.size() - 2].second.status.win32_exit_code, 0u);  // reported by the service itself
    }
    EXPECT_EQ(all.back().second.status.win32_exit_code, running ? 0u : 1u);
    int starts = 0;
    for (const auto& [t, r] : all) starts += r.status.current_state == scm::SERVICE_START_PENDING && r.status.wait_hint == 0;
    EXPECT_EQ(starts, 1);
    ASSERT_TRUE(scm::delete_service(s)) << scm::last_error();
  }
}

TEST_F(ServiceFixture, AProgramThatIsNoServiceFailsToStart) {
  auto m = scm::open_sc_manager(scm::SC_MANAGER_CONNECT | scm::SC_MANAGER_CREATE_SERVICE);
  ASSERT_TRUE(m);
  struct Case {
    std::string command_line;
    std::uint32_t error;
  };
  for (const Case& c : {Case{"/nonexistent/program", scm::ERROR_FILE_NOT_FOUND},
                        Case{"/bin/true", scm::ERROR_SERVICE_REQUEST_TIMEOUT}}) {
    auto s = scm::create_service(*m, "Other", "", 0xF01FF, scm::SERVICE_WIN32_OWN_PROCESS, 3, 1, c.command_line);
    ASSERT_TRUE(s);
    EXPECT_FALSE(scm::start_service(*s)) << c.command_line;
    EXPECT_EQ(scm::last_error(), c.error) << c.command_line;
    EXPECT_TRUE(wait_until([&] { return !fs::exists(reg_.service("Other") / "control.sock"); }, kSlowEvent));
    ASSERT_TRUE(scm::delete_service(*s)) << scm::last_error();
  }
}

}  // namespace
}  // namespace velmora::test
