// Two nodes with relays off on one veth link: they find each other by LAN
// discovery and connect directly.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/programs.h"

namespace velmora::e2e {
namespace {

TEST(DirectPair, FindEachOtherOnLinkAndPingDirect) {
  TempDir tmp;
  Netns a("a"), b("b");
  link(a, "lan0", "10.9.0.1/24", b, "lan0", "10.9.0.2/24");
  auto id_a = node_id(tmp.sub("a"));
  auto id_b = node_id(tmp.sub("b"));
  // The nodes inherit the environment: LAN discovery on, inside the two
  // namespaces only.
  ::unsetenv("DRAVIK_NO_LAN");
  Node na(a, tmp.sub("a"), {"--no-relay", "--peer", id_b.key}, tmp.sub("a.log"));
  Node nb(b, tmp.sub("b"), {"--no-relay", "--peer", id_a.key}, tmp.sub("b.log"));
  ::setenv("DRAVIK_NO_LAN", "1", 1);
  ASSERT_TRUE(na.started()) << na.process().log();
  ASSERT_TRUE(nb.started()) << nb.process().log();
  ASSERT_TRUE(na.process().wait_log("участник " + id_b.addr + " на связи", 30s)) << na.process().log();
  ASSERT_TRUE(nb.process().wait_log("участник " + id_a.addr + " на связи", 30s)) << nb.process().log();
  ASSERT_TRUE(na.adapter_up()) << na.process().log();
  ASSERT_TRUE(nb.adapter_up()) << nb.process().log();
  // Let both sides settle on their direct path before counting packets: on a
  // loaded machine the first probes can still be under way when the
  // connection is announced.
  auto both_direct = [&] {
    return peer_path(na.ctl({"status"}).output, id_b.addr) == "direct" &&
           peer_path(nb.ctl({"status"}).output, id_a.addr) == "direct";
  };
  ASSERT_TRUE(wait_until(both_direct, 30s)) << na.process().log() << nb.process().log();
  for (auto [ns, to] : {std::pair{&a, id_b.addr}, std::pair{&b, id_a.addr}}) {
    EXPECT_EQ(unanswered_pings(*ns, to), "") << "--- a ---\n" << na.process().log() << na.ctl({"status"}).output
                                             << "--- b ---\n" << nb.process().log() << nb.ctl({"status"}).output;
  }
  auto st_a = na.ctl({"status"});
  auto st_b = nb.ctl({"status"});
  EXPECT_EQ(peer_path(st_a.output, id_b.addr), "direct") << st_a.output;
  EXPECT_EQ(peer_path(st_b.output, id_a.addr), "direct") << st_b.output;
}

}  // namespace
}  // namespace velmora::e2e
