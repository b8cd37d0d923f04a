// The status logger writes a line when the participants or their paths
// change, or when the last line is older than its quiet limit; traffic
// alone writes nothing.
#include <gtest/gtest.h>

#include "tests/vnet/mesh/mesh_fixture.h"
#include "vnet/service/node.h"

namespace velmora {
namespace {

using namespace mesh_test;

struct LoggerRig {
  rt::Runtime rt{2};
  std::shared_ptr<LogCapture> log = LogCapture::install();
  NodeKey own = fresh_key();
  mesh::MeshPtr mesh;
  std::optional<rt::JoinHandle<void>> logger;

  LoggerRig(rt::Duration period, rt::Duration quiet) {
    auto ep = loopback_endpoint(own);
    auto m = mesh::create_mesh(rt.executor(), ep, net::make_endpoint_options(std::nullopt), nullptr, {});
    if (!m) throw std::runtime_error(m.message());
    mesh = *m;
    logger = rt.spawn(service::run_status_logger(mesh, period, quiet));
  }
  ~LoggerRig() {
    logger->abort();
    // The aborted tasks let go of the mesh while the runtime still runs.
    test::stop_mesh(mesh, 5s);
  }
  std::size_t status_lines() { return log->matching("ошибок ").size(); }
};

TEST(StatusLogger, LogsOnParticipantAndPathChangesOnly) {
  LoggerRig rig(20ms, std::chrono::hours(1));
  // No participants: the fingerprint stays empty, nothing is written.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rig.status_lines(), 0u);

  // A participant is added: one line at the next cycle.
  PublicKey peer = fresh_key().public_key;
  while (peer < rig.own.public_key) peer = fresh_key().public_key;  // we never dial it
  const VirtualAddr addr = net::address_for_key(peer);
  ASSERT_TRUE(add_peer(*rig.mesh, peer, "p").ok());
  ASSERT_TRUE(rig.log->wait_for(net::addr_to_string(addr) + ": нет связи", 1, 5s));

  // Counters alone: no further line.
  auto state = peer_state_for(*rig.mesh, addr);
  const std::size_t before = rig.status_lines();
  for (int i = 0; i < 5; ++i) {
    state->tx_pkts += 3;
    state->rx_bytes += 300;
    std::this_thread::sleep_for(40ms);
  }
  EXPECT_EQ(rig.status_lines(), before);

  // The path changes: a line naming it.
  attach_link(*rig.mesh, addr, std::make_shared<FakeLink>(net::PathKind::Relay));
  EXPECT_TRUE(rig.log->wait_for(net::addr_to_string(addr) + ": relay", 1, 5s));
}

TEST(StatusLogger, QuietNodeLogsAfterQuietLimit) {
  LoggerRig rig(20ms, 300ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rig.status_lines(), 0u);  // the limit has not passed yet
  EXPECT_TRUE(rig.log->wait_for("участников нет | ошибок 0 подмен 0", 2, 5s));
}

}  // namespace
}  // namespace velmora
