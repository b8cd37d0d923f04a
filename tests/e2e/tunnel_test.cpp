// Two real nodes with their adapters up that reach each other only through
// a relay: every address in the virtual network is routed into the adapter,
// so none of them may become a "direct" path. Such a path answers its probes
// (they travel through the mesh connection itself) but loses every packet of
// the connection, so the pings right after connecting are what shows it.
#include <gtest/gtest.h>

#include <memory>

#include "tests/support/programs.h"

namespace velmora::direct_test {
namespace {

using namespace std::chrono_literals;
using e2e::Netns;

void must(const Netns& ns, std::vector<std::string> argv) {
  auto r = ns.exec(argv);
  if (r.exit_code != 0) throw std::runtime_error("failed in " + ns.name() + ": " + r.output);
}

// a (10.9.1.2) and b (10.9.2.2) each have a link to r, which forwards
// nothing; the relay listens on r's 10.9.1.1.
TEST(VirtualNetwork, NeverCarriesTheDirectPathOfItsOwnConnections) {
  e2e::TempDir tmp;
  Netns a("ta"), b("tb"), r("tr");
  e2e::link(a, "up0", "10.9.1.2/24", r, "ra0", "10.9.1.1/24");
  e2e::link(b, "up0", "10.9.2.2/24", r, "rb0", "10.9.2.1/24");
  must(b, {"ip", "route", "add", "10.9.1.0/24", "via", "10.9.2.1"});
  auto argv = r.prefix();
  argv.insert(argv.end(), {e2e::relay_path(), "--listen", "10.9.1.1:3340"});
  e2e::Process relay(argv, tmp.sub("relay.log"));
  ASSERT_TRUE(relay.wait_log("listening on", 10s)) << relay.log();

  const auto id_a = e2e::node_id(tmp.sub("a"));
  const auto id_b = e2e::node_id(tmp.sub("b"));
  const std::vector<std::string> common{"--relay-url", "http://10.9.1.1:3340", "--peer"};
  auto args_a = common, args_b = common;
  args_a.push_back(id_b.key);
  args_b.push_back(id_a.key);
  e2e::Node na(a, tmp.sub("a"), args_a, tmp.sub("a.log"));
  e2e::Node nb(b, tmp.sub("b"), args_b, tmp.sub("b.log"));
  ASSERT_TRUE(na.started()) << na.process().log();
  ASSERT_TRUE(nb.started()) << nb.process().log();
  ASSERT_TRUE(na.process().wait_log("участник " + id_b.addr + " на связи", 30s)) << na.process().log();
  ASSERT_TRUE(nb.process().wait_log("участник " + id_a.addr + " на связи", 30s)) << nb.process().log();

  // Both directions at once for a few seconds from the start: probes go out
  // every second and a wrongly chosen path would hold for three.
  auto ping = a.exec({"ping", "-c", "20", "-i", "0.2", "-W", "2", id_b.addr});
  EXPECT_EQ(ping.exit_code, 0) << ping.output << na.process().log() << nb.process().log();
  EXPECT_NE(ping.output.find(" 0% packet loss"), std::string::npos) << ping.output;
  EXPECT_EQ(e2e::peer_path(na.ctl({"status"}).output, id_b.addr), "relay") << na.process().log();
  EXPECT_EQ(e2e::peer_path(nb.ctl({"status"}).output, id_a.addr), "relay") << nb.process().log();
}

}  // namespace
}  // namespace velmora::direct_test
