#pragma once
// Network namespaces made by the test, veth links between them, code run
// inside them, and running a tool with an argument vector (no shell).
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace velmora::test {

struct CommandResult {
  int exit_code = -1;  // 128+n after signal n
  std::string output;  // standard output and standard error together
};

// Runs `argv` to its end and collects its output.
CommandResult run_command(const std::vector<std::string>& argv);

// A namespace of the test's own, "velm-<pid>-<n>-<tag>" (unique among the
// tests that run at once; it ends with the tag, which tests use to name
// devices), loopback up; deleted by the destructor. Throws when it cannot be
// made.
class Netns {
 public:
  explicit Netns(std::string_view tag = "test");
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;
  const std::string& name() const { return name_; }
  // A thread that enters this namespace, then runs `body` (sockets it opens
  // live there).
  std::thread thread(std::function<void()> body) const;
  // `ip -n <name> args...` to its end.
  CommandResult ip(std::vector<std::string> args) const;
  // `ip netns exec <name> argv...` to its end.
  CommandResult exec(std::vector<std::string> argv) const;
  // The prefix that runs a program inside the namespace.
  std::vector<std::string> prefix() const { return {"ip", "netns", "exec", name_}; }

 private:
  std::string name_;
};

// A veth pair between two namespaces: `dev_a` with `addr_a` (CIDR) in `a`,
// `dev_b` with `addr_b` in `b`, both up. Throws when a step fails.
void link(const Netns& a, const std::string& dev_a, const std::string& addr_a, const Netns& b,
          const std::string& dev_b, const std::string& addr_b);

// Runs `body` on a thread that entered the namespace called `name` (one
// under /var/run/netns, as a Netns makes) and waits for it. What `body`
// throws is thrown here, and so is failing to enter.
void run_in_netns(const std::string& name, const std::function<void()>& body);

// run_in_netns for a function with a result: returns what `f` returns.
template <class F>
auto in_netns(const std::string& name, F f) -> decltype(f()) {
  using R = decltype(f());
  if constexpr (std::is_void_v<R>) {
    run_in_netns(name, [&] { f(); });
  } else {
    std::optional<R> out;
    run_in_netns(name, [&] { out.emplace(f()); });
    return std::move(*out);
  }
}
template <class F>
auto in_netns(const Netns& ns, F f) -> decltype(f()) {
  return in_netns(ns.name(), std::move(f));
}

// Moves the calling thread (and every thread and program it starts from now
// on) into a fresh namespace of its own, nameless, with only loopback, up:
// for a test that must not reach any other network. Throws when it cannot.
void enter_fresh_netns();

}  // namespace velmora::test
