#pragma once
// End-to-end helpers: real dravik and velmora-relay processes inside network
// namespaces made by the test (tests/support/netns.h).
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/netns.h"

namespace velmora::e2e {

using namespace std::chrono_literals;

using test::CommandResult;
using test::link;
using test::Netns;

// Runs `argv` to its end and collects its output.
inline CommandResult run(const std::vector<std::string>& argv) { return test::run_command(argv); }

// Polls `done` every 50 ms until it holds or `limit` passes.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

// A process started in the background, standard output and standard error
// into a log file; killed (SIGKILL) by the destructor if still running.
class Process {
 public:
  // `own_group`: the process leads a process group of its own, so that it
  // can be stopped (SIGSTOP) without the kernel hanging it up (SIGHUP) when
  // the test's group loses a member meanwhile.
  Process(std::vector<std::string> argv, std::string log_path, bool own_group = false);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // The exit code once it has ended within `limit` (128+n after signal n).
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  bool running();
  std::string log() const;
  // Waits until the log holds `text`.
  bool wait_log(const std::string& text, std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string log_path_;
};

// A fresh folder under /tmp, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string dravik_path();
std::string relay_path();

// `dravik --data DIR id`: the key text and the virtual address.
struct NodeId {
  std::string key;
  std::string addr;
};
NodeId node_id(const std::string& data_dir);

// A dravik node in a namespace: `dravik --data DIR up ARGS...`, started,
// and waited for until its control listener runs.
class Node {
 public:
  Node(const Netns& ns, std::string data_dir, std::vector<std::string> up_args, std::string log_path,
       bool own_group = false);
  bool started(std::chrono::milliseconds limit = 20s);
  // Waits until the node has brought its adapter up (which may come after
  // the control listener and after its first connection).
  bool adapter_up(std::chrono::milliseconds limit = 20s);
  // `dravik --data DIR ctl ARGS...` inside the namespace.
  CommandResult ctl(std::vector<std::string> args) const;
  Process& process() { return proc_; }
  const std::string& data_dir() const { return data_dir_; }

 private:
  const Netns& ns_;
  std::string data_dir_;
  Process proc_;
};

// Pings `to` from inside `ns` `count` times, one echo request at a time,
// each given 5 s for its reply (a burst would give the last reply only twice
// the slowest round trip so far). Empty when every one was answered, else
// the output of those that were not.
std::string unanswered_pings(const Netns& ns, const std::string& to, int count = 5);

// The "path" of the participant with address `addr` in a `ctl status`
// document, empty when it is not there.
std::string peer_path(const std::string& status_json, const std::string& addr);

}  // namespace velmora::e2e
