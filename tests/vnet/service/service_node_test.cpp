// The whole service on the real node: `dravik service install`, start, the
// node's control API answering while the service runs, the tray launched
// in the active user session, stop and uninstall. Only loopback exists
// here, so the node cannot reach its built-in relay; its start waits for the
// relay for a while before it goes on.
#include <gtest/gtest.h>

#include <sstream>

#include "platform/sessions.h"
#include "platform/svcmgr_store.h"
#include "tests/support/netns.h"
#include "tests/support/service_util.h"
#include "velmora/build_config.h"
#include "vnet/control/api_client.h"
#include "vnet/core/records.h"
#include "vnet/service/svcctl.h"

namespace velmora::test {

namespace scm = platform::scm;

namespace {

using namespace std::chrono_literals;

constexpr const char* kControlAddr = "127.0.0.1:47310";

// A program folder holding this build's dravik, its adapter library beside
// it and the stub in place of "dravik-gui", which records its runs in
// "records".
class ProgramFolder {
 public:
  ProgramFolder() : dir_(dir_root_.path() / "bin") {
    ::chmod(dir_root_.path().c_str(), 0755);
    fs::create_directories(dir_ / "records");
    ::chmod(dir_.c_str(), 0755);
    ::chmod((dir_ / "records").c_str(), 01777);
    place(dravik_path(), "dravik");
    place(dravik_path().parent_path() / "wintun.dll", "wintun.dll");
    place(stub_gui_path(), "dravik-gui");
  }
  fs::path dravik() const { return dir_ / "dravik"; }
  std::vector<std::string> records() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_ / "records")) {
      if (e.path().filename().string().front() != '.') out.push_back(read_file(e.path()));  // hidden: still being written
    }
    return out;
  }

 private:
  void place(const fs::path& from, const char* name) {
    std::error_code ec;
    fs::create_hard_link(from, dir_ / name, ec);
    if (ec) fs::copy_file(from, dir_ / name);
  }
  TempDir dir_root_{"svcnode", 0711};
  fs::path dir_;
};

std::vector<scm::ServiceStatus> reports(const fs::path& folder) {
  std::vector<scm::ServiceStatus> out;
  std::istringstream in(read_file(folder / "status.log"));
  std::string line;
  while (std::getline(in, line)) {
    if (auto st = scm::store::status_from_text(line.substr(line.find(' ') + 1))) out.push_back(st->status);
  }
  return out;
}

TEST(ServiceNode, InstallStartServeStopUninstall) {
  // The service's node runs with its built-in defaults: only loopback here.
  enter_fresh_netns();
  TempRegistry reg;
  struct Cleanup {
    ~Cleanup() {
      remove_service_for_good(service::kServiceName);
      ::unsetenv(platform::sessions::kSessionsFileVariable);
    }
  } cleanup;
  ProgramFolder program;
  const fs::path data = reg.root() / "data";
  // One active user session, nobody's; the service passes the file on.
  write_file(reg.root() / "sessions", "1 active nobody\n");
  ::setenv(platform::sessions::kSessionsFileVariable, (reg.root() / "sessions").c_str(), 1);
  auto dravik = [&](const std::vector<std::string>& args) { return run_program(program.dravik(), args); };
  auto state = [&] { return dravik({"service", "status"}).out; };

  auto r = dravik({"service", "install", "--data", data.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "служба «Velmora Сеть» установлена\n");
  EXPECT_EQ(state(), "остановлена\n");

  r = dravik({"service", "start"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "служба запущена\n");
  EXPECT_TRUE(wait_until([&] { return state() == "работает\n"; }, 10s));

  // The node answers the tray's tokenless "brief" once it is up, its
  // adapter included (the library beside the program was found).
  std::optional<core::api::Brief> brief;
  const bool answered = wait_until(
      [&] {
        auto reply = control::send_control_command(kControlAddr, "", core::api::cmd::Brief{});
        if (reply && reply->ok && reply->brief) brief = reply->brief;
        return brief && brief->adapter_up;
      },
      90s);
  ASSERT_TRUE(brief.has_value()) << read_file(data / "dravik.log");
  EXPECT_TRUE(answered) << read_file(data / "dravik.log");
  EXPECT_EQ(brief->version, VELMORA_VERSION);
  EXPECT_TRUE(brief->peers.empty());

  // The full status needs the token from the service's data folder: the
  // service's node, with the built-in relay and automatic updates.
  r = dravik({"ctl", "--data", data.string(), "status"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto status = core::api::deserialize_status(r.out);
  ASSERT_TRUE(status) << r.out;
  EXPECT_EQ(status->addr, brief->addr);
  EXPECT_EQ(status->adapter, "Velmora");
  EXPECT_EQ(status->relay, VELMORA_DEFAULT_RELAY_URL);
  EXPECT_TRUE(status->update.auto_);

  // The tray comes up in nobody's session some 5 s after the node started.
  ASSERT_TRUE(wait_until([&] { return !program.records().empty(); }, 30s)) << read_file(data / "dravik.log");
  const auto tray = program.records();
  ASSERT_EQ(tray.size(), 1u);
  EXPECT_EQ(tray[0].substr(0, tray[0].find('\n')), "uid=65534 gid=65534");
  EXPECT_NE(tray[0].find("arg=--tray\n"), std::string::npos) << tray[0];

  r = dravik({"service", "stop"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "служба остановлена\n");
  EXPECT_EQ(state(), "остановлена\n");
  EXPECT_FALSE(control::send_control_command(kControlAddr, "", core::api::cmd::Brief{}));
  // One launch, and a clean stop: from RUNNING to the first STOPPED the
  // service's reports carry exit code 0.
  using Row = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>;  // state, accepted, hint, exit
  std::vector<Row> run;
  int launches = 0;
  for (const auto& s : reports(reg.service(service::kServiceName))) {
    launches += s.current_state == scm::SERVICE_START_PENDING && s.wait_hint == 0;
    const bool from_running = s.current_state == scm::SERVICE_RUNNING || !run.empty();
    if (from_running && (run.empty() || std::get<0>(run.back()) != scm::SERVICE_STOPPED)) {
      run.emplace_back(s.current_state, s.controls_accepted, s.wait_hint, s.win32_exit_code);
    }
  }
  EXPECT_EQ(launches, 1);
  EXPECT_EQ(run, (std::vector<Row>{{4, 5, 0, 0}, {3, 0, 10000, 0}, {1, 0, 0, 0}}));
  const std::string log = read_file(data / "dravik.log");
  EXPECT_NE(log.find("значок в трее запущен в сеансе 1\n"), std::string::npos) << log;
  EXPECT_NE(log.find("остановка\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;

  r = dravik({"service", "uninstall"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "служба удалена\n");
  EXPECT_EQ(state(), "не установлена\n");
}

// A stop right after the start finds the node still waiting for its relay
// (unreachable here): that wait ends at once, the service stops well within
// its stop wait hint, and uninstalling reports success.
TEST(ServiceNode, StopRightAfterStartEndsTheRelayWait) {
  enter_fresh_netns();
  TempRegistry reg;
  struct Cleanup {
    ~Cleanup() { remove_service_for_good(service::kServiceName); }
  } cleanup;
  ProgramFolder program;
  const fs::path data = reg.root() / "data";
  auto dravik = [&](const std::vector<std::string>& args) { return run_program(program.dravik(), args); };
  auto state = [&] { return dravik({"service", "status"}).out; };

  ASSERT_EQ(dravik({"service", "install", "--data", data.string()}).code, 0);
  auto r = dravik({"service", "start"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(wait_until([&] { return state() == "работает\n"; }, 10s));
  // Into the relay wait: the control port is held by then.
  ASSERT_TRUE(wait_until([&] { return fs::exists(data / "api.token"); }, 10s));

  const auto t0 = std::chrono::steady_clock::now();
  r = dravik({"service", "stop"});
  EXPECT_EQ(r.code, 0) << r.err << read_file(data / "dravik.log");
  EXPECT_EQ(r.out, "служба остановлена\n");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(state(), "остановлена\n");
  const std::string log = read_file(data / "dravik.log");
  EXPECT_EQ(log.find("управление на"), std::string::npos) << log;
  EXPECT_NE(log.find("остановка\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;

  r = dravik({"service", "uninstall"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "служба удалена\n");
  EXPECT_EQ(state(), "не установлена\n");
}

}  // namespace
}  // namespace velmora::test
