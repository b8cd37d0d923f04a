#pragma once
// Test helpers: a network namespace of the test's own, threads that run
// inside it, and running a tool with an argument vector (no shell).
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace velmora::test {

struct CommandResult {
  int exit_code = -1;
  std::string output;  // standard output and standard error together
};

CommandResult run_command(const std::vector<std::string>& argv);

class Netns {
 public:
  Netns();  // "velm-adp-<pid>-<n>"
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;
  const std::string& name() const { return name_; }
  // A thread that enters this namespace, then runs `body`.
  std::thread thread(std::function<void()> body) const;
  // `ip -n <name> args...`
  CommandResult ip(std::vector<std::string> args) const;
  // `ip netns exec <name> argv...`
  CommandResult exec(std::vector<std::string> argv) const;

 private:
  std::string name_;
};

// Polls `done` every 20 ms until it holds or `limit` passes.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace velmora::test
