// Two real nodes on a lossy link: bulk TCP through the tunnel keeps moving
// every second at 0.1, 1 and 5 % random loss (direct and through the relay)
// and the tunnel answers at once when the loss ends; a node killed and
// started again is reachable within seconds whichever side dials; two idle
// nodes probe their path at a low rate.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "relay_pair.h"

namespace velmora::e2e {
namespace {

// The relay pair with the direct link between a and b (link0) open.
class LossPair : public RelayPairBase {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(set_up_pair("link0", {"--rate-limit", "1000000"}));
    // No relay ceiling of the nodes' own in the way of the bulk transfer.
    for (const char* n : {"a", "b"}) {
      std::FILE* f = std::fopen(tmp_.sub(std::string(n) + "/settings.json").c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fputs("{\"relay_kbps\": 100000000}\n", f);
      std::fclose(f);
    }
  }

  std::unique_ptr<Node> start_node(const char* which) {
    const bool is_a = which[0] == 'a';
    auto node = std::make_unique<Node>(is_a ? a_ : b_, tmp_.sub(which),
                                       std::vector<std::string>{"--relay-url", kRelayUrl, "--peer",
                                                                is_a ? id_b_.key : id_a_.key},
                                       tmp_.sub(std::string(which) + ".log"));
    return node;
  }

  void start() {
    node_a_ = start_node("a");
    node_b_ = start_node("b");
    ASSERT_TRUE(node_a_->started()) << node_a_->process().log();
    ASSERT_TRUE(node_b_->started()) << node_b_->process().log();
    ASSERT_TRUE(node_a_->adapter_up()) << node_a_->process().log();
    ASSERT_TRUE(node_b_->adapter_up()) << node_b_->process().log();
  }

  void wait_path(const std::string& path) {
    auto both = [&] {
      (void)a_.exec({"ping", "-n", "-q", "-c", "1", "-W", "1", id_b_.addr});
      return peer_path(node_a_->ctl({"status"}).output, id_b_.addr) == path &&
             peer_path(node_b_->ctl({"status"}).output, id_a_.addr) == path;
    };
    ASSERT_TRUE(wait_until(both, 40s)) << logs();
  }

  // Drops `per_mille` of the packets that arrive at b on `dev`.
  void set_loss(const std::string& dev, int per_mille) {
    clear_loss();
    ASSERT_EQ(b_.exec({"nft", "add", "table", "inet", "vloss"}).exit_code, 0);
    ASSERT_EQ(b_.exec({"nft", "add", "chain", "inet", "vloss", "in", "{ type filter hook input priority 0; }"})
                  .exit_code,
              0);
    auto r = b_.exec({"nft", "add", "rule", "inet", "vloss", "in", "iifname", dev, "numgen", "random", "mod", "1000",
                      "<", std::to_string(per_mille), "drop"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
  }
  void clear_loss() { (void)b_.exec({"nft", "delete", "table", "inet", "vloss"}); }

  // iperf3 from a to b through the tunnel for `seconds`: the bytes sent in
  // every one-second interval (empty when the run did not happen).
  std::vector<double> bulk(int seconds) {
    auto srv_argv = b_.prefix();
    srv_argv.insert(srv_argv.end(), {"iperf3", "-s", "-1", "-B", id_b_.addr});
    Process server(srv_argv, tmp_.sub("iperf-server.log"));
    std::this_thread::sleep_for(500ms);
    auto r = a_.exec({"timeout", std::to_string(seconds + 30), "iperf3", "-c", id_b_.addr, "--connect-timeout", "5000",
                      "-t", std::to_string(seconds), "-i", "1", "-f", "k"});
    last_iperf_ = r.output;
    std::vector<double> per_second;
    // "[  5]   3.00-4.00   sec  1.25 MBytes  10486 Kbits/sec  12  45.2 KBytes"
    static const std::regex line(R"(\]\s+[0-9.]+-[0-9.]+\s+sec\s+([0-9.]+)\s+([KMG]?)Bytes\s+\S+\s+Kbits/sec\s+\d+)");
    std::istringstream in(r.output);
    for (std::string l; std::getline(in, l);) {
      std::smatch m;
      if (!std::regex_search(l, m, line)) continue;
      if (l.find("sender") != std::string::npos || l.find("receiver") != std::string::npos) continue;
      double v = std::stod(m[1]);
      const std::string u = m[2];
      v *= u == "K" ? 1e3 : u == "M" ? 1e6 : u == "G" ? 1e9 : 1;
      per_second.push_back(v);
    }
    return per_second;
  }

  // Every second of a bulk run moved data, and the tunnel answers a ping
  // within a second once the loss is gone.
  void expect_progress_under_loss(const std::string& dev, int per_mille) {
    SCOPED_TRACE("loss " + std::to_string(per_mille / 10.0) + " % on " + dev);
    set_loss(dev, per_mille);
    auto secs = bulk(10);
    clear_loss();
    EXPECT_GE(secs.size(), 9u) << last_iperf_ << logs();
    for (std::size_t i = 0; i < secs.size(); ++i) {
      EXPECT_GT(secs[i], 0.0) << "second " << i + 1 << " moved nothing\n" << last_iperf_ << logs();
    }
    auto ping = a_.exec({"ping", "-n", "-c", "5", "-i", "0.2", "-w", "1", id_b_.addr});
    EXPECT_EQ(ping.exit_code, 0) << "no answer within 1 s after the loss ended\n" << ping.output << logs();
  }

  std::string logs() const {
    std::string s;
    if (node_a_) s += "--- a ---\n" + node_a_->process().log() + node_a_->ctl({"status"}).output;
    if (node_b_) s += "--- b ---\n" + node_b_->process().log() + node_b_->ctl({"status"}).output;
    return s;
  }

  std::string last_iperf_;
};

TEST_F(LossPair, BulkTcpKeepsMovingUnderLossOnTheDirectPath) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(wait_path("direct"));
  for (int per_mille : {1, 10, 50}) {
    ASSERT_NO_FATAL_FAILURE(expect_progress_under_loss("link0", per_mille));
    EXPECT_EQ(peer_path(node_a_->ctl({"status"}).output, id_b_.addr), "direct") << logs();
  }
}

TEST_F(LossPair, BulkTcpKeepsMovingUnderLossThroughTheRelay) {
  for (const Netns* ns : {&a_, &b_}) {
    ASSERT_EQ(ns->exec({"iptables", "-A", "INPUT", "-i", "link0", "-j", "DROP"}).exit_code, 0);
    ASSERT_EQ(ns->exec({"iptables", "-A", "OUTPUT", "-o", "link0", "-j", "DROP"}).exit_code, 0);
  }
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(wait_path("relay"));
  ASSERT_NO_FATAL_FAILURE(expect_progress_under_loss("up0", 10));
}

// Killed with SIGKILL (no goodbye to the peer) and started again: the peer
// still holds the old connection, and the restarted node must be reachable
// within seconds, not after the idle time-out. Both nodes take a turn, so
// the dialling side and the accepting side both restart once.
TEST_F(LossPair, KilledNodeIsReachableSoonAfterRestart) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(wait_path("direct"));
  for (const char* which : {"a", "b"}) {
    const bool dials = which[0] == 'a' ? id_a_.key < id_b_.key : id_b_.key < id_a_.key;
    SCOPED_TRACE(std::string("node ") + which + (dials ? " (dials)" : " (accepts)"));
    auto& node = which[0] == 'a' ? node_a_ : node_b_;
    node->process().signal(SIGKILL);
    ASSERT_TRUE(node->process().wait_exit(10s)) << logs();
    std::this_thread::sleep_for(2s);
    node = start_node(which);
    ASSERT_TRUE(node->started()) << logs();
    ASSERT_TRUE(node->adapter_up()) << logs();
    // From the restarted node: it holds no connection, so only the peer
    // noticing the restart gets these through.
    const Netns& from = which[0] == 'a' ? a_ : b_;
    const std::string to = which[0] == 'a' ? id_b_.addr : id_a_.addr;
    const auto t0 = std::chrono::steady_clock::now();
    bool back = wait_until([&] { return from.exec({"ping", "-n", "-q", "-c", "1", "-W", "1", to}).exit_code == 0; },
                           20s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    ASSERT_TRUE(back) << logs();
    // Within 3 s on a quiet machine; the margin is for a loaded one.
    EXPECT_LT(took, 6s) << "back after " << took.count() << " ms\n" << logs();
  }
}

// Idle on a validated direct path, each node sends only a few packets a
// second on the link (path probes, their replies, keep-alives).
TEST_F(LossPair, IdleNodesProbeAtALowRate) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(wait_path("direct"));
  std::this_thread::sleep_for(5s);  // the path goes idle
  ASSERT_EQ(b_.exec({"nft", "add", "table", "inet", "vcount"}).exit_code, 0);
  ASSERT_EQ(b_.exec({"nft", "add", "chain", "inet", "vcount", "in", "{ type filter hook input priority 0; }"}).exit_code,
            0);
  ASSERT_EQ(b_.exec({"nft", "add", "rule", "inet", "vcount", "in", "iifname", "link0", "udp", "dport", "!=", "5353",
                     "counter"})
                .exit_code,
            0);
  std::this_thread::sleep_for(10s);
  auto listing = b_.exec({"nft", "list", "chain", "inet", "vcount", "in"});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(listing.output, m, std::regex(R"(counter packets (\d+))"))) << listing.output;
  const long packets = std::stol(m[1]);
  // About one probe and one reply a second at most; a keep-alive or two.
  EXPECT_LE(packets, 25) << listing.output << logs();
}

}  // namespace
}  // namespace velmora::e2e
