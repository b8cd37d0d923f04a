#pragma once
// A network namespace of the test's own, and running code inside it.
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace velmora::ctltest {

// Runs a program with an argument vector (no shell); true on exit code 0.
inline bool run_program(std::vector<std::string> argv) {
  // Nothing may allocate between fork and exec (another thread may hold the
  // allocator's lock at the fork).
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class NetnsThread {
 public:
  NetnsThread() {
    static std::atomic<int> counter{0};
    name_ = fmt::format("velm-ctl-{}-{}", ::getpid(), counter++);
    ok_ = run_program({"ip", "netns", "add", name_});
  }
  ~NetnsThread() {
    if (ok_) run_program({"ip", "netns", "del", name_});
  }
  NetnsThread(const NetnsThread&) = delete;
  NetnsThread& operator=(const NetnsThread&) = delete;

  bool ok() const { return ok_; }
  std::string error() const { return "ip netns add " + name_ + " failed"; }
  bool run_ip(std::vector<std::string> args) const {
    args.insert(args.begin(), {"ip", "-n", name_});
    return run_program(std::move(args));
  }
  // Runs `body` on a thread inside the namespace (sockets it opens live
  // there) and waits for it.
  void run(const std::function<void()>& body) const {
    const std::string path = "/var/run/netns/" + name_;
    std::thread t([&] {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) std::abort();
      ::close(fd);
      body();
    });
    t.join();
  }

 private:
  std::string name_;
  bool ok_ = false;
};

}  // namespace velmora::ctltest
