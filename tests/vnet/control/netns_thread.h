#pragma once
// A network namespace of the test's own (tests/support/netns.h), and running
// code inside it.
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/netns.h"

namespace velmora::ctltest {

class NetnsThread {
 public:
  NetnsThread() {
    try {
      ns_.emplace("ctl");
    } catch (const std::exception& e) {
      error_ = e.what();
    }
  }

  bool ok() const { return ns_.has_value(); }
  std::string error() const { return error_; }
  // `ip -n <name> args...`; true on exit code 0.
  bool run_ip(std::vector<std::string> args) const { return ns_->ip(std::move(args)).exit_code == 0; }
  // Runs `body` on a thread inside the namespace (sockets it opens live
  // there) and waits for it.
  void run(const std::function<void()>& body) const { test::in_netns(*ns_, body); }

 private:
  std::optional<test::Netns> ns_;
  std::string error_;
};

}  // namespace velmora::ctltest
