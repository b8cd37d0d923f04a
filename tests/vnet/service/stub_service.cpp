// A service program for the tests, built on the real service run
// (run_service_dispatcher, service_main, the control handler) with a stand-in
// for the node:
//   svc_stub_service service run <data>          runs until Stop, marks <data>/running meanwhile
//   svc_stub_service service fail <data>         the node fails at once
//   svc_stub_service service ignore-stop <data>  runs and never stops on its own
//   svc_stub_service probe <name>                 what an unprivileged caller may do (one line per check)
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/svcmgr.h"
#include "platform/svcmgr_store.h"
#include "vnet/core/config.h"
#include "vnet/core/logging.h"
#include "vnet/service/winsvc.h"

namespace {

using namespace velmora;
namespace scm = velmora::platform::scm;
namespace fs = std::filesystem;

rt::Task<Status> node_run(velmora::core::NodeConfig config, velmora::service::ServiceStopSignal stop) {
  const fs::path mark = config.data_dir / "running";
  std::ofstream(mark) << ::getpid() << "\n";
  co_await stop.wait();
  fs::remove(mark);
  co_return Status{};
}

rt::Task<Status> node_fail(velmora::core::NodeConfig, velmora::service::ServiceStopSignal) {
  co_return make_error("сбой заглушки");
}

rt::Task<Status> node_ignore_stop(velmora::core::NodeConfig config, velmora::service::ServiceStopSignal) {
  std::ofstream(config.data_dir / "running") << ::getpid() << "\n";
  for (;;) co_await rt::sleep(std::chrono::seconds(1));
}

void line(const char* what, std::uint32_t code) { std::printf("%s=%u\n", what, code); }

// One raw request on the supervisor's socket, bypassing the calls' own checks.
std::uint32_t raw_request(const fs::path& sock, const scm::store::Message& m) {
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return 99999;
  }
  std::uint32_t code = 99998;
  if (scm::store::send_message(fd, m)) {
    if (auto r = scm::store::recv_message(fd, 5000); r && !r->fields.empty()) {
      code = scm::store::parse_u32(r->fields[0]).value_or(99997);
    }
  }
  ::close(fd);
  return code;
}

int probe(const std::string& name) {
  const fs::path folder = scm::registry_dir() / name;
  auto create = scm::open_sc_manager(scm::SC_MANAGER_CONNECT | scm::SC_MANAGER_CREATE_SERVICE);
  line("open_manager_create", create ? 0 : scm::last_error());
  auto manager = scm::open_sc_manager(scm::SC_MANAGER_CONNECT);
  line("open_manager_connect", manager ? 0 : scm::last_error());
  if (!manager) return 1;
  for (auto [what, rights] : {std::pair{"open_start", scm::SERVICE_START}, std::pair{"open_stop", scm::SERVICE_STOP},
                              std::pair{"open_delete", scm::DELETE},
                              std::pair{"open_config", scm::SERVICE_QUERY_CONFIG}}) {
    auto s = scm::open_service(*manager, name, rights);
    line(what, s ? 0 : scm::last_error());
  }
  auto s = scm::open_service(*manager, name, scm::SERVICE_QUERY_STATUS | scm::SERVICE_INTERROGATE);
  line("open_query", s ? 0 : scm::last_error());
  if (s) {
    auto st = scm::query_service_status(*s);
    line("query_state", st ? st->status.current_state : 0);
    auto ctl = scm::control_service(*s, scm::SERVICE_CONTROL_INTERROGATE);
    line("interrogate", ctl ? 0 : scm::last_error());
  }
  const fs::path sock = scm::store::socket_file(folder);
  line("raw_stop", raw_request(sock, {"control", {"1"}}));
  line("raw_start", raw_request(sock, {"start", {}}));
  line("raw_delete", raw_request(sock, {"delete", {}}));
  line("raw_query", raw_request(sock, {"query", {}}));
  std::ifstream config(scm::store::config_file(folder));
  line("config_readable", config.good() ? 1 : 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "probe") return probe(argv[2]);
  if (argc != 4 || std::string(argv[1]) != "service") return 2;
  const std::string mode = argv[2];
  velmora::core::NodeConfig config = velmora::core::default_node_config(fs::path(argv[3]));
  config.service = true;
  (void)velmora::core::init_logging(velmora::core::log_file_path(config.data_dir));
  service::NodeServiceRun node = node_run;
  if (mode == "fail") node = node_fail;
  if (mode == "ignore-stop") node = node_ignore_stop;
  if (auto ok = run_service_dispatcher(config, node); !ok) {
    std::fprintf(stderr, "%s\n", ok.message().c_str());
    return 1;
  }
  return 0;
}
