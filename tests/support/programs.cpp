#include "tests/support/programs.h"
#include "tests/support/eventually.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace velmora::e2e {
namespace {

// The argument array for execvp, made before fork: the child of a process
// with other threads must not allocate.
std::vector<char*> exec_args(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return args;
}

}  // namespace

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return test::eventually(done, limit, 50ms);
}

Process::Process(std::vector<std::string> argv, std::string log_path, bool own_group)
    : log_path_(std::move(log_path)) {
  int fd = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot open " + log_path_);
  const pid_t parent = ::getpid();
  auto args = exec_args(argv);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(126);
    if (own_group) ::setpgid(0, 0);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fd);
}

Process::~Process() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    wait_exit(10s);
  }
}

void Process::signal(int sig) const { ::kill(pid_, sig); }

std::optional<int> Process::wait_exit(std::chrono::milliseconds limit) {
  wait_until(
      [&] {
        if (status_) return true;
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
          status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        return status_.has_value();
      },
      limit);
  return status_;
}

bool Process::running() { return !wait_exit(0ms).has_value(); }

std::string Process::log() const {
  std::ifstream in(log_path_, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Process::wait_log(const std::string& text, std::chrono::milliseconds limit) {
  return wait_until([&] { return log().find(text) != std::string::npos; }, limit);
}

TempDir::TempDir() {
  std::string tmpl = "/tmp/ve2e.XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string dravik_path() { return DRAVIK_PROGRAM; }
std::string relay_path() { return RELAY_PROGRAM; }

NodeId node_id(const std::string& data_dir) {
  auto r = run({dravik_path(), "--data", data_dir, "id"});
  if (r.exit_code != 0) throw std::runtime_error("dravik id: " + r.output);
  NodeId id;
  std::istringstream in(r.output);
  std::getline(in, id.key);
  std::getline(in, id.addr);
  return id;
}

namespace {
std::vector<std::string> up_argv(const Netns& ns, const std::string& data_dir, std::vector<std::string> up_args) {
  auto argv = ns.prefix();
  argv.insert(argv.end(), {dravik_path(), "--data", data_dir, "up"});
  argv.insert(argv.end(), up_args.begin(), up_args.end());
  return argv;
}
}  // namespace

Node::Node(const Netns& ns, std::string data_dir, std::vector<std::string> up_args, std::string log_path,
           bool own_group)
    : ns_(ns), data_dir_(data_dir), proc_(up_argv(ns, data_dir, std::move(up_args)), std::move(log_path), own_group) {}

bool Node::started(std::chrono::milliseconds limit) { return proc_.wait_log("управление на", limit); }

bool Node::adapter_up(std::chrono::milliseconds limit) { return proc_.wait_log("» поднят: ", limit); }

CommandResult Node::ctl(std::vector<std::string> args) const {
  std::vector<std::string> argv{dravik_path(), "--data", data_dir_, "ctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return ns_.exec(argv);
}

std::string unanswered_pings(const Netns& ns, const std::string& to, int count) {
  std::string lost;
  for (int i = 0; i < count; ++i) {
    auto r = ns.exec({"ping", "-n", "-c", "1", "-W", "5", to});
    if (r.exit_code != 0) lost += r.output;
  }
  return lost;
}

std::string peer_path(const std::string& status_json, const std::string& addr) {
  const auto at = status_json.find("\"addr\": \"" + addr + "\"");
  if (at == std::string::npos) return {};
  const std::string key = "\"path\": \"";
  const auto p = status_json.find(key, at);
  if (p == std::string::npos) return {};
  const auto end = status_json.find('"', p + key.size());
  return status_json.substr(p + key.size(), end - p - key.size());
}

}  // namespace velmora::e2e
