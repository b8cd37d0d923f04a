// The service run: the control handler's answers, the stop signal, and the
// real dravik started by the service manager with its node failing at
// start-up (the control port is taken), so it reports the failure and the
// failure actions restart it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <sstream>

#include "platform/svcmgr.h"
#include "platform/svcmgr_store.h"
#include "tests/support/netns.h"
#include "tests/support/service_util.h"
#include "vnet/service/svcctl.h"
#include "vnet/service/winsvc.h"

namespace velmora::test {

namespace scm = platform::scm;

namespace {

using namespace std::chrono_literals;

TEST(ServiceControl, HandlerAnswersByControlCode) {
  service::ServiceControlContext ctx;
  auto [sender, signal] = service::make_service_stop_signal();
  ctx.sender.emplace(std::move(sender));
  struct Case {
    std::uint32_t control;
    std::uint32_t answer;
    bool fired_after;
  };
  const std::vector<Case> cases = {
      {scm::SERVICE_CONTROL_INTERROGATE, 0, false},
      {scm::SERVICE_CONTROL_PAUSE, 120, false},
      {scm::SERVICE_CONTROL_CONTINUE, 120, false},
      {scm::SERVICE_CONTROL_PARAMCHANGE, 120, false},
      {scm::SERVICE_CONTROL_PRESHUTDOWN, 120, false},
      {200, 120, false},
      {0x1234, 120, false},
      {scm::SERVICE_CONTROL_STOP, 0, true},
      // The sender is gone now: a second Stop, a Shutdown and Interrogate still answer 0.
      {scm::SERVICE_CONTROL_STOP, 0, true},
      {scm::SERVICE_CONTROL_SHUTDOWN, 0, true},
      {scm::SERVICE_CONTROL_INTERROGATE, 0, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(handle_service_control(c.control, 0, nullptr, &ctx), c.answer) << c.control;
    EXPECT_EQ(signal.fired(), c.fired_after) << c.control;
  }
  EXPECT_FALSE(ctx.sender.has_value());

  // Shutdown fires the signal the same way.
  service::ServiceControlContext other;
  auto [sender2, signal2] = service::make_service_stop_signal();
  other.sender.emplace(std::move(sender2));
  EXPECT_EQ(handle_service_control(scm::SERVICE_CONTROL_SHUTDOWN, 0, nullptr, &other), 0u);
  EXPECT_TRUE(signal2.fired());
}

TEST(ServiceControl, TheWaitEndsWhenTheSenderIsDroppedUnfired) {
  rt::Runtime runtime(1);
  std::optional<service::ServiceStopSignal> signal;
  {
    auto [sender, receiver] = service::make_service_stop_signal();
    signal.emplace(receiver);
  }
  runtime.block_on(signal->wait());
  EXPECT_TRUE(signal->fired());
}

std::vector<std::pair<double, scm::ServiceStatus>> reports(const fs::path& folder) {
  std::vector<std::pair<double, scm::ServiceStatus>> out;
  std::istringstream in(read_file(folder / "status.log"));
  std::string line;
  while (std::getline(in, line)) {
    auto sp = line.find(' ');
    if (auto st = scm::store::status_from_text(line.substr(sp + 1))) out.emplace_back(std::stod(line.substr(0, sp)), st->status);
  }
  return out;
}

TEST(ServiceRun, DravikUnderTheManagerReportsTheFailedNodeAndIsRestarted) {
  // The service runs a node with its built-in defaults: only loopback here.
  enter_fresh_netns();
  // Its control port is taken, so every start of the node fails.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(47310);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  TempRegistry reg;
  struct Cleanup {
    ~Cleanup() { remove_service_for_good(service::kServiceName); }
  } cleanup;
  const fs::path data = reg.root() / "data";
  ASSERT_TRUE(service::install_service(dravik_path(), service::service_run_args(data)));
  ASSERT_TRUE(service::start_service());
  const fs::path folder = reg.service(service::kServiceName);
  auto launches = [&] {
    int n = 0;
    for (const auto& [t, s] : reports(folder)) n += s.current_state == scm::SERVICE_START_PENDING && s.wait_hint == 0;
    return n;
  };
  ASSERT_TRUE(wait_until([&] { return launches() >= 2; }, 20s));
  const auto seen = reports(folder);
  // A service caught starting does not take the stop: it is removed all the
  // same, goes once its process has ended, and uninstalling says it still runs.
  if (auto removed = service::uninstall_service(); !removed) {
    EXPECT_EQ(removed.message().rfind("служба помечена к удалению, но ещё работает: ", 0), 0u) << removed.message();
  }
  EXPECT_TRUE(wait_until([] { return !service::query_service_state().has_value(); }, 10s));

  // The first run, report by report: the manager's START_PENDING, then the
  // service's own four (exit code 1: the node failed); the second launch
  // comes about 5 s after the STOPPED.
  using Row = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>;  // state, accepted, hint, exit
  std::vector<Row> first;
  double stopped = 0, relaunched = 0;
  for (const auto& [t, s] : seen) {
    if (stopped == 0) first.emplace_back(s.current_state, s.controls_accepted, s.wait_hint, s.win32_exit_code);
    if (s.current_state == scm::SERVICE_STOPPED && stopped == 0) stopped = t;
    if (s.current_state == scm::SERVICE_START_PENDING && stopped != 0 && relaunched == 0) relaunched = t;
  }
  EXPECT_EQ(first, (std::vector<Row>{{2, 0, 0, 0}, {2, 0, 30000, 0}, {4, 5, 0, 0}, {3, 0, 10000, 1}, {1, 0, 0, 1}}));
  EXPECT_GE(relaunched - stopped, 4.5);
  EXPECT_LE(relaunched - stopped, 9.0);

  ::close(holder);
  const std::string log = read_file(data / "dravik.log");
  const std::string busy =
      "порт управления 127.0.0.1:47310 занят (Address already in use (os error 98)) — Velmora Сеть уже запущена?\n";
  EXPECT_NE(log.find("ERROR " + busy), std::string::npos) << log;
  EXPECT_NE(log.find("ERROR служба: " + busy), std::string::npos) << log;
}

}  // namespace
}  // namespace velmora::test
