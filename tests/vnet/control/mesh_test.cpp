// The command handler bound to the real mesh, behind the real control
// server: two meshes on loopback, one of them answering the control API.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "ctl_fixture.h"
#include "net/address.h"
#include "net/node_endpoint.h"
#include "net/node_key.h"
#include "p2p/endpoint.h"
#include "vnet/control/control_mesh.h"
#include "vnet/mesh/mesh.h"
#include "vnet/mesh/mesh_route.h"
#include "vnet/mesh/pair.h"
#include "tests/p2p/relay/relay_harness.h"
#include "tests/support/loopback_endpoint.h"
#include "tests/support/mesh_stop.h"

using namespace velmora;
using namespace velmora::ctltest;
using namespace std::chrono_literals;

namespace {

NodeKey seeded_key(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(n);
  return velmora::net::node_key_from_secret(seed);
}

struct MeshNode {
  std::shared_ptr<p2p::Endpoint> ep;
  velmora::mesh::MeshPtr m;
  MeshNode(rt::Runtime& rt, const NodeKey& key, std::optional<std::string> relay = std::nullopt) {
    ep = test::loopback_endpoint(key, relay);
    if (relay && !wait_until([&] { return ep->relay_online(); }, 20s)) throw std::runtime_error("relay offline");
    auto made = velmora::mesh::create_mesh(rt.executor(), ep, velmora::net::make_endpoint_options(relay),
                                           [](mesh::Mesh&, std::span<const std::uint8_t>) {}, {});
    if (!made) throw std::runtime_error(made.message());
    m = *made;
  }
  // Stops the mesh as the node does and waits until it is released.
  ~MeshNode() { test::stop_mesh(m, 10s); }
};

// A mesh answering the control API with the node's handler. By default, as
// in the node, it pairs and the participants are saved by the handler and by
// the mesh's change callback through one participants file; `Bare` leaves
// out pairing and the change callback.
struct ApiNode {
  enum Kind { AsNode, Bare };
  TempDir dir;
  std::shared_ptr<velmora::control::ParticipantsFile> peers;
  std::string addr;
  std::string token = std::string(64, 'd');
  rt::JoinHandle<Status> listener;

  ApiNode(rt::Runtime& rt, const velmora::mesh::MeshPtr& mesh, Kind kind = AsNode)
      : peers(std::make_shared<velmora::control::ParticipantsFile>(velmora::core::peers_file_path(dir.path()))) {
    if (kind == AsNode) {
      set_on_change(*mesh, [file = peers](mesh::Mesh& m) { (void)file->save([&m] { return list_peers(m); }); });
    }
    velmora::control::CommandContext ctx;
    ctx.runtime = rt.executor();
    ctx.adapter_name = "Velmora";
    ctx.relay_text = "выключен";
    ctx.data_dir = dir.path();
    ctx.started = std::chrono::steady_clock::now();
    ctx.adapter_state = std::make_shared<velmora::adapter::AdapterState>();
    ctx.mesh = kind == AsNode ? mesh_node_ops(mesh, velmora::control::mesh_pairing_ops())
                              : velmora::control::mesh_node_ops(mesh);
    ctx.update_shelf = velmora::update::new_update_shelf(std::string("http://127.0.0.1:9"), dir.path());
    ctx.peers_file = peers;
    auto bound =
        velmora::control::bind_control_listener(rt.executor(), rt::TcpEndpoint(asio::ip::make_address("127.0.0.1"), 0));
    if (!bound) throw std::runtime_error(bound.message());
    if (auto st = velmora::control::start_listening(*bound); !st) throw std::runtime_error(st.message());
    std::error_code ec;
    addr = velmora::control::endpoint_text(bound->local_endpoint(ec));
    listener = rt.spawn(
        velmora::control::run_control_listener(std::move(bound).value(), token, make_command_handler(std::move(ctx))));
  }
  core::api::Response call(const core::api::Cmd& cmd) {
    auto r = control::send_control_command(addr, token, cmd);
    if (!r) throw std::runtime_error(r.message());
    return *r;
  }
  // The listener holds the handler, and with it the mesh: end it first.
  void stop(rt::Runtime& rt) {
    listener.abort();
    rt.block_on(listener.join());
  }
};

TEST(CommandsOnTheMesh, InviteAndJoinOverTheApi) {
  test::RelayProcess relay;
  rt::Runtime rt(4);
  MeshNode a(rt, seeded_key(4), relay.url()), b(rt, seeded_key(5), relay.url());
  ApiNode api_a(rt, a.m), api_b(rt, b.m);

  auto invite = api_a.call(core::api::cmd::Invite{});
  ASSERT_TRUE(invite.ok) << invite.error;
  EXPECT_TRUE(invite.link.starts_with("zudiduvizi://pair?k=" + velmora::net::key_to_hex(a.m->own_key))) << invite.link;
  auto other = api_a.call(core::api::cmd::Invite{});
  EXPECT_NE(other.link, invite.link);

  auto own = api_a.call(core::api::cmd::Join{invite.link});
  EXPECT_FALSE(own.ok);
  EXPECT_EQ(own.error, "это приглашение этого же устройства — откройте его на другом");
  auto garbage = api_b.call(core::api::cmd::Join{"просто текст"});
  EXPECT_FALSE(garbage.ok);
  EXPECT_EQ(garbage.error, velmora::mesh::kNotAnInviteText);

  auto joined = api_b.call(core::api::cmd::Join{invite.link});
  ASSERT_TRUE(joined.ok) << joined.error;
  EXPECT_EQ(joined.addr, velmora::net::addr_to_string(a.m->own_addr));
  // Both sides know each other and saved it (through the change callback).
  EXPECT_TRUE(is_member(*a.m, b.m->own_key));
  EXPECT_TRUE(wait_until(
      [&] { return velmora::core::load_peers(velmora::core::peers_file_path(api_a.dir.path())).size() == 1; }));
  EXPECT_EQ(velmora::core::load_peers(velmora::core::peers_file_path(api_b.dir.path())).size(), 1u);

  // The invite was used once.
  auto again = api_b.call(core::api::cmd::Join{invite.link});
  EXPECT_FALSE(again.ok);
  EXPECT_FALSE(again.error.empty());

  api_a.stop(rt);
  api_b.stop(rt);
}

TEST(CommandsOnTheMesh, ParticipantsAddedOverTheApiAreDialledAndReported) {
  rt::Runtime rt(4);
  // The node answering the API has the lower key, so it dials.
  NodeKey ka = seeded_key(1), kb = seeded_key(2);
  if (kb.public_key < ka.public_key) std::swap(ka, kb);
  const PublicKey offline = seeded_key(3).public_key;
  MeshNode a(rt, ka), b(rt, kb);
  set_direct_hint(*a.m, kb.public_key, {b.ep->local_addrs().front()});
  ASSERT_TRUE(add_peer(*b.m, ka.public_key, "a").ok());

  ApiNode node(rt, a.m, ApiNode::Bare);
  auto call = [&](const core::api::Cmd& cmd) { return node.call(cmd); };
  const TempDir& dir = node.dir;

  auto own = call(core::api::cmd::AddPeer{net::key_to_hex(ka.public_key), "я"});
  EXPECT_FALSE(own.ok);
  EXPECT_EQ(own.error, "это ключ этого же компьютера — нужен ключ другого");

  auto added = call(core::api::cmd::AddPeer{net::key_to_hex(kb.public_key), " Второй#"});
  ASSERT_TRUE(added.ok) << added.error;
  EXPECT_EQ(added.addr, velmora::net::addr_to_string(velmora::net::address_for_key(kb.public_key)));
  ASSERT_TRUE(call(core::api::cmd::AddPeer{net::key_to_hex(offline), "Выключенный"}).ok);
  const std::vector<velmora::core::SavedPeer> want = {{kb.public_key, "Второй"}, {offline, "Выключенный"}};
  EXPECT_EQ(velmora::core::load_peers(velmora::core::peers_file_path(dir.path())), want);

  // The dial task brings the link up; brief shows it, and nothing for the
  // participant without a connection.
  core::api::Brief brief;
  ASSERT_TRUE(wait_until(
      [&] {
        brief = *call(core::api::cmd::Brief{}).brief;
        return brief.peers.size() == 2 && brief.peers[0].path == "direct";
      },
      20s));
  EXPECT_EQ(brief.addr, velmora::net::addr_to_string(a.m->own_addr));
  EXPECT_EQ(brief.peers[1].name, "Выключенный");
  EXPECT_EQ(brief.peers[1].path, "");

  auto status = call(core::api::cmd::Status{});
  ASSERT_TRUE(status.status.has_value());
  EXPECT_EQ(status.status->id, velmora::net::key_to_hex(ka.public_key));
  ASSERT_EQ(status.status->peers.size(), 2u);
  EXPECT_EQ(status.status->peers[0].path, "direct");
  EXPECT_EQ(status.status->peers[1].path, "offline");
  EXPECT_EQ(status.status->relay_kbps, relay_limit(*a.m));

  EXPECT_TRUE(call(core::api::cmd::RemovePeer{net::key_to_hex(offline)}).ok);
  EXPECT_EQ(call(core::api::cmd::RemovePeer{net::key_to_hex(offline)}).error, "такого участника нет");
  EXPECT_EQ(velmora::core::load_peers(velmora::core::peers_file_path(dir.path())),
            (std::vector<velmora::core::SavedPeer>{{kb.public_key, "Второй"}}));

  node.stop(rt);
}

}  // namespace
