// Two nodes whose direct link is blocked reach each other through a relay
// in a third namespace.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "relay_pair.h"

namespace velmora::e2e {
namespace {

// The relay pair with the direct link between a and b (direct0) blocked.
class RelayPair : public RelayPairBase {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(set_up_pair("direct0"));
    for (const Netns* ns : {&a_, &b_}) {
      ASSERT_EQ(ns->exec({"iptables", "-A", "INPUT", "-i", "direct0", "-j", "DROP"}).exit_code, 0);
      ASSERT_EQ(ns->exec({"iptables", "-A", "OUTPUT", "-o", "direct0", "-j", "DROP"}).exit_code, 0);
    }
  }

  void start(std::vector<std::string> extra_a, std::vector<std::string> extra_b) {
    std::vector<std::string> common{"--relay-url", kRelayUrl};
    extra_a.insert(extra_a.begin(), common.begin(), common.end());
    extra_b.insert(extra_b.begin(), common.begin(), common.end());
    node_a_ = std::make_unique<Node>(a_, tmp_.sub("a"), extra_a, tmp_.sub("a.log"));
    node_b_ = std::make_unique<Node>(b_, tmp_.sub("b"), extra_b, tmp_.sub("b.log"));
    ASSERT_TRUE(node_a_->started()) << node_a_->process().log();
    ASSERT_TRUE(node_b_->started()) << node_b_->process().log();
  }

  void expect_ping_through_relay() {
    const std::string connected_b = "участник " + id_b_.addr + " на связи";
    const std::string connected_a = "участник " + id_a_.addr + " на связи";
    ASSERT_TRUE(node_a_->process().wait_log(connected_b, 30s)) << node_a_->process().log();
    ASSERT_TRUE(node_b_->process().wait_log(connected_a, 30s)) << node_b_->process().log();
    ASSERT_TRUE(node_a_->adapter_up()) << node_a_->process().log();
    ASSERT_TRUE(node_b_->adapter_up()) << node_b_->process().log();
    for (auto [ns, to] : {std::pair{&a_, id_b_.addr}, std::pair{&b_, id_a_.addr}}) {
      EXPECT_EQ(unanswered_pings(*ns, to), "") << node_a_->process().log() << node_b_->process().log();
    }
    auto st_a = node_a_->ctl({"status"});
    auto st_b = node_b_->ctl({"status"});
    ASSERT_EQ(st_a.exit_code, 0) << st_a.output;
    ASSERT_EQ(st_b.exit_code, 0) << st_b.output;
    EXPECT_EQ(peer_path(st_a.output, id_b_.addr), "relay") << st_a.output;
    EXPECT_EQ(peer_path(st_b.output, id_a_.addr), "relay") << st_b.output;
  }
};

// Started with each other's key: connected through the relay, ping both
// ways, both status documents say "relay", and each node's status logger
// writes the participant's line at its first cycle.
TEST_F(RelayPair, PeersGivenAtStartConnectThroughRelay) {
  start({"--peer", id_b_.key}, {"--peer", id_a_.key});
  expect_ping_through_relay();
  EXPECT_TRUE(node_a_->process().wait_log("INFO " + id_b_.addr + ": relay", 20s)) << node_a_->process().log();
  EXPECT_TRUE(node_b_->process().wait_log("INFO " + id_a_.addr + ": relay", 20s)) << node_b_->process().log();
}

// Added through the control API on both sides while running: they connect
// without a restart, and the participants lists on disk hold each other.
TEST_F(RelayPair, PeersAddedByCtlConnectWithoutRestart) {
  start({}, {});
  auto add_a = node_a_->ctl({"add", id_b_.key, "--name", "bee"});
  auto add_b = node_b_->ctl({"add", id_a_.key, "--name", "ant"});
  EXPECT_EQ(add_a.output, "добавлен: " + id_b_.addr + "\n");
  EXPECT_EQ(add_b.output, "добавлен: " + id_a_.addr + "\n");
  expect_ping_through_relay();
  std::ifstream in(tmp_.sub("a") + "/peers.txt");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find(id_b_.key), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("bee"), std::string::npos) << text.str();
}

// A second link between a and b whose MTU is too small for full-size
// packets: the probes would pass it, the tunnel's large packets would not, so
// it is never taken as a direct path and the pair stays on the relay.
TEST_F(RelayPair, ALinkTooNarrowForFullPacketsIsNoDirectPath) {
  link(a_, "narrow0", "10.9.3.1/24", b_, "narrow0", "10.9.3.2/24");
  for (const Netns* ns : {&a_, &b_}) {
    ASSERT_EQ(ns->exec({"ip", "link", "set", "narrow0", "mtu", "1150"}).exit_code, 0);
  }
  start({"--peer", id_b_.key}, {"--peer", id_a_.key});
  expect_ping_through_relay();
  // Several probe rounds, in which a narrow path would have been validated.
  std::this_thread::sleep_for(4s);
  expect_ping_through_relay();
}

}  // namespace
}  // namespace velmora::e2e
