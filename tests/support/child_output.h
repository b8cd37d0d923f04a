#pragma once
// Starts a child with its standard output and error on pipes, reads both to
// their ends (at once, so a full pipe never stalls the child), then reaps it.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmora::test {

struct PipedChild {
  pid_t pid = -1;
  int out_fd = -1;  // the read ends of its standard output and error
  int err_fd = -1;
};

// Forks a child whose standard output and error go to pipes and whose
// standard input is /dev/null, and calls `exec` in it; the child exits with
// 127 should `exec` return.
template <class Exec>
PipedChild start_piped_child(Exec&& exec) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    exec();
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  return {pid, out[0], err[0]};
}

// Reads both pipes until each reaches its end, handing every chunk to
// `sink(stream, bytes)` (stream 0 is `out_fd`, 1 is `err_fd`), and closes them.
template <class Sink>
void drain_pipes(int out_fd, int err_fd, Sink&& sink) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_count = 2;
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sink(i, std::string_view(buf, std::size_t(n)));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

// Waits for `pid` and returns its exit code (128 + signal number when a
// signal ended it).
inline int wait_child(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Drains both pipes into `out` and `err`, closes them, waits for `pid` and
// returns its exit code.
inline int collect_child(pid_t pid, int out_fd, int err_fd, std::string& out, std::string& err) {
  drain_pipes(out_fd, err_fd, [&](int stream, std::string_view bytes) { (stream == 0 ? out : err).append(bytes); });
  return wait_child(pid);
}

inline int collect_child(const PipedChild& child, std::string& out, std::string& err) {
  return collect_child(child.pid, child.out_fd, child.err_fd, out, err);
}

}  // namespace velmora::test
