#include "tests/support/netns.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <tuple>

namespace velmora::test {
namespace {

void check(const CommandResult& r, const std::vector<std::string>& argv) {
  if (r.exit_code == 0) return;
  std::string line;
  for (const auto& a : argv) line += a + " ";
  throw std::runtime_error(line + "failed: " + r.output);
}

CommandResult checked(const std::vector<std::string>& argv) {
  auto r = run_command(argv);
  check(r, argv);
  return r;
}

// Moves the calling thread into the namespace called `name`; false when it
// cannot.
bool enter_netns(const std::string& name) {
  const std::string path = "/var/run/netns/" + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return entered;
}

}  // namespace

CommandResult run_command(const std::vector<std::string>& argv) {
  // The argument array is made before fork: the child of a process with
  // other threads must not allocate (a lock another thread held at fork
  // stays held in the child for ever).
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  CommandResult r;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    r.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

Netns::Netns(std::string_view tag) {
  static std::atomic<int> counter{0};
  name_ = "velm-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + std::string(tag);
  checked({"ip", "netns", "add", name_});
  try {
    checked({"ip", "-n", name_, "link", "set", "lo", "up"});
  } catch (...) {
    run_command({"ip", "netns", "del", name_});
    throw;
  }
}

Netns::~Netns() { run_command({"ip", "netns", "del", name_}); }

std::thread Netns::thread(std::function<void()> body) const {
  return std::thread([name = name_, body = std::move(body)] {
    if (!enter_netns(name)) {
      std::fprintf(stderr, "cannot enter %s\n", name.c_str());
      std::abort();
    }
    body();
  });
}

CommandResult Netns::ip(std::vector<std::string> args) const {
  args.insert(args.begin(), {"ip", "-n", name_});
  return run_command(args);
}

CommandResult Netns::exec(std::vector<std::string> argv) const {
  auto full = prefix();
  full.insert(full.end(), argv.begin(), argv.end());
  return run_command(full);
}

void link(const Netns& a, const std::string& dev_a, const std::string& addr_a, const Netns& b,
          const std::string& dev_b, const std::string& addr_b) {
  checked({"ip", "link", "add", "name", dev_a, "netns", a.name(), "type", "veth", "peer", "name", dev_b, "netns",
           b.name()});
  for (const auto& [ns, dev, addr] : {std::tuple{&a, dev_a, addr_a}, std::tuple{&b, dev_b, addr_b}}) {
    checked({"ip", "-n", ns->name(), "addr", "add", addr, "dev", dev});
    checked({"ip", "-n", ns->name(), "link", "set", dev, "up"});
  }
}

void run_in_netns(const std::string& name, const std::function<void()>& body) {
  std::exception_ptr failure;
  std::thread t([&] {
    try {
      if (!enter_netns(name)) throw std::runtime_error("cannot enter " + name);
      body();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  t.join();
  if (failure) std::rethrow_exception(failure);
}

void enter_fresh_netns() {
  if (::unshare(CLONE_NEWNET) != 0) throw std::runtime_error(std::string("unshare: ") + std::strerror(errno));
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) throw std::runtime_error("socket for lo");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  if (up) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    up = ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  }
  ::close(s);
  if (!up) throw std::runtime_error("cannot bring lo up");
}

}  // namespace velmora::test
