// The service side of the service control manager: the dispatcher that
// talks to the supervisor which started this process, the control handler
// registration and the status reports.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/svcmgr.h"
#include "platform/svcmgr_store.h"

namespace velmora::platform::scm {

namespace {

using store::fail;

// mu guards the state shared by the dispatcher, the service's main thread and callers of the
// functions below. Sends have their own lock, so a blocked send does not hold up those who only
// need the state.
struct Dispatcher {
  std::mutex mu;
  bool started = false;  // the dispatcher runs (once per process)
  int channel = -1;
  int wake = -1;          // eventfd: the main function ended or STOPPED was reported
  std::string service;    // the name the supervisor started
  HandlerFunction handler = nullptr;
  void* context = nullptr;
  std::uint64_t handle = 0;
  bool stopped_reported = false;
  bool main_done = false;
  std::mutex send_mu;
};

Dispatcher& dispatcher() {
  static Dispatcher d;
  return d;
}

// The eventfd stays readable until it is read, so a wake-up sent before the dispatcher reaches
// poll is not lost.
void poke(Dispatcher& d) {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(d.wake, &one, sizeof one);
}

// The channel the supervisor gave this process, when there is one and its
// other end belongs to root or to our own user.
int take_channel() {
  const char* v = std::getenv(store::kChannelVariable);
  if (v == nullptr) return -1;
  auto fd = store::parse_u32(v);
  ::unsetenv(store::kChannelVariable);
  // Descriptors 0 to 2 are the standard streams and cannot be the channel. The checks below then
  // make sure that the number really is a message socket with an acceptable peer.
  if (!fd || *fd < 3 || *fd > 1024) return -1;
  struct stat st {};
  if (::fstat(int(*fd), &st) != 0 || !S_ISSOCK(st.st_mode)) return -1;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(int(*fd), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
  if (cred.uid != 0 && cred.uid != ::geteuid()) return -1;
  int type = 0;
  len = sizeof type;
  if (::getsockopt(int(*fd), SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_SEQPACKET) return -1;
  ::fcntl(int(*fd), F_SETFD, FD_CLOEXEC);
  return int(*fd);
}

// SIGTERM, the system's way of asking a process to end, reaches the service
// as the Shutdown control: its handler stops it by its own stop sequence.
// The signal handler only wakes the dispatcher; a program the service starts
// gets the default action back with exec.
int g_terminate_pipe = -1;
int g_terminate_read = -1;

void on_terminate_signal(int) {
  const int saved = errno;
  const char one = 1;
  [[maybe_unused]] auto n = ::write(g_terminate_pipe, &one, 1);
  errno = saved;
}

bool catch_terminate_signal() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  g_terminate_pipe = fds[1];
  struct sigaction sa {};
  sa.sa_handler = on_terminate_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (::sigaction(SIGTERM, &sa, nullptr) != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    g_terminate_pipe = -1;
    return false;
  }
  return (g_terminate_read = fds[0]) >= 0;
}

bool send_to_supervisor(Dispatcher& d, const store::Message& m) {
  std::lock_guard lk(d.send_mu);
  return d.channel >= 0 && store::send_message(d.channel, m);
}

}  // namespace

Status start_service_ctrl_dispatcher(std::span<const ServiceTableEntry> table) {
  Dispatcher& d = dispatcher();
  if (table.empty() || table.front().main == nullptr) return fail(ERROR_INVALID_PARAMETER);
  {
    std::lock_guard lk(d.mu);
    if (d.started) return fail(ERROR_SERVICE_ALREADY_RUNNING);
    d.channel = take_channel();
    if (d.channel < 0) return fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    d.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (d.wake < 0) {
      ::close(d.channel);
      d.channel = -1;
      return fail(ERROR_SERVICE_NO_THREAD);
    }
    d.started = true;
  }
  if (!send_to_supervisor(d, {"hello", {}})) return fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  catch_terminate_signal();
  bool terminate_pending = false;

  std::thread main_thread;
  bool main_started = false;
  bool supervisor_gone = false;
  std::optional<std::chrono::steady_clock::time_point> stopped_at;
  for (;;) {
    {
      std::lock_guard lk(d.mu);
      if (d.main_done) break;
      if (d.stopped_reported && !stopped_at) stopped_at = std::chrono::steady_clock::now();
    }
    // After STOPPED the main function gets 10 s to return.
    int timeout = -1;
    if (stopped_at) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *stopped_at + std::chrono::seconds(10) - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      timeout = int(left.count());
    }
    if (terminate_pending) {
      HandlerFunction h;
      void* ctx;
      {
        std::lock_guard lk(d.mu);
        h = d.handler;
        ctx = d.context;
      }
      // Delivered once the service has a handler to take it.
      if (h != nullptr) {
        terminate_pending = false;
        h(SERVICE_CONTROL_SHUTDOWN, 0, nullptr, ctx);
      } else if (!main_started) {
        break;
      }
    }
    pollfd p[3] = {{d.wake, POLLIN, 0}, {supervisor_gone ? -1 : d.channel, POLLIN, 0}, {g_terminate_read, POLLIN, 0}};
    int r = ::poll(p, 3, terminate_pending ? std::min(timeout < 0 ? 100 : timeout, 100) : timeout);
    if (r < 0 && errno == EINTR) continue;
    if (p[0].revents != 0) {
      std::uint64_t n = 0;
      [[maybe_unused]] auto got = ::read(d.wake, &n, sizeof n);
    }
    if (p[2].revents != 0) {
      char buf[16];
      while (::read(g_terminate_read, buf, sizeof buf) > 0) {
      }
      terminate_pending = true;
      continue;
    }
    if (supervisor_gone || p[1].revents == 0) continue;
    auto m = store::recv_message(d.channel, 0);
    if (!m) {
      // The supervisor is gone: nobody can stop the service any more, so
      // it is asked to stop now.
      supervisor_gone = true;
      HandlerFunction h;
      void* ctx;
      {
        std::lock_guard lk(d.mu);
        h = d.handler;
        ctx = d.context;
      }
      if (h != nullptr) h(SERVICE_CONTROL_STOP, 0, nullptr, ctx);
      if (!main_started) break;
      continue;
    }
    if (m->type == "start" && !main_started && !m->fields.empty()) {
      const ServiceTableEntry* entry = &table.front();
      for (const auto& e : table) {
        if (e.name == m->fields.front() && e.main != nullptr) entry = &e;
      }
      {
        std::lock_guard lk(d.mu);
        d.service = m->fields.front();
      }
      ServiceMainFunction fn = entry->main;
      std::vector<std::string> args = m->fields;
      main_thread = std::thread([fn, args = std::move(args)]() mutable {
        try {
          fn(std::move(args));
        } catch (...) {
        }
        Dispatcher& dd = dispatcher();
        {
          std::lock_guard lk(dd.mu);
          dd.main_done = true;
        }
        poke(dd);
      });
      main_started = true;
    } else if (m->type == "control" && m->fields.size() >= 1) {
      auto control = store::parse_u32(m->fields[0]);
      std::uint32_t answer = ERROR_CALL_NOT_IMPLEMENTED;
      HandlerFunction h;
      void* ctx;
      {
        std::lock_guard lk(d.mu);
        h = d.handler;
        ctx = d.context;
      }
      if (control && h != nullptr) answer = h(*control, 0, nullptr, ctx);
      send_to_supervisor(d, {"answer", {std::to_string(answer)}});
    }
  }
  if (main_thread.joinable()) {
    bool done;
    {
      std::lock_guard lk(d.mu);
      done = d.main_done;
    }
    if (done) {
      main_thread.join();
    } else {
      main_thread.detach();
    }
  }
  return {};
}

// Works only once the start message has arrived, so it is meant to be called from the service's
// main function or later. Registering again replaces the handler, and the handle stays 1.
Result<StatusHandle> register_service_ctrl_handler_ex(std::string_view name, HandlerFunction handler, void* context) {
  Dispatcher& d = dispatcher();
  std::lock_guard lk(d.mu);
  if (!d.started || d.service.empty()) return fail(ERROR_SERVICE_DOES_NOT_EXIST);
  if (handler == nullptr) return fail(ERROR_INVALID_PARAMETER);
  // A service of its own process: the name is not checked, as there is
  // only one service here.
  (void)name;
  d.handler = handler;
  d.context = context;
  d.handle = 1;
  return StatusHandle(d.handle);
}

Status set_service_status(StatusHandle handle, const ServiceStatus& status) {
  Dispatcher& d = dispatcher();
  {
    std::lock_guard lk(d.mu);
    // d.handle is 0 until a handler is registered, so no status can be reported before that.
    if (!handle || handle.id() != d.handle) return fail(ERROR_INVALID_HANDLE);
  }
  if (status.current_state < SERVICE_STOPPED || status.current_state > SERVICE_PAUSED) return fail(ERROR_INVALID_DATA);
  // The report is sent before stopped_reported is set. The other way round, the dispatcher could
  // return and the process end before STOPPED reached the supervisor.
  if (!send_to_supervisor(d, {"status", store::status_fields(status)})) return fail(ERROR_INVALID_HANDLE);
  if (status.current_state == SERVICE_STOPPED) {
    {
      std::lock_guard lk(d.mu);
      d.stopped_reported = true;
    }
    poke(d);
  }
  return {};
}

}  // namespace velmora::platform::scm
