// The manager side of the service control manager: the registry folder and
// the requests to a service's supervisor.
#include "platform/svcmgr.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "platform/fd.h"
#include "platform/paths.h"
#include "platform/svcmgr_store.h"

namespace velmora::platform::scm {

namespace {

using store::fail;
namespace fs = std::filesystem;

// What a caller other than root may ask for. `access & ~mask` leaves the rights beyond it: asking
// for 0x3 leaves 0x2 (CREATE_SERVICE), which is refused.
constexpr std::uint32_t kManagerPublicRights = SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE;
// The same limit for service handles; reading the configuration is outside it, reading the status
// is inside.
constexpr std::uint32_t kServicePublicRights = SERVICE_QUERY_STATUS | SERVICE_INTERROGATE;

bool is_root() { return ::geteuid() == 0; }

// A registry folder we may trust: a folder owned by root that nobody else
// can write to.
bool trusted_folder(const fs::path& p) {
  struct stat st {};
  // lstat looks at a link itself, so a link to a folder fails the S_ISDIR test. Mode 0711 passes,
  // 0775 does not.
  if (::lstat(p.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The status file alone decides whether a service exists. create_service writes it last and
// delete_service removes it first, so a half-built or half-removed folder does not count.
bool service_exists(const fs::path& folder) {
  struct stat st {};
  return ::lstat(store::status_file(folder).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool marked_for_delete(const fs::path& folder) {
  struct stat st {};
  return ::lstat(store::deleted_marker(folder).c_str(), &st) == 0;
}

// A connection to the service's supervisor; none when none runs.
UniqueFd connect_supervisor(const fs::path& folder) {
  const std::string path = store::socket_file(folder).string();
  sockaddr_un addr{};
  // The path and its closing zero must both fit: with the 108 bytes Linux gives sun_path, 107
  // characters is the longest.
  if (path.size() >= sizeof addr.sun_path) return {};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // SOCK_SEQPACKET keeps message boundaries, so one send on this connection arrives as one record.
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  return fd;
}

// One request to the supervisor and its reply; nullopt when no supervisor
// answers.
std::optional<store::Message> ask_supervisor(const fs::path& folder, const store::Message& request,
                                             int timeout_ms = store::kRequestTimeoutMs + 5000) {
  // Each request uses a connection of its own, closed on return. A failed connect, a failed send
  // and a missing reply all come back as nullopt.
  const UniqueFd fd = connect_supervisor(folder);
  if (!fd) return std::nullopt;
  std::optional<store::Message> reply;
  if (store::send_message(fd.get(), request)) reply = store::recv_message(fd.get(), timeout_ms);
  return reply;
}

// A "result" reply: its code (0 for success) and the status that follows.
std::uint32_t reply_code(const std::optional<store::Message>& reply) {
  // No reply, or one of the wrong shape, counts as a timeout; a "result" whose code is not a
  // number gives ERROR_INVALID_DATA. Callers read the code here first and the status from field 1
  // on.
  if (!reply || reply->type != "result" || reply->fields.empty()) return ERROR_SERVICE_REQUEST_TIMEOUT;
  auto code = store::parse_u32(reply->fields[0]);
  return code ? *code : ERROR_INVALID_DATA;
}

Result<ServiceConfig> read_config(const fs::path& folder) {
  auto text = store::read_file(store::config_file(folder));
  // errno must still be the one read_file left, so nothing may come between the two lines. ENOENT
  // here means the folder's contents went away after the caller's existence check.
  if (!text) return fail(errno == ENOENT ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_ACCESS_DENIED);
  auto c = store::config_from_text(*text);
  if (!c) return fail(ERROR_INVALID_DATA);
  return *c;
}

Status write_config(const fs::path& folder, const ServiceConfig& c) {
  // Mode 0600 keeps the configuration readable by its owner only, unlike the status file, which is
  // 0644.
  if (!store::write_file_atomic(store::config_file(folder), store::config_to_text(c), 0600)) {
    return fail(ERROR_ACCESS_DENIED);
  }
  return {};
}

Status require(const ScService& s, std::uint32_t rights) {
  if (!s) return fail(ERROR_INVALID_HANDLE);
  // Every requested bit must be in the handle; having some of them is not enough.
  if ((s.access() & rights) != rights) return fail(ERROR_ACCESS_DENIED);
  // A handle is only a name, a path and rights, and holds nothing open. The service may have been
  // deleted since, so this is checked on each call.
  if (!service_exists(s.folder())) return fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  return {};
}

// The common start of the change calls: they get the whole stored configuration, alter their own
// fields in memory and write all of it back with write_config.
Result<ServiceConfig> change_begin(const ScService& s) {
  if (auto ok = require(s, SERVICE_CHANGE_CONFIG); !ok) return ok.error();
  if (marked_for_delete(s.folder())) return fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  return read_config(s.folder());
}

fs::path helper_path() {
  // A helper beside the running program is preferred to the path set at build time, provided it is
  // executable.
  if (auto exe = current_exe_path()) {
    fs::path beside = exe->parent_path() / store::kHelperName;
    if (::access(beside.c_str(), X_OK) == 0) return beside;
  }
#ifdef VELMORA_SCM_HELPER_BUILD_PATH
  return VELMORA_SCM_HELPER_BUILD_PATH;
#else
  return store::kHelperName;
#endif
}

// Starts a supervisor for the service, detached from this process, and
// waits for its verdict: 0 once the service process has connected.
std::uint32_t spawn_supervisor(const ScService& s, std::span<const std::string> args) {
  // All strings and arrays are built before the fork, since the child may not allocate memory. The
  // "3" tells the helper on which descriptor to write its verdict.
  const fs::path helper = helper_path();
  std::vector<std::string> argv_s = {helper.string(), "supervise", s.folder().parent_path().string(), s.name(), "3"};
  for (const auto& a : args) argv_s.push_back(a);
  // These pointers lead into argv_s, so it must be complete by now and must not change or go away
  // before execv.
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return ERROR_ACCESS_DENIED;
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    if (devnull >= 0) ::close(devnull);
    return ERROR_SERVICE_NO_THREAD;
  }
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    ::setsid();
    // The second fork lets the middle process exit at once. The supervisor is then adopted by
    // another process, and this one never has to reap it.
    const pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    ::dup2(ready[1], 3);
    ::close_range(4, ~0U, 0);
    ::execv(argv[0], argv.data());
    // Reached only when execv has failed. The code goes out in the same four raw bytes that the
    // parent reads as a verdict.
    const std::uint32_t code = ERROR_FILE_NOT_FOUND;
    [[maybe_unused]] auto n = ::write(3, &code, sizeof code);
    ::_exit(127);
  }
  ::close(ready[1]);
  if (devnull >= 0) ::close(devnull);
  int st = 0;
  // Reaps the middle process, which exits right after its fork, so this wait is short and leaves
  // no zombie.
  while (::waitpid(child, &st, 0) < 0 && errno == EINTR) {
  }
  // This value stands when the time runs out or when the pipe closes without a verdict, as it does
  // if the second fork fails or the helper dies early.
  std::uint32_t code = ERROR_SERVICE_REQUEST_TIMEOUT;
  pollfd p{ready[0], POLLIN, 0};
  // A fixed deadline on the steady clock: a poll interrupted by a signal resumes with the time
  // left instead of starting the wait anew.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(store::kRequestTimeoutMs + 5000);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    int r = ::poll(&p, 1, int(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    std::uint32_t v = 0;
    ssize_t n = ::read(ready[0], &v, sizeof v);
    if (n < 0 && errno == EINTR) continue;
    // Pipe writes this small are not split, so one read gets the whole code; 0 bytes means every
    // write end was closed.
    if (n == ssize_t(sizeof v)) code = v;
    break;
  }
  ::close(ready[0]);
  return code;
}

}  // namespace

Result<ScManager> open_sc_manager(std::uint32_t access) {
  if (!is_root() && (access & ~kManagerPublicRights) != 0) return fail(ERROR_ACCESS_DENIED);
  const fs::path reg = registry_dir();
  struct stat st {};
  if (::lstat(reg.c_str(), &st) != 0) {
    // A missing registry is no error in itself. The manager still opens, and open_service then
    // reports that the service does not exist.
    if (errno != ENOENT) return fail(ERROR_ACCESS_DENIED);
    if ((access & SC_MANAGER_CREATE_SERVICE) != 0) {
      std::error_code ec;
      fs::create_directories(reg, ec);
      // The mode is set explicitly because the umask affects what create_directories gives. 0711
      // lets other users reach a service folder by name but not list the registry.
      if (ec || ::chown(reg.c_str(), 0, 0) != 0 || ::chmod(reg.c_str(), 0711) != 0) return fail(ERROR_ACCESS_DENIED);
    }
  } else if (!trusted_folder(reg)) {
    return fail(ERROR_ACCESS_DENIED);
  }
  ScManager m;
  m.registry_ = reg;
  m.access_ = access;
  return m;
}

Result<ScService> create_service(const ScManager& manager, std::string_view name, std::string_view display_name,
                                 std::uint32_t access, std::uint32_t service_type, std::uint32_t start_type,
                                 std::uint32_t error_control, std::string_view binary_path) {
  if (!manager) return fail(ERROR_INVALID_HANDLE);
  // Both the right in the handle and the present effective user count; a handle alone is not
  // enough to create.
  if ((manager.access() & SC_MANAGER_CREATE_SERVICE) == 0 || !is_root()) return fail(ERROR_ACCESS_DENIED);
  // The name becomes a folder name below, so it must be checked before it is joined to the
  // registry path.
  if (!store::valid_service_name(name)) return fail(ERROR_INVALID_NAME);
  if (binary_path.empty() || service_type != SERVICE_WIN32_OWN_PROCESS) return fail(ERROR_INVALID_PARAMETER);
  const fs::path folder = manager.registry() / std::string(name);
  if (service_exists(folder)) {
    return fail(marked_for_delete(folder) ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS);
  }
  std::error_code ec;
  // An existing folder is not an error here, so one left by an unfinished creation is used again,
  // once it passes the checks on the next line.
  fs::create_directory(folder, ec);
  if (ec || ::chmod(folder.c_str(), 0711) != 0 || !trusted_folder(folder)) return fail(ERROR_ACCESS_DENIED);
  ServiceConfig c;
  c.service_type = service_type;
  c.start_type = start_type;
  c.error_control = error_control;
  c.binary_path = std::string(binary_path);
  c.display_name = display_name.empty() ? std::string(name) : std::string(display_name);
  if (auto ok = write_config(folder, c); !ok) return ok.error();
  // The status file comes last: from here on the service exists.
  if (!store::write_file_atomic(store::status_file(folder), store::status_to_text({}), 0644)) {
    return fail(ERROR_ACCESS_DENIED);
  }
  ScService s;
  s.name_ = std::string(name);
  s.folder_ = folder;
  s.access_ = access;
  return s;
}

Result<ScService> open_service(const ScManager& manager, std::string_view name, std::uint32_t access) {
  if (!manager) return fail(ERROR_INVALID_HANDLE);
  if (!store::valid_service_name(name)) return fail(ERROR_INVALID_NAME);
  const fs::path folder = manager.registry() / std::string(name);
  // Existence is checked before rights, so an unknown name gives ERROR_SERVICE_DOES_NOT_EXIST
  // whatever was asked for. A service marked for deletion can still be opened; changing, starting
  // or deleting it is what fails.
  if (!service_exists(folder)) return fail(ERROR_SERVICE_DOES_NOT_EXIST);
  if (!is_root() && (access & ~kServicePublicRights) != 0) return fail(ERROR_ACCESS_DENIED);
  ScService s;
  s.name_ = std::string(name);
  s.folder_ = folder;
  s.access_ = access;
  return s;
}

Status change_service_config(const ScService& service, std::uint32_t service_type, std::uint32_t start_type,
                             std::uint32_t error_control, std::optional<std::string_view> binary_path,
                             std::optional<std::string_view> display_name) {
  auto c = change_begin(service);
  if (!c) return c.error();
  // Changes are made to the copy in memory; an error return before write_config leaves the stored
  // configuration as it was.
  if (service_type != SERVICE_NO_CHANGE) {
    if (service_type != SERVICE_WIN32_OWN_PROCESS) return fail(ERROR_INVALID_PARAMETER);
    c->service_type = service_type;
  }
  if (start_type != SERVICE_NO_CHANGE) c->start_type = start_type;
  if (error_control != SERVICE_NO_CHANGE) c->error_control = error_control;
  if (binary_path) {
    if (binary_path->empty()) return fail(ERROR_INVALID_PARAMETER);
    c->binary_path = std::string(*binary_path);
  }
  if (display_name) c->display_name = std::string(*display_name);
  return write_config(service.folder(), *c);
}

Status change_service_description(const ScService& service, std::string_view description) {
  auto c = change_begin(service);
  if (!c) return c.error();
  c->description = std::string(description);
  return write_config(service.folder(), *c);
}

Status change_service_failure_actions(const ScService& service, const FailureActions& actions) {
  auto c = change_begin(service);
  if (!c) return c.error();
  // The whole list is checked before it replaces the stored one, so one unsupported action rejects
  // the entire change.
  for (const auto& a : actions.actions) {
    if (a.type != SC_ACTION_NONE && a.type != SC_ACTION_RESTART) return fail(ERROR_INVALID_PARAMETER);
  }
  c->failure_actions = actions;
  return write_config(service.folder(), *c);
}

Status change_service_failure_actions_flag(const ScService& service, bool on_non_crash_failures) {
  auto c = change_begin(service);
  if (!c) return c.error();
  c->failure_actions_on_non_crash_failures = on_non_crash_failures;
  return write_config(service.folder(), *c);
}

Result<ServiceConfig> query_service_config(const ScService& service) {
  if (auto ok = require(service, SERVICE_QUERY_CONFIG); !ok) return ok.error();
  return read_config(service.folder());
}

Status start_service(const ScService& service, std::span<const std::string> args) {
  if (auto ok = require(service, SERVICE_START); !ok) return ok;
  if (marked_for_delete(service.folder())) return fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  store::Message req{"start", {args.begin(), args.end()}};
  std::uint32_t code = 0;
  // A running supervisor gets the request first, and its answer is final even when it is an error.
  // A new supervisor is started only when none replies.
  if (auto reply = ask_supervisor(service.folder(), req)) {
    code = reply_code(reply);
  } else {
    code = spawn_supervisor(service, args);
  }
  if (code != 0) return fail(code);
  return {};
}

Result<ServiceStatus> control_service(const ScService& service, std::uint32_t control) {
  std::uint32_t right = 0;
  // Each control needs its own right in the handle, worked out before anything is sent.
  switch (control) {
    case SERVICE_CONTROL_STOP: right = SERVICE_STOP; break;
    case SERVICE_CONTROL_INTERROGATE: right = SERVICE_INTERROGATE; break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_PARAMCHANGE: right = SERVICE_PAUSE_CONTINUE; break;
    default:
      // 128 to 255 are the service's own controls: 200 needs SERVICE_USER_DEFINED_CONTROL.
      // SERVICE_CONTROL_SHUTDOWN (5) has no case above, so it ends here as an invalid parameter.
      if (control < 128 || control > 255) return fail(ERROR_INVALID_PARAMETER);
      right = SERVICE_USER_DEFINED_CONTROL;
  }
  if (auto ok = require(service, right); !ok) return ok.error();
  auto reply = ask_supervisor(service.folder(), {"control", {std::to_string(control)}});
  if (!reply) return fail(ERROR_SERVICE_NOT_ACTIVE);
  if (auto code = reply_code(reply); code != 0) return fail(code);
  auto st = store::status_from_fields(reply->fields, 1);
  if (!st) return fail(ERROR_INVALID_DATA);
  return *st;
}

Result<ServiceStatusProcess> query_service_status(const ScService& service) {
  if (auto ok = require(service, SERVICE_QUERY_STATUS); !ok) return ok.error();
  if (auto reply = ask_supervisor(service.folder(), {"query", {}}, 5000)) {
    // Nine fields: the code at 0, the seven status numbers at 1 to 7 and the process id at 8.
    if (reply_code(reply) == 0 && reply->fields.size() >= 9) {
      auto st = store::status_from_fields(reply->fields, 1);
      auto pid = store::parse_u32(reply->fields[8]);
      if (st && pid) return ServiceStatusProcess{*st, *pid};
    }
    // A supervisor that answered badly is reported as an error; the status file is not used in its
    // place.
    return fail(ERROR_INVALID_DATA);
  }
  // No supervisor: the service is stopped, whatever was recorded last.
  auto text = store::read_file(store::status_file(service.folder()));
  if (!text) return fail(ERROR_SERVICE_DOES_NOT_EXIST);
  auto s = store::status_from_text(*text);
  if (!s) return fail(ERROR_INVALID_DATA);
  // A supervisor that died may leave RUNNING in the file. The state becomes STOPPED and the
  // accepted controls and wait hint are cleared, while the recorded exit codes are kept.
  if (s->status.current_state != SERVICE_STOPPED) {
    s->status.current_state = SERVICE_STOPPED;
    s->status.controls_accepted = 0;
    s->status.wait_hint = 0;
  }
  s->process_id = 0;
  return *s;
}

Status notify_shutdown(const ScService& service) {
  if (auto ok = require(service, SERVICE_STOP); !ok) return ok;
  auto reply = ask_supervisor(service.folder(), {"shutdown", {}});
  if (!reply) return fail(ERROR_SERVICE_NOT_ACTIVE);
  if (auto code = reply_code(reply); code != 0) return fail(code);
  return {};
}

Result<std::vector<std::string>> enum_services(const ScManager& manager) {
  if (!manager) return fail(ERROR_INVALID_HANDLE);
  if ((manager.access() & SC_MANAGER_ENUMERATE_SERVICE) == 0 || !is_root()) return fail(ERROR_ACCESS_DENIED);
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(manager.registry(), ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return names;  // nothing installed yet
    return fail(ERROR_ACCESS_DENIED);
  }
  for (const auto& e : it) {
    const std::string name = e.path().filename().string();
    if (store::valid_service_name(name) && trusted_folder(e.path()) && service_exists(e.path())) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

Status delete_service(const ScService& service) {
  if (auto ok = require(service, DELETE); !ok) return ok;
  if (marked_for_delete(service.folder())) return fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  // With no supervisor running (its lock free), remove the folder here;
  // otherwise the supervisor removes it once the service has stopped.
  const std::string lock = store::lock_file(service.folder()).string();
  // Up to 100 rounds with 20 ms between them, about two seconds of sleeping in all, besides the
  // time spent waiting for replies.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // O_CREAT makes the lock file when it is missing, so a service that was never started can be
    // locked too.
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(ERROR_ACCESS_DENIED);
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code ec;
      // The status file goes first, so the service no longer exists for other callers even if
      // removing the rest stops halfway. The lock is held until the folder is gone.
      fs::remove(store::status_file(service.folder()), ec);
      fs::remove_all(service.folder(), ec);
      ::close(fd);
      if (ec) return fail(ERROR_ACCESS_DENIED);
      return {};
    }
    ::close(fd);
    // The lock is taken, so a supervisor should be there to ask. Code 0 means it accepted the
    // request; the folder may still exist when this returns.
    if (auto reply = ask_supervisor(service.folder(), {"delete", {}})) {
      if (auto code = reply_code(reply); code != 0) return fail(code);
      return {};
    }
    // The supervisor is on its way out: try the lock again.
    ::usleep(20000);
  }
  return fail(ERROR_SERVICE_REQUEST_TIMEOUT);
}

}  // namespace velmora::platform::scm
