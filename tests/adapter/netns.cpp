#include "netns.h"
#include "tests/support/eventually.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <stdexcept>

namespace velmora::test {

CommandResult run_command(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  // With our write end open, the read loop would never see end of file. Reading comes before
  // waitpid because a child facing a full pipe could not exit.
  close(fds[1]);
  CommandResult r;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) r.output.append(buf, size_t(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

Netns::Netns() {
  static std::atomic<int> counter{0};
  name_ = fmt::format("velm-adp-{}-{}", getpid(), counter++);
  auto r = run_command({"ip", "netns", "add", name_});
  if (r.exit_code != 0) throw std::runtime_error("ip netns add: " + r.output);
}

Netns::~Netns() { run_command({"ip", "netns", "del", name_}); }

std::thread Netns::thread(std::function<void()> body) const {
  const std::string path = "/var/run/netns/" + name_;
  return std::thread([path, body = std::move(body)] {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // setns moves only the calling thread.
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      std::fprintf(stderr, "cannot enter %s\n", path.c_str());
      std::abort();
    }
    close(fd);
    body();
  });
}

CommandResult Netns::ip(std::vector<std::string> args) const {
  args.insert(args.begin(), {"ip", "-n", name_});
  return run_command(args);
}

CommandResult Netns::exec(std::vector<std::string> argv) const {
  argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
  return run_command(argv);
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return eventually(done, limit, std::chrono::milliseconds(20));
}

}  // namespace velmora::test
