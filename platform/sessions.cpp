#include "platform/sessions.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmpx.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "platform/fs.h"
#include "rt/ascii.h"

extern char** environ;

namespace velmora::platform::sessions {

// The interface's numbers are the system's own types.
static_assert(std::is_same_v<user::Id, uid_t> && std::is_same_v<GroupId, gid_t>);

namespace {

// Keeps the number in `code` and the error text in step. `code` is written on failure only, so
// callers must look at the result first.
Error os_fail(int err, int* code) {
  if (code != nullptr) *code = err;
  return Error(os_error_text(err));
}

std::optional<SessionState> state_from_word(std::string_view w) {
  static const struct {
    const char* word;
    SessionState state;
  } kWords[] = {{"active", SessionState::Active},       {"connected", SessionState::Connected},
                {"connectquery", SessionState::ConnectQuery}, {"shadow", SessionState::Shadow},
                {"disconnected", SessionState::Disconnected}, {"idle", SessionState::Idle},
                {"listen", SessionState::Listen},       {"reset", SessionState::Reset},
                {"down", SessionState::Down},           {"init", SessionState::Init}};
  const std::string lower = ascii::lower(w);
  for (const auto& k : kWords) {
    if (lower == k.word) return k.state;
  }
  // A single digit is the enumerator's own value, so "4" gives Disconnected; "10" matches nothing.
  if (lower.size() == 1 && lower[0] >= '0' && lower[0] <= '9') return SessionState(lower[0] - '0');
  return std::nullopt;
}

std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Held for a whole scan: the utmpx calls share one position and one record buffer, so two scans at
// once would disturb each other.
std::mutex g_utmp_mu;

std::vector<SessionInfo> sessions_from_login_records() {
  std::lock_guard lk(g_utmp_mu);
  std::vector<SessionInfo> out;
  ::setutxent();
  while (const utmpx* u = ::getutxent()) {
    if (u->ut_type != USER_PROCESS) continue;
    SessionInfo s;
    // The field has no terminating zero when the name fills it, so the length is bounded by the
    // field's size.
    s.user.assign(u->ut_user, ::strnlen(u->ut_user, sizeof u->ut_user));
    if (s.user.empty()) continue;
    s.id = u->ut_session > 0 ? std::uint32_t(u->ut_session) : std::uint32_t(u->ut_pid);
    // Signal 0 only tests whether the process exists; EPERM means it does but belongs to another
    // user. The check for a positive pid matters because kill takes 0 and negative numbers as
    // process groups.
    const bool alive = u->ut_pid > 0 && (::kill(u->ut_pid, 0) == 0 || errno == EPERM);
    s.state = alive ? SessionState::Active : SessionState::Disconnected;
    std::string host(u->ut_host, ::strnlen(u->ut_host, sizeof u->ut_host));
    if (host.starts_with(':')) s.display = host;
    out.push_back(std::move(s));
  }
  ::endutxent();
  return out;
}

}  // namespace

// One malformed line fails the whole text, while an empty text gives an empty list. After a final
// newline the loop sees one more, empty line, which is skipped.
Result<std::vector<SessionInfo>> parse_sessions_text(std::string_view text) {
  std::vector<SessionInfo> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    auto w = words_of(line);
    if (w.empty() || w[0].starts_with('#')) continue;
    if (w.size() != 3) return Error(os_error_text(EINVAL));
    std::uint32_t id = 0;
    // Ten digits fit easily in 64 bits, so the range check below is exact: 4294967295 is accepted,
    // 4294967296 refused. A longer word is refused whatever v has become.
    bool digits = !w[0].empty() && w[0].size() <= 10;
    std::uint64_t v = 0;
    for (char c : w[0]) {
      if (c < '0' || c > '9') digits = false;
      v = v * 10 + std::uint64_t(c - '0');
    }
    if (!digits || v > 0xffffffffull) return Error(os_error_text(EINVAL));
    id = std::uint32_t(v);
    auto state = state_from_word(w[1]);
    if (!state) return Error(os_error_text(EINVAL));
    out.push_back({id, *state, std::string(w[2]), {}});
  }
  return out;
}

Result<std::vector<SessionInfo>> enumerate_sessions() {
  if (const char* file = std::getenv(kSessionsFileVariable)) {
    auto r = fs::read_whole_file(file);
    if (!r.ok()) return Error(r.error_text());
    return parse_sessions_text(r.bytes);
  }
  return sessions_from_login_records();
}

Result<UserToken> query_user_token(std::uint32_t session_id, int* code) {
  auto list = enumerate_sessions();
  if (!list) return os_fail(EIO, code);
  const SessionInfo* session = nullptr;
  for (const auto& s : *list) {
    // The search goes on after a match, so of several entries with the same id the last one
    // counts.
    if (s.id == session_id) session = &s;
  }
  if (session == nullptr || session->user.empty()) return os_fail(ENOENT, code);

  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // The strings in pw point into buf, so they are copied into the token before buf goes away. The
  // error number is the return value, not errno; 0 with a null `found` means an unknown user.
  int err = ::getpwnam_r(session->user.c_str(), &pw, buf.data(), buf.size(), &found);
  if (err != 0) return os_fail(err, code);
  if (found == nullptr) return os_fail(ENOENT, code);

  UserToken t;
  t.session_id = session_id;
  t.user = session->user;
  t.uid = pw.pw_uid;
  t.gid = pw.pw_gid;
  t.home = pw.pw_dir != nullptr ? pw.pw_dir : "/";
  t.shell = pw.pw_shell != nullptr ? pw.pw_shell : "/bin/sh";
  t.display = session->display;
  int n = 64;
  t.groups.resize(std::size_t(n));
  // When the array is too small, the call fails and puts the needed count in n: with 100 groups
  // the first try turns 64 into 100 and the second fills them. If that fails too, the primary
  // group alone remains.
  if (::getgrouplist(t.user.c_str(), t.gid, t.groups.data(), &n) < 0) {
    t.groups.resize(std::size_t(n));
    if (::getgrouplist(t.user.c_str(), t.gid, t.groups.data(), &n) < 0) n = 0;
  }
  t.groups.resize(std::size_t(n));
  if (t.groups.empty()) t.groups.push_back(t.gid);
  return t;
}

Result<std::vector<std::string>> create_environment_block(const UserToken& token, bool inherit) {
  std::vector<std::string> env;
  if (inherit) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  }
  // Replaces an entry or appends one, so inherited values give way to the user's. The "=" is part
  // of the comparison, so USER does not match USERNAME=x.
  auto set = [&](const std::string& name, const std::string& value) {
    for (auto& e : env) {
      if (e.starts_with(name + "=")) {
        e = name + "=" + value;
        return;
      }
    }
    env.push_back(name + "=" + value);
  };
  set("HOME", token.home.string());
  set("USER", token.user);
  set("LOGNAME", token.user);
  set("SHELL", token.shell);
  set("PATH", token.uid == 0 ? "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
                             : "/usr/local/bin:/usr/bin:/bin:/usr/games");
  const std::string runtime_dir = "/run/user/" + std::to_string(token.uid);
  struct stat st {};
  // The folder must belong to the user, otherwise the variable is not set here.
  if (::stat(runtime_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == token.uid) {
    set("XDG_RUNTIME_DIR", runtime_dir);
  }
  if (!token.display.empty()) set("DISPLAY", token.display);
  return env;
}

Result<ProcessInfo> create_process_as_user(const UserToken& token, const std::filesystem::path& application,
                                           const std::vector<std::string>& argv_in,
                                           const std::optional<std::vector<std::string>>& environment,
                                           const std::filesystem::path& current_dir, int* code) {
  std::vector<std::string> env_s;
  if (environment) {
    env_s = *environment;
  } else {
    auto own = create_environment_block(token, false);
    if (own) env_s = std::move(*own);
  }
  std::vector<std::string> argv_s = argv_in;
  if (argv_s.empty()) argv_s.push_back(application.string());
  // These arrays point into argv_s and env_s, which must not change from here on. They are built
  // before the fork because the child may not allocate memory.
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string app = application.string();
  const std::string cwd = current_dir.empty() ? std::string("/") : current_dir.string();
  const std::vector<gid_t> groups = token.groups;
  const uid_t uid = token.uid;
  const gid_t gid = token.gid;

  // pid_pipe brings the program's pid from the intermediate process, err_pipe the errno of a
  // failed start. A successful exec closes err_pipe through O_CLOEXEC, so end of file without data
  // means success.
  int pid_pipe[2], err_pipe[2];
  if (::pipe2(pid_pipe, O_CLOEXEC) != 0) return os_fail(errno, code);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(pid_pipe[0]);
    ::close(pid_pipe[1]);
    return os_fail(e, code);
  }
  const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t child = ::fork();
  if (child == 0) {
    // Only async-signal-safe calls and raw system calls from here on.
    ::setsid();
    // The intermediate process ends at once, so the program is not the caller's child and need not
    // be reaped by it. A failed fork sends -1, which the caller reports as EAGAIN.
    const pid_t grandchild = ::fork();
    if (grandchild != 0) {
      [[maybe_unused]] auto n = ::write(pid_pipe[1], &grandchild, sizeof grandchild);
      ::_exit(grandchild < 0 ? 1 : 0);
    }
    int e = 0;
    // The signal mask survives exec, so signals blocked in the calling thread would stay blocked
    // in the program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Groups and gid come before the uid, because giving up root also gives up the right to change
    // them. Raw system calls are used since the library's versions coordinate all threads, which
    // is unsuitable after a fork.
    if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0 ||
        ::syscall(SYS_setresgid, gid, gid, gid) != 0 || ::syscall(SYS_setresuid, uid, uid, uid) != 0) {
      e = errno;
    } else if (::getuid() != uid || ::geteuid() != uid) {
      e = EPERM;
    } else if (::chdir(cwd.c_str()) != 0) {
      e = errno;
    } else {
      if (devnull >= 0) {
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
      }
      ::execve(app.c_str(), argv.data(), envp.data());
      e = errno;
    }
    [[maybe_unused]] auto n = ::write(err_pipe[1], &e, sizeof e);
    ::_exit(127);
  }
  // Saved before the closes below can change errno. The write ends must be closed here, or the
  // reads would never see end of file.
  const int fork_errno = errno;
  ::close(pid_pipe[1]);
  ::close(err_pipe[1]);
  if (devnull >= 0) ::close(devnull);
  if (child < 0) {
    ::close(pid_pipe[0]);
    ::close(err_pipe[0]);
    return os_fail(fork_errno, code);
  }
  int st = 0;
  while (::waitpid(child, &st, 0) < 0 && errno == EINTR) {
  }
  pid_t grandchild = -1;
  ssize_t n;
  do {
    n = ::read(pid_pipe[0], &grandchild, sizeof grandchild);
  } while (n < 0 && errno == EINTR);
  ::close(pid_pipe[0]);
  if (n != ssize_t(sizeof grandchild) || grandchild <= 0) {
    ::close(err_pipe[0]);
    return os_fail(EAGAIN, code);
  }
  int e = 0;
  do {
    // Waits until the program has been executed or a failed step has sent its errno.
    n = ::read(err_pipe[0], &e, sizeof e);
  } while (n < 0 && errno == EINTR);
  ::close(err_pipe[0]);
  if (n == ssize_t(sizeof e)) return os_fail(e == 0 ? EIO : e, code);
  return ProcessInfo{grandchild};
}

}  // namespace velmora::platform::sessions
