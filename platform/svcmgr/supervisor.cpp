// velmora-scm supervise <registry> <name> <ready-fd> [start arguments...]
// velmora-scm boot
// velmora-scm shutdown
//
// The supervisor of one running service: it starts the stored command line
// with a channel to the service's dispatcher, answers requests on the
// service's control socket (query for everyone; start, controls other than
// Interrogate and delete only for root), carries controls to the service's
// handler and the answer back, records every status report, and applies
// the failure actions when the service process fails. It writes its verdict
// on the start (0, or an error code, 4 bytes) to <ready-fd> once the service
// process has connected, and ends when the service has stopped with no
// restart to come. A supervisor asked to end (SIGTERM, SIGINT, SIGHUP)
// stops its service the way a Stop control does, applies no failure action
// and ends once the service has stopped.
//
// "boot" starts every auto-start service of the registry (VELMORA_SCM_DIR,
// else /var/lib/velmora-scm) as a start request does: a service whose
// supervisor runs is left to it. "shutdown" sends every running service the
// Shutdown control (Stop where Shutdown is not accepted) and waits for them to
// stop. The system runs the first at boot and the second before it goes down.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "platform/svcmgr.h"
#include "platform/svcmgr_store.h"
#include "rt/time_stamp.h"

namespace velmora::platform::scm {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint32_t ERROR_PROCESS_ABORTED = 1067;
constexpr std::uint32_t ERROR_SHUTDOWN_IN_PROGRESS = 1115;
constexpr std::uint32_t kInfinite = 0xffffffff;
constexpr std::size_t kMaxClients = 64;
// The size is checked before a line is appended, so the log can pass 1 MiB by one record before it
// is rotated. Only one ".old" file is kept, since the rename replaces the previous one.
constexpr std::uintmax_t kStatusLogLimit = 1u << 20;

// What the service process may see of the starter's environment: the
// product's own settings, nothing else.
constexpr const char* kPassedVariables[] = {"ProgramData", "COMPUTERNAME", "DRAVIK_LOG", "DRAVIK_NO_LAN",
                                            "DRAVIK_PQ_ONLY", "VELMORA_SESSIONS_FILE", "TZ"};

struct Client {
  int fd = -1;
  Clock::time_point since;
};

// The queue owns fd: the connection stays open until reply() sends the result and closes it.
struct PendingControl {
  int fd;
  std::uint32_t control;
};

class Supervisor {
 public:
  Supervisor(fs::path folder, std::string name, int ready_fd, std::vector<std::string> args)
      : folder_(std::move(folder)), name_(std::move(name)), ready_fd_(ready_fd), first_args_(std::move(args)) {}

  int run();

 private:
  std::uint32_t prepare();
  std::uint32_t launch(const std::vector<std::string>& args);
  void loop();
  void handle_client(std::size_t index);
  void handle_request(int fd, uid_t uid, const store::Message& m);
  void on_channel();
  void on_hello();
  void on_exit();
  void on_failure();
  void record(const ServiceStatus& s);
  void send_next_control();
  void answer_start_waiters(std::uint32_t code);
  void reply(int fd, std::uint32_t code, bool with_status = false);
  void close_channel();
  void on_signal();
  void begin_termination();
  void stop_for_termination();

  fs::path folder_;
  std::string name_;
  int ready_fd_;
  std::vector<std::string> first_args_;
  std::vector<std::string> args_;

  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int signal_fd_ = -1;
  // Asked to end: the service is stopped and not started again.
  bool terminating_ = false;
  bool termination_sent_ = false;
  std::vector<Client> clients_;

  ServiceConfig config_;
  pid_t pid_ = 0;
  int pidfd_ = -1;
  int channel_ = -1;
  // Also set when the hello deadline passes, so it means that the wait for the connection is over,
  // not that the service has connected.
  bool hello_ = false;
  Clock::time_point hello_deadline_;
  bool handler_ready_ = false;  // a status has been reported, so a handler is registered
  bool stopped_reported_ = false;
  std::optional<Clock::time_point> kill_at_;
  std::optional<Clock::time_point> restart_at_;
  ServiceStatus status_;

  // Holds the starter's ready_fd_ as well as client sockets; answer_start_waiters() tells them
  // apart because they are answered in different formats.
  std::vector<int> start_waiters_;
  std::vector<int> delete_waiters_;  // answered once the service is gone
  // A start asked for while the stopped service's process is still ending.
  std::optional<std::pair<int, std::vector<std::string>>> pending_start_;
  // While control_in_flight_ is set, the front entry is the one the service is working on, and
  // those behind it have not been sent.
  std::deque<PendingControl> controls_;
  bool control_in_flight_ = false;
  Clock::time_point control_deadline_;

  unsigned failures_ = 0;
  std::optional<Clock::time_point> last_failure_;
  bool deleting_ = false;
  bool done_ = false;
};

int Supervisor::run() {
  // Without this the service process would inherit the starter's descriptor across exec and hold
  // it open for its whole life.
  if (ready_fd_ >= 0) ::fcntl(ready_fd_, F_SETFD, FD_CLOEXEC);
  std::uint32_t code = prepare();
  if (code == 0) code = launch(first_args_);
  if (code != 0) {
    answer_start_waiters(code);
    // listen_fd_ is opened only after the lock is held, so a supervisor that lost the race for the
    // lock does not remove the socket of the one that is running.
    if (listen_fd_ >= 0) ::unlink(store::socket_file(folder_).c_str());
    return 1;
  }
  loop();
  // Whoever connects from now on finds no supervisor.
  ::unlink(store::socket_file(folder_).c_str());
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (auto& c : clients_) ::close(c.fd);
  for (auto& p : controls_) reply(p.fd, ERROR_SERVICE_NOT_ACTIVE);
  answer_start_waiters(ERROR_SERVICE_NOT_ACTIVE);
  // The status file goes first because prepare() takes its absence to mean that the service does
  // not exist. Delete waiters are answered after the removal, so their result arrives when the
  // removal has been attempted.
  if (deleting_) {
    std::error_code ec;
    fs::remove(store::status_file(folder_), ec);
    fs::remove_all(folder_, ec);
  }
  for (int fd : delete_waiters_) reply(fd, 0);
  return 0;
}

std::uint32_t Supervisor::prepare() {
  if (ready_fd_ >= 0) start_waiters_.push_back(ready_fd_);
  if (::geteuid() != 0) return ERROR_ACCESS_DENIED;
  lock_fd_ = ::open(store::lock_file(folder_).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd_ < 0) return ERROR_SERVICE_DOES_NOT_EXIST;
  // A supervisor on its way out may still hold the lock for a moment.
  bool locked = false;
  for (int i = 0; i < 100 && !locked; ++i) {
    locked = ::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0;
    if (!locked) ::usleep(20000);
  }
  if (!locked) return ERROR_SERVICE_ALREADY_RUNNING;
  // Asked to end, the supervisor stops its service first; the service
  // process starts with no signal blocked.
  sigset_t ending;
  sigemptyset(&ending);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&ending, sig);
  ::sigprocmask(SIG_BLOCK, &ending, nullptr);
  signal_fd_ = ::signalfd(-1, &ending, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signal_fd_ < 0) return ERROR_SERVICE_NO_THREAD;
  struct stat st {};
  if (::lstat(store::status_file(folder_).c_str(), &st) != 0) return ERROR_SERVICE_DOES_NOT_EXIST;
  if (::lstat(store::deleted_marker(folder_).c_str(), &st) == 0) return ERROR_SERVICE_MARKED_FOR_DELETE;

  const std::string path = store::socket_file(folder_).string();
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return ERROR_INVALID_NAME;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ::unlink(path.c_str());
  listen_fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) return ERROR_SERVICE_NO_THREAD;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(path.c_str(), 0666) != 0 || ::listen(listen_fd_, 16) != 0) {
    return ERROR_SERVICE_NO_THREAD;
  }
  return 0;
}

std::uint32_t Supervisor::launch(const std::vector<std::string>& args) {
  // Kept for on_hello(), which sends them, and for a later restart. A restart passes args_ itself,
  // which makes this a harmless self-assignment.
  args_ = args;
  // Any launch replaces a scheduled restart. As this comes before the first possible failure,
  // callers find no restart pending after an error unless on_failure() sets a new one.
  restart_at_.reset();
  // The configuration is read again at each launch, so a change made while the service ran takes
  // effect at its next start or restart.
  auto text = store::read_file(store::config_file(folder_));
  auto config = text ? store::config_from_text(*text) : std::nullopt;
  if (!config) return ERROR_INVALID_DATA;
  config_ = *config;
  std::vector<std::string> argv_s = split_command_line(config_.binary_path);
  if (argv_s.empty()) return ERROR_FILE_NOT_FOUND;

  std::vector<std::string> env_s = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                    std::string(store::kChannelVariable) + "=3"};
  for (const char* name : kPassedVariables) {
    if (const char* v = std::getenv(name)) env_s.push_back(std::string(name) + "=" + v);
  }
  // These arrays point into argv_s and env_s, so neither may be changed from here until execve has
  // used them.
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return ERROR_SERVICE_NO_THREAD;
  // Tells whether execve worked: success closes the write end through close-on-exec and the parent
  // reads end of file, while failure sends the errno value.
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(sv[0]);
    ::close(sv[1]);
    return ERROR_SERVICE_NO_THREAD;
  }
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    // dup2 clears close-on-exec on the copy, but does nothing when both numbers are equal, so in
    // that case the flag must be cleared by hand or the channel would close at execve.
    if (sv[1] == 3) {
      ::fcntl(3, F_SETFD, 0);
    } else {
      ::dup2(sv[1], 3);
    }
    [[maybe_unused]] int c = ::chdir("/");
    ::execve(argv[0], argv.data(), envp.data());
    int e = errno;
    [[maybe_unused]] auto n = ::write(err_pipe[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(sv[1]);
  ::close(err_pipe[1]);
  if (devnull >= 0) ::close(devnull);
  if (child < 0) {
    ::close(sv[0]);
    ::close(err_pipe[0]);
    return ERROR_SERVICE_NO_THREAD;
  }
  int e = 0;
  ssize_t n;
  do {
    n = ::read(err_pipe[0], &e, sizeof e);
  } while (n < 0 && errno == EINTR);
  ::close(err_pipe[0]);
  // A full int means execve failed. The child is reaped here because pid_ is not set yet and
  // on_exit() will not run for it.
  if (n == ssize_t(sizeof e)) {
    ::close(sv[0]);
    int st;
    ::waitpid(child, &st, 0);
    return e == EACCES || e == EPERM ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
  }
  pid_ = child;
  // A pidfd becomes readable when the process ends, so loop() can wait for the exit in the same
  // poll as the sockets.
  pidfd_ = int(::syscall(SYS_pidfd_open, child, 0));
  channel_ = sv[0];
  hello_ = false;
  hello_deadline_ = Clock::now() + std::chrono::milliseconds(store::kRequestTimeoutMs);
  // These flags describe one process, not the service, so each launch resets them. Controls are
  // refused again until the new process reports its first status.
  handler_ready_ = false;
  stopped_reported_ = false;
  kill_at_.reset();
  record(ServiceStatus{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0});
  return 0;
}

void Supervisor::record(const ServiceStatus& s) {
  status_ = s;
  ServiceStatusProcess sp{s, std::uint32_t(pid_)};
  const std::string line = store::status_to_text(sp);
  store::write_file_atomic(store::status_file(folder_), line, 0644);
  const fs::path log = store::status_log_file(folder_);
  std::error_code ec;
  if (fs::file_size(log, ec) > kStatusLogLimit && !ec) fs::rename(log, log.string() + ".old", ec);
  const UniqueFd fd(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd) {
    const std::string out = rt::time_stamp(std::chrono::system_clock::now(), rt::StampForm::EpochSeconds) + ' ' + line;
    [[maybe_unused]] auto w = ::write(fd.get(), out.data(), out.size());
  }
}

void Supervisor::reply(int fd, std::uint32_t code, bool with_status) {
  if (fd < 0) return;  // the supervisor's own control
  store::Message m{"result", {std::to_string(code)}};
  if (with_status) {
    for (auto& f : store::status_fields(status_)) m.fields.push_back(f);
    m.fields.push_back(std::to_string(pid_));
  }
  store::send_message(fd, m);
  ::close(fd);
}

void Supervisor::answer_start_waiters(std::uint32_t code) {
  for (int fd : start_waiters_) {
    // The starter expects the bare 4-byte code, not a message. Resetting ready_fd_ afterwards
    // matters because the kernel may give the same number to a later client, which must get a
    // proper reply.
    if (fd == ready_fd_) {
      [[maybe_unused]] auto n = ::write(fd, &code, sizeof code);
      ::close(fd);
      ready_fd_ = -1;
    } else {
      reply(fd, code);
    }
  }
  start_waiters_.clear();
}

void Supervisor::close_channel() {
  if (channel_ >= 0) ::close(channel_);
  channel_ = -1;
}

// The start message carries the service name first and then the arguments: "web" with "a" and "b"
// gives the fields web, a, b. Start waiters get 0 at this point, before the service has reported
// that it is running. A hello that comes after the deadline is ignored.
void Supervisor::on_hello() {
  if (hello_) return;
  hello_ = true;
  store::Message start{"start", {name_}};
  for (const auto& a : args_) start.fields.push_back(a);
  store::send_message(channel_, start);
  answer_start_waiters(0);
}

// Sends one control at a time, because an answer does not say which control it belongs to.
// Controls that cannot be sent are answered and dropped until one goes out or the queue is empty.
void Supervisor::send_next_control() {
  while (!control_in_flight_ && !controls_.empty()) {
    if (channel_ < 0 || !store::send_message(channel_, {"control", {std::to_string(controls_.front().control)}})) {
      reply(controls_.front().fd, ERROR_SERVICE_NOT_ACTIVE);
      controls_.pop_front();
      continue;
    }
    control_in_flight_ = true;
    control_deadline_ = Clock::now() + std::chrono::milliseconds(store::kRequestTimeoutMs);
  }
}

void Supervisor::on_channel() {
  auto m = store::recv_message(channel_, 0);
  if (!m) {
    close_channel();
    return;
  }
  if (m->type == "hello") {
    on_hello();
  } else if (m->type == "status") {
    auto s = store::status_from_fields(m->fields, 0);
    if (!s || s->current_state < SERVICE_STOPPED || s->current_state > SERVICE_PAUSED) return;
    handler_ready_ = true;
    record(*s);
    if (s->current_state == SERVICE_STOPPED && !stopped_reported_) {
      stopped_reported_ = true;
      kill_at_ = Clock::now() + 30s;
    }
    stop_for_termination();
  } else if (m->type == "answer" && control_in_flight_ && !m->fields.empty()) {
    auto code = store::parse_u32(m->fields[0]).value_or(ERROR_INVALID_DATA);
    PendingControl p = controls_.front();
    controls_.pop_front();
    control_in_flight_ = false;
    reply(p.fd, code, code == 0);
    send_next_control();
  }
}

void Supervisor::on_exit() {
  int st = 0;
  ::waitpid(pid_, &st, 0);
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
  close_channel();
  pid_ = 0;
  kill_at_.reset();
  if (!hello_) answer_start_waiters(ERROR_SERVICE_REQUEST_TIMEOUT);
  for (auto& p : controls_) reply(p.fd, ERROR_SERVICE_NOT_ACTIVE);
  controls_.clear();
  control_in_flight_ = false;

  bool failed;
  if (stopped_reported_) {
    failed = config_.failure_actions_on_non_crash_failures && status_.win32_exit_code != 0;
    record(status_);
  } else {
    failed = true;
    record(ServiceStatus{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, ERROR_PROCESS_ABORTED, 0, 0, 0});
  }
  if (failed && !terminating_) on_failure();
  if (pending_start_ && terminating_) {
    reply(pending_start_->first, ERROR_SHUTDOWN_IN_PROGRESS);
    pending_start_.reset();
  } else if (pending_start_ && !deleting_) {
    auto [fd, args] = std::move(*pending_start_);
    pending_start_.reset();
    if (auto code = launch(args); code != 0) {
      record(ServiceStatus{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, code, 0, 0, 0});
      reply(fd, code);
    } else {
      start_waiters_.push_back(fd);
      return;
    }
  } else if (pending_start_) {
    reply(pending_start_->first, ERROR_SERVICE_MARKED_FOR_DELETE);
    pending_start_.reset();
  }
  if (!restart_at_ || terminating_) done_ = true;
}

void Supervisor::on_signal() {
  signalfd_siginfo si{};
  while (::read(signal_fd_, &si, sizeof si) == ssize_t(sizeof si)) {
  }
  begin_termination();
}

void Supervisor::begin_termination() {
  if (terminating_) return;
  terminating_ = true;
  restart_at_.reset();
  if (pending_start_) {
    reply(pending_start_->first, ERROR_SHUTDOWN_IN_PROGRESS);
    pending_start_.reset();
  }
  if (pid_ == 0) {
    done_ = true;
    return;
  }
  // A service that never gets to stop is ended all the same.
  const auto limit = Clock::now() + 45s;
  if (!kill_at_ || *kill_at_ > limit) kill_at_ = limit;
  stop_for_termination();
}

// Sends the service the Shutdown control, or Stop where it accepts only
// that, once it has a handler that accepts either; a service that is
// already stopping is left to end.
void Supervisor::stop_for_termination() {
  if (!terminating_ || termination_sent_ || pid_ == 0 || stopped_reported_ || !handler_ready_) return;
  const auto s = status_.current_state;
  if (s == SERVICE_STOP_PENDING || s == SERVICE_STOPPED) return;
  const std::uint32_t accepted = status_.controls_accepted;
  std::uint32_t control = 0;
  if ((accepted & SERVICE_ACCEPT_SHUTDOWN) != 0) {
    control = SERVICE_CONTROL_SHUTDOWN;
  } else if ((accepted & SERVICE_ACCEPT_STOP) != 0) {
    control = SERVICE_CONTROL_STOP;
  } else {
    return;  // once it reports a state that accepts one
  }
  termination_sent_ = true;
  controls_.push_back({-1, control});
  send_next_control();
}

void Supervisor::on_failure() {
  if (deleting_) return;
  const auto now = Clock::now();
  const std::uint32_t reset = config_.failure_actions.reset_period_s;
  // With a reset period of 60 s, failures at 0 s and 50 s count as 1 and 2. One at 120 s comes 70
  // s after the last, so the count starts again at 1.
  if (last_failure_ && reset != kInfinite && now - *last_failure_ > std::chrono::seconds(reset)) failures_ = 0;
  last_failure_ = now;
  ++failures_;
  const auto& actions = config_.failure_actions.actions;
  if (actions.empty()) return;
  // The last action repeats once the list is used up: with three actions, the fifth failure gives
  // min(5, 3) - 1 = 2, the third entry.
  const ScAction& a = actions[std::min<std::size_t>(failures_, actions.size()) - 1];
  if (a.type == SC_ACTION_RESTART) restart_at_ = now + std::chrono::milliseconds(a.delay_ms);
}

void Supervisor::handle_request(int fd, uid_t uid, const store::Message& m) {
  const bool root = uid == 0;
  if (m.type == "query") {
    reply(fd, 0, true);
  } else if (m.type == "control" && !m.fields.empty()) {
    auto control = store::parse_u32(m.fields[0]);
    if (!control) return reply(fd, ERROR_INVALID_PARAMETER);
    if (!root && *control != SERVICE_CONTROL_INTERROGATE) return reply(fd, ERROR_ACCESS_DENIED);
    if (pid_ == 0) return reply(fd, ERROR_SERVICE_NOT_ACTIVE);
    if (!handler_ready_) return reply(fd, ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    std::uint32_t need = 0;
    switch (*control) {
      case SERVICE_CONTROL_STOP: need = SERVICE_ACCEPT_STOP; break;
      case SERVICE_CONTROL_PAUSE:
      case SERVICE_CONTROL_CONTINUE: need = SERVICE_ACCEPT_PAUSE_CONTINUE; break;
      case SERVICE_CONTROL_PARAMCHANGE: need = SERVICE_ACCEPT_PARAMCHANGE; break;
      case SERVICE_CONTROL_INTERROGATE: break;
      default:
        if (*control < 128 || *control > 255) return reply(fd, ERROR_INVALID_PARAMETER);
    }
    if (need != 0 && (status_.controls_accepted & need) == 0) {
      const auto s = status_.current_state;
      const bool pending = s == SERVICE_STOPPED || s == SERVICE_START_PENDING || s == SERVICE_STOP_PENDING;
      return reply(fd, pending ? ERROR_SERVICE_CANNOT_ACCEPT_CTRL : ERROR_INVALID_SERVICE_CONTROL);
    }
    controls_.push_back({fd, *control});
    send_next_control();
  } else if (m.type == "shutdown") {
    if (!root) return reply(fd, ERROR_ACCESS_DENIED);
    reply(fd, 0);
    begin_termination();
  } else if (m.type == "start") {
    if (!root) return reply(fd, ERROR_ACCESS_DENIED);
    if (deleting_) return reply(fd, ERROR_SERVICE_MARKED_FOR_DELETE);
    if (terminating_) return reply(fd, ERROR_SHUTDOWN_IN_PROGRESS);
    if (pid_ != 0) {
      if (!stopped_reported_ || pending_start_) return reply(fd, ERROR_SERVICE_ALREADY_RUNNING);
      pending_start_.emplace(fd, m.fields);
      return;
    }
    if (auto code = launch(m.fields); code != 0) {
      record(ServiceStatus{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, code, 0, 0, 0});
      done_ = true;
      return reply(fd, code);
    }
    start_waiters_.push_back(fd);
  } else if (m.type == "delete") {
    if (!root) return reply(fd, ERROR_ACCESS_DENIED);
    if (deleting_) return reply(fd, ERROR_SERVICE_MARKED_FOR_DELETE);
    deleting_ = true;
    store::write_file_atomic(store::deleted_marker(folder_), "", 0600);
    restart_at_.reset();
    if (pid_ == 0) {
      done_ = true;
      delete_waiters_.push_back(fd);
    } else if (stopped_reported_) {
      delete_waiters_.push_back(fd);  // its process is ending
    } else {
      reply(fd, 0);
    }
  } else {
    reply(fd, ERROR_INVALID_PARAMETER);
  }
}

// A connection carries one request. It leaves clients_ before it is handled, so neither the idle
// timeout nor the final cleanup can close it a second time.
void Supervisor::handle_client(std::size_t index) {
  const int fd = clients_[index].fd;
  clients_.erase(clients_.begin() + std::ptrdiff_t(index));
  auto m = store::recv_message(fd, 0);
  if (!m) {
    ::close(fd);
    return;
  }
  // The kernel supplies the peer's uid, so the caller cannot choose it through the message.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    ::close(fd);
    return;
  }
  handle_request(fd, cred.uid, *m);
}

void Supervisor::loop() {
  while (!done_) {
    const auto now = Clock::now();
    // Timers.
    if (pid_ != 0 && !hello_ && now >= hello_deadline_) {
      answer_start_waiters(ERROR_SERVICE_REQUEST_TIMEOUT);
      ::kill(pid_, SIGKILL);
      hello_ = true;  // the exit that follows is a failure like any other
    }
    if (control_in_flight_ && now >= control_deadline_) {
      reply(controls_.front().fd, ERROR_SERVICE_REQUEST_TIMEOUT);
      controls_.pop_front();
      control_in_flight_ = false;
      send_next_control();
    }
    if (kill_at_ && now >= *kill_at_ && pid_ != 0) {
      ::kill(pid_, SIGKILL);
      kill_at_.reset();
    }
    if (restart_at_ && now >= *restart_at_ && pid_ == 0) {
      struct stat st {};
      if (::lstat(store::status_file(folder_).c_str(), &st) != 0) break;  // the registry is gone
      if (auto code = launch(args_); code != 0) {
        record(ServiceStatus{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, code, 0, 0, 0});
        on_failure();
        if (!restart_at_) break;
      }
    }
    for (std::size_t i = 0; i < clients_.size();) {
      if (now - clients_[i].since > 10s) {
        ::close(clients_[i].fd);
        clients_.erase(clients_.begin() + std::ptrdiff_t(i));
      } else {
        ++i;
      }
    }

    std::optional<Clock::time_point> next;
    auto consider = [&](Clock::time_point t) {
      if (!next || t < *next) next = t;
    };
    if (pid_ != 0 && !hello_) consider(hello_deadline_);
    if (control_in_flight_) consider(control_deadline_);
    if (kill_at_) consider(*kill_at_);
    if (restart_at_) consider(*restart_at_);
    if (!clients_.empty()) consider(now + 1s);
    int timeout = -1;
    if (next) {
      timeout = int(std::chrono::duration_cast<std::chrono::milliseconds>(*next - now).count()) + 1;
      if (timeout < 0) timeout = 0;
    }

    std::vector<pollfd> fds;
    fds.push_back({listen_fd_, POLLIN, 0});
    fds.push_back({channel_, POLLIN, 0});
    fds.push_back({pidfd_, POLLIN, 0});
    fds.push_back({signal_fd_, POLLIN, 0});
    for (const auto& c : clients_) fds.push_back({c.fd, POLLIN, 0});
    int r = ::poll(fds.data(), fds.size(), timeout);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    if (fds[3].revents != 0) on_signal();
    if (fds[1].revents != 0 && channel_ >= 0) on_channel();
    if (fds[2].revents != 0 && pid_ != 0) {
      // Read what the service said last before it went.
      while (channel_ >= 0) {
        pollfd p{channel_, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) break;
        on_channel();
      }
      on_exit();
      continue;
    }
    for (std::size_t i = fds.size(); i-- > 4;) {
      if (fds[i].revents != 0) handle_client(i - 4);
    }
    if (fds[0].revents != 0) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        if (clients_.size() >= kMaxClients) {
          ::close(clients_.front().fd);
          clients_.erase(clients_.begin());
        }
        clients_.push_back({fd, Clock::now()});
      }
    }
  }
}

void say(const std::string& line) {
  const std::string whole = "velmora-scm: " + line + "\n";
  [[maybe_unused]] auto n = ::write(2, whole.data(), whole.size());
}

std::string service_label(const std::string& name, const ServiceConfig* config) {
  if (config == nullptr || config->display_name.empty() || config->display_name == name) return "«" + name + "»";
  return "«" + config->display_name + "» (" + name + ")";
}

std::optional<std::vector<std::string>> registry_services(ScManager& manager) {
  auto m = open_sc_manager(SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE);
  if (!m) {
    say("реестр служб " + registry_dir().string() + " недоступен (код " + std::to_string(last_error()) + ")");
    return std::nullopt;
  }
  manager = *m;
  auto names = enum_services(manager);
  if (!names) {
    say("службы в " + registry_dir().string() + " не прочитать (код " + std::to_string(last_error()) + ")");
    return std::nullopt;
  }
  return *names;
}

// Starts every auto-start service, as a start request would; 1 when one of
// them could not be started.
int boot() {
  ScManager manager;
  auto names = registry_services(manager);
  if (!names) return 1;
  int result = 0;
  for (const auto& name : *names) {
    auto s = open_service(manager, name, SERVICE_QUERY_CONFIG | SERVICE_START | SERVICE_QUERY_STATUS);
    if (!s) continue;  // removed meanwhile
    auto config = query_service_config(*s);
    if (!config) {
      say("служба " + service_label(name, nullptr) + ": настройки не прочитать (код " +
          std::to_string(last_error()) + ")");
      result = 1;
      continue;
    }
    if (config->start_type != SERVICE_AUTO_START) continue;
    const std::string label = service_label(name, &*config);
    if (start_service(*s)) {
      say("служба " + label + " запущена");
    } else if (last_error() == ERROR_SERVICE_ALREADY_RUNNING) {
      say("служба " + label + " уже работает");
    } else if (last_error() != ERROR_SERVICE_MARKED_FOR_DELETE) {
      say("служба " + label + " не запустилась (код " + std::to_string(last_error()) + ")");
      result = 1;
    }
  }
  return result;
}

// Tells every running service that the system is going down and waits for
// each to stop; 1 when one of them is still running after 60 s.
int shutdown() {
  ScManager manager;
  auto names = registry_services(manager);
  if (!names) return 1;
  std::vector<std::pair<std::string, ScService>> stopping;
  for (const auto& name : *names) {
    auto s = open_service(manager, name, SERVICE_STOP | SERVICE_QUERY_STATUS);
    if (!s) continue;
    if (notify_shutdown(*s)) stopping.emplace_back(name, *s);
  }
  const auto deadline = Clock::now() + 60s;
  int result = 0;
  for (const auto& [name, s] : stopping) {
    for (;;) {
      auto st = query_service_status(s);
      // Stopped, its process gone: a stopped status without a process.
      if (!st || (st->status.current_state == SERVICE_STOPPED && st->process_id == 0)) {
        say("служба " + service_label(name, nullptr) + " остановлена");
        break;
      }
      if (Clock::now() >= deadline) {
        say("служба " + service_label(name, nullptr) + " не остановилась за 60 с");
        result = 1;
        break;
      }
      ::usleep(100000);
    }
  }
  return result;
}

}  // namespace
}  // namespace velmora::platform::scm

int main(int argc, char** argv) {
  using namespace velmora::platform::scm;
  ::signal(SIGPIPE, SIG_IGN);
  if (argc == 2 && std::string(argv[1]) == "boot") return boot();
  if (argc == 2 && std::string(argv[1]) == "shutdown") return shutdown();
  if (argc < 5 || std::string(argv[1]) != "supervise") {
    say("использование: velmora-scm boot | velmora-scm shutdown");
    return 2;
  }
  ::umask(022);
  // Hold no folder of whoever started us.
  if (::chdir("/") != 0) return 2;
  auto fd = store::parse_u32(argv[4]);
  const std::string name = argv[3];
  if (!store::valid_service_name(name)) return 2;
  std::vector<std::string> args(argv + 5, argv + argc);
  Supervisor s(std::filesystem::path(argv[2]) / name, name, fd ? int(*fd) : -1, std::move(args));
  return s.run();
}
