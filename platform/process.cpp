// Linux backend: fork and fexecve; the child reports through a pipe.
#include "platform/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

extern char** environ;

namespace velmora::platform::process {
namespace {

void write_fully(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    const ssize_t n = ::write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    len -= static_cast<size_t>(n);
  }
}

// What the child reports through the status pipe before it becomes the program.
struct ChildReport {
  std::int32_t kind;  // 1: pid of the program, 2: errno of a failed step
  std::int32_t value;
};

}  // namespace

Result<std::int64_t> start_detached(const file_status::OpenFile& program, std::span<const std::string> args,
                                    DetachedStart how) {
  // Everything the child needs is prepared before the fork: after it only
  // async-signal-safe calls are made.
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  const bool breakaway = how.hand_over;
  rlimit files{};
  const int max_fd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536 ? int(files.rlim_cur) : 65536;
  const bool new_group = how.new_group;
  const int program_fd = program.native_handle();

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Error(os_error_text(errno));
  const pid_t child = ::fork();
  if (child < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return Error(os_error_text(err));
  }
  if (child == 0) {
    ::close(report[0]);
    auto fail = [&](int err) {
      ChildReport r{2, err};
      write_fully(report[1], &r, sizeof r);
      ::_exit(127);
    };
    if (new_group && ::setsid() < 0) fail(errno);
    if (breakaway) {
      // The program is handed over to the system: our intermediate process
      // ends at once, so the program is neither our child nor in our group.
      const pid_t grandchild = ::fork();
      if (grandchild < 0) fail(errno);
      if (grandchild > 0) {
        ChildReport r{1, static_cast<std::int32_t>(grandchild)};
        write_fully(report[1], &r, sizeof r);
        ::_exit(0);
      }
    }
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0) fail(errno);
    if (::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) fail(errno);
    if (null > 2) ::close(null);
    // The program inherits none of our descriptors (a listening socket kept
    // open by it would block a restarted service), except the one it is
    // executed from: a script is read by its interpreter through /dev/fd.
    const int keep = program_fd;
    if ((keep > 3 && ::close_range(3, keep - 1, CLOSE_RANGE_CLOEXEC) != 0) ||
        ::close_range(keep + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int other = 3; other < max_fd; ++other) {
        if (other != keep) ::fcntl(other, F_SETFD, FD_CLOEXEC);
      }
    }
    if (::fcntl(keep, F_SETFD, 0) < 0) fail(errno);
    ::fexecve(program_fd, const_cast<char* const*>(argv.data()), environ);
    fail(errno);
  }

  ::close(report[1]);
  pid_t started = breakaway ? -1 : child;
  int child_error = 0;
  while (true) {
    ChildReport r{};
    const ssize_t n = ::read(report[0], &r, sizeof r);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof r)) break;
    if (r.kind == 1) started = r.value;
    if (r.kind == 2) child_error = r.value;
  }
  ::close(report[0]);

  if (breakaway || child_error != 0) {
    // The intermediate process (or a child that failed before exec) has ended.
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  } else {
    // Our own child: reaped in the background, never waited for here.
    try {
      std::thread([child] {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    } catch (...) {
    }
  }
  if (child_error != 0) return Error(os_error_text(child_error));
  return static_cast<std::int64_t>(started);
}

std::optional<std::uint64_t> open_file_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(lim.rlim_cur);
}

}  // namespace velmora::platform::process
