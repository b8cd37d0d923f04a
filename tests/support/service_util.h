#pragma once
// Helpers of the service tests: a private registry folder, programs of this
// build run (as root or as another user) with their output collected, and
// polling. (A network namespace with only loopback: enter_fresh_netns in
// tests/support/netns.h.)
#include "tests/support/child_output.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/svcmgr.h"

namespace velmora::test {

namespace fs = std::filesystem;

inline fs::path build_dir() {
  const char* dir = std::getenv("VELMORA_BUILD_DIR");
  if (dir == nullptr) throw std::runtime_error("VELMORA_BUILD_DIR is not set");
  return dir;
}
inline fs::path dravik_path() { return build_dir() / "vnet" / "dravik"; }
inline fs::path stub_service_path() { return build_dir() / "tests" / "vnet" / "service" / "svc_stub_service"; }
inline fs::path stub_gui_path() { return build_dir() / "tests" / "vnet" / "service" / "svc_stub_gui"; }

// Points the service manager of this process (and of every program it
// starts) at a registry of its own for the life of the object.
class TempRegistry {
 public:
  TempRegistry() : registry_(dir_.path() / "reg") { ::setenv("VELMORA_SCM_DIR", registry_.c_str(), 1); }
  ~TempRegistry() { ::unsetenv("VELMORA_SCM_DIR"); }
  const fs::path& path() const { return registry_; }
  const fs::path& root() const { return dir_.path(); }
  fs::path service(const std::string& name) const { return registry_ / name; }

 private:
  TempDir dir_{"scm", 0711};
  fs::path registry_;
};

struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs `program` with `args`, the test's environment plus `env` entries
// ("NAME=value"), as `uid`/`gid` when they are not root, in `cwd` when given.
inline RunResult run_program(const fs::path& program, const std::vector<std::string>& args,
                             const std::vector<std::string>& env = {}, uid_t uid = 0, gid_t gid = 0,
                             const fs::path& cwd = {}) {
  std::vector<std::string> argv_s = {program.string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s;
  for (char** e = environ; *e != nullptr; ++e) env_s.emplace_back(*e);
  for (const auto& e : env) {
    auto eq = e.find('=');
    std::string name = e.substr(0, eq);
    std::erase_if(env_s, [&](const std::string& x) { return x.starts_with(name + "="); });
    if (eq != std::string::npos) env_s.push_back(e);
  }
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string dir = cwd.string();

  const PipedChild child = start_piped_child([&] {
    if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
    if (uid != 0) {
      gid_t g = gid;
      if (syscall(SYS_setgroups, 1, &g) != 0 || syscall(SYS_setresgid, gid, gid, gid) != 0 ||
          syscall(SYS_setresuid, uid, uid, uid) != 0) {
        _exit(125);
      }
    }
    execve(argv[0], argv.data(), envp.data());
  });
  RunResult r;
  r.code = collect_child(child, r.out, r.err);
  return r;
}

inline RunResult run_dravik(const std::vector<std::string>& args, uid_t uid = 0, gid_t gid = 0,
                            const fs::path& cwd = {}) {
  return run_program(dravik_path(), args, {}, uid, gid, cwd);
}

inline constexpr uid_t kNobody = 65534;
inline constexpr gid_t kNogroup = 65534;

// Polls `pred` every 50 ms until it holds or `limit` passes.
inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  return test::eventually(pred, limit, std::chrono::milliseconds(50));
}

// Removes a service a test left behind, its process and supervisor included.
inline void remove_service_for_good(const std::string& name) {
  auto m = platform::scm::open_sc_manager(platform::scm::SC_MANAGER_CONNECT);
  if (!m) return;
  auto s = platform::scm::open_service(*m, name, platform::scm::SERVICE_QUERY_STATUS | platform::scm::DELETE);
  if (!s) return;
  std::uint32_t pid = 0;
  if (auto st = platform::scm::query_service_status(*s)) pid = st->process_id;
  (void)platform::scm::delete_service(*s);
  if (pid != 0) ::kill(pid_t(pid), SIGKILL);
  wait_until([&] { return !fs::exists(s->folder()); }, std::chrono::seconds(10));
}

}  // namespace velmora::test
