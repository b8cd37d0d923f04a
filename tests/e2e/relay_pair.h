#pragma once
// The three-namespace set-up shared by the relay and loss tests: a and b
// linked directly, each with its own link to r, where a relay listens on
// 10.9.1.1:3340 (b reaches it by a route over its link to r). Both nodes'
// data folders get a key before anything starts.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/programs.h"

namespace velmora::e2e {

class RelayPairBase : public ::testing::Test {
 protected:
  static constexpr const char* kRelayUrl = "http://10.9.1.1:3340";

  // Links a and b over `direct_dev` (10.9.0.1 and 10.9.0.2), both to r, and
  // starts the relay in r with `relay_args` added.
  void set_up_pair(const std::string& direct_dev, const std::vector<std::string>& relay_args = {}) {
    link(a_, direct_dev, "10.9.0.1/24", b_, direct_dev, "10.9.0.2/24");
    link(a_, "up0", "10.9.1.2/24", r_, "ra0", "10.9.1.1/24");
    link(b_, "up0", "10.9.2.2/24", r_, "rb0", "10.9.2.1/24");
    ASSERT_EQ(b_.exec({"ip", "route", "add", "10.9.1.0/24", "via", "10.9.2.1"}).exit_code, 0);
    auto argv = r_.prefix();
    argv.insert(argv.end(), {relay_path(), "--listen", "10.9.1.1:3340"});
    argv.insert(argv.end(), relay_args.begin(), relay_args.end());
    relay_ = std::make_unique<Process>(argv, tmp_.sub("relay.log"));
    ASSERT_TRUE(relay_->wait_log("listening on", 10s)) << relay_->log();
    id_a_ = node_id(tmp_.sub("a"));
    id_b_ = node_id(tmp_.sub("b"));
  }

  TempDir tmp_;
  Netns a_{"a"}, b_{"b"}, r_{"r"};
  std::unique_ptr<Process> relay_;
  std::unique_ptr<Node> node_a_, node_b_;
  NodeId id_a_, id_b_;
};

}  // namespace velmora::e2e
