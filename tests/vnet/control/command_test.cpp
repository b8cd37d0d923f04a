// The node's command handler behind the real control server: every
// command's replies and texts, the participants file and the log lines.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "ctl_fixture.h"
#include "net/address.h"
#include "net/node_key.h"
#include "tests/support/base32.h"

using namespace velmora;
using namespace velmora::ctltest;
using namespace std::chrono_literals;

namespace {

std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string hex(std::uint8_t n) { return velmora::net::key_to_hex(test_key(n)); }
std::string addr(std::uint8_t n) { return velmora::net::addr_to_string(velmora::net::address_for_key(test_key(n))); }
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

core::api::Response call_ok(Node& node, const core::api::Cmd& cmd) {
  auto r = node.call(cmd);
  EXPECT_TRUE(r.ok()) << r.message();
  return r.ok() ? *r : core::api::Response{};
}

TEST(Commands, AddPeerRepliesAndRewritesTheFile) {
  LogCapture log;
  Node node;
  const auto peers = velmora::core::peers_file_path(node.dir.path());
  std::string upper = hex(2);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string key;
    std::string name;
    bool ok;
    std::string text;  // addr or error
  };
  const Case cases[] = {
      {"  " + hex(2), " Ноут#бук\x1b[31m  ", true, addr(2)},
      {upper, "x", false, "это не ключ: нужно 64 символа 0-9 и a-f"},
      {hex(2).substr(1), "x", false, "это не ключ: нужно 64 символа 0-9 и a-f"},
      {"", "x", false, "это не ключ: нужно 64 символа 0-9 и a-f"},
      // base32 forms of a valid key, in capitals and in small letters
      {test::base32(test_key(2)), "x", false, "это не ключ: нужно 64 символа 0-9 и a-f"},
      {" " + lower(test::base32(test_key(2))), "x", false, "это не ключ: нужно 64 символа 0-9 и a-f"},
      {hex(1), "я", false, "это ключ этого же компьютера — нужен ключ другого"},
      {hex(3) + "\n", "", true, addr(3)},
      // an existing participant is renamed
      {hex(3), "Телефон", true, addr(3)},
  };
  for (const auto& c : cases) {
    auto r = call_ok(node, core::api::cmd::AddPeer{c.key, c.name});
    EXPECT_EQ(r.ok, c.ok) << c.key;
    EXPECT_EQ(c.ok ? r.addr : r.error, c.text) << c.key;
    if (c.ok) {
      EXPECT_EQ(core::api::write_response_json(r), R"({"ok":true,"addr":")" + c.text + R"("})");
    }
  }
  const std::vector<velmora::core::SavedPeer> want = {{test_key(2), "Ноутбук[31m"}, {test_key(3), "Телефон"}};
  EXPECT_EQ(node.mesh->list_peers(), want);
  EXPECT_EQ(file_text(peers), peers_file_text(want));

  // Logged with the name as sent, its escape character made visible.
  bool logged = false;
  for (const auto& l : log.lines()) {
    EXPECT_EQ(l.find('\x1b'), std::string::npos) << l;
    if (l.find("добавлен участник " + addr(2) + " « Ноут#бук\\x1b[31m  »") != std::string::npos) logged = true;
  }
  EXPECT_TRUE(logged);
  EXPECT_TRUE(log.contains("добавлен участник " + addr(3) + " «Телефон»"));
  EXPECT_FALSE(log.contains("«я»"));
}

TEST(Commands, RemovePeerRepliesAndRewritesTheFile) {
  LogCapture log;
  Node node;
  ASSERT_TRUE(call_ok(node, core::api::cmd::AddPeer{hex(2), "a"}).ok);
  ASSERT_TRUE(call_ok(node, core::api::cmd::AddPeer{hex(3), "b"}).ok);
  struct Case {
    std::string key;
    std::string error;  // empty: removed
  };
  const Case cases[] = {
      {hex(2).substr(0, 63), "это не ключ"},
      {hex(2) + "0", "это не ключ"},
      {test::base32(test_key(2)), "это не ключ"},
      {hex(4), "такого участника нет"},
      {" " + hex(2) + " ", ""},
      {hex(2), "такого участника нет"},
  };
  for (const auto& c : cases) {
    auto r = call_ok(node, core::api::cmd::RemovePeer{c.key});
    EXPECT_EQ(r.ok, c.error.empty()) << c.key;
    EXPECT_EQ(r.error, c.error) << c.key;
    if (c.error.empty()) {
      EXPECT_EQ(core::api::write_response_json(r), R"({"ok":true})");
    }
  }
  const std::vector<velmora::core::SavedPeer> want = {{test_key(3), "b"}};
  EXPECT_EQ(file_text(velmora::core::peers_file_path(node.dir.path())), peers_file_text(want));
  EXPECT_TRUE(log.contains("убран участник " + hex(2)));
  EXPECT_FALSE(log.contains("убран участник " + hex(4)));
}

TEST(Commands, FailedSaveIsReportedAndTheMeshKeepsTheChange) {
  Node node;
  velmora::control::CommandContext ctx = node.ctx;
  ctx.peers_file =
      std::make_shared<velmora::control::ParticipantsFile>(node.dir.path() / "нет такой папки" / "peers.txt");

  auto added = handle_control_command(ctx, core::api::cmd::AddPeer{hex(2), "a"});
  EXPECT_FALSE(added.ok);
  EXPECT_TRUE(added.error.starts_with("добавлен, но не сохранён: ")) << added.error;
  EXPECT_NE(added.error.find(" (os error 2)"), std::string::npos) << added.error;
  auto status = call_ok(node, core::api::cmd::Status{});
  ASSERT_TRUE(status.status.has_value());
  ASSERT_EQ(status.status->peers.size(), 1u);
  EXPECT_EQ(status.status->peers[0].id, hex(2));

  auto removed = handle_control_command(ctx, core::api::cmd::RemovePeer{hex(2)});
  EXPECT_FALSE(removed.ok);
  EXPECT_TRUE(removed.error.starts_with("убран, но не сохранён: ")) << removed.error;
  EXPECT_TRUE(node.mesh->list_peers().empty());
}

TEST(Commands, StatusReportsTheWholeNode) {
  Node node;
  {
    auto r = call_ok(node, core::api::cmd::Status{});
    ASSERT_TRUE(r.status.has_value());
    EXPECT_TRUE(r.status->peers.empty());
    EXPECT_EQ(r.status->uptime_s, 0u);
    EXPECT_EQ(core::api::write_response_json(r).find(R"("peers":[])"),
              core::api::write_response_json(r).find("\"peers\""));
  }
  node.ctx.started = std::chrono::steady_clock::now() - 3500ms;
  {
    std::lock_guard lk(node.adapter->mutex);
    node.adapter->up = true;
    node.adapter->error = "адаптер: сбой";
  }
  (void)node.mesh->add_peer(test_key(2), "б");
  (void)node.mesh->add_peer(test_key(3), "а");
  node.mesh->set_path(test_key(3), "relay");
  node.ctx.auto_update = true;
  auto slot = std::make_shared<velmora::adapter::AdapterSessionSlot>();
  slot->ring_dropped = 19;
  node.ctx.adapter_slot = slot;
  core::api::Status want;
  want.version = "0.3.5";
  want.id = hex(1);
  want.addr = addr(1);
  want.adapter = "Velmora";
  want.adapter_up = true;
  want.adapter_error = "адаптер: сбой";
  want.relay = "выключен";
  want.uptime_s = 3;
  want.peers = node.mesh->peer_statuses();
  want.send_err = 7;
  want.spoofed = 3;
  want.relay_kbps = 256;
  want.refused_handshakes = 11;
  want.retried_handshakes = 13;
  want.adapter_ring_dropped = 19;
  want.udp_send_dropped = 17;
  want.update = update_view(*node.shelf);
  want.update.auto_ = true;
  auto got = handle_control_command(node.ctx, core::api::cmd::Status{});
  ASSERT_TRUE(got.ok);
  ASSERT_TRUE(got.status.has_value());
  EXPECT_EQ(*got.status, want);
  EXPECT_EQ(got.status->peers[0].name, "а");
  EXPECT_EQ(got.status->peers[1].path, "offline");
  EXPECT_EQ(got.status->update.text, "обновления ещё не проверялись");

  node.mesh->relay_limit_.reset();
  auto none = handle_control_command(node.ctx, core::api::cmd::Status{});
  EXPECT_NE(core::api::write_response_json(none).find(R"("relay_kbps":null)"), std::string::npos);
}

TEST(Commands, BriefShowsOnlyLinkedPaths) {
  Node node;
  (void)node.mesh->add_peer(test_key(2), "a");
  (void)node.mesh->add_peer(test_key(3), "b");
  (void)node.mesh->add_peer(test_key(4), "c");
  node.mesh->set_path(test_key(3), "direct");
  node.mesh->set_path(test_key(4), "relay");
  {
    std::lock_guard lk(node.adapter->mutex);
    node.adapter->up = true;
  }
  auto r = node.call(core::api::cmd::Brief{}, "");
  ASSERT_TRUE(r.ok()) << r.message();
  ASSERT_TRUE(r->brief.has_value());
  const core::api::Brief want{
      "0.3.5", addr(1), true, {{"a", addr(2), ""}, {"b", addr(3), "direct"}, {"c", addr(4), "relay"}}};
  EXPECT_EQ(*r->brief, want);
  EXPECT_FALSE(r->status.has_value());
}

TEST(Commands, UpdateIsOnlyForTheService) {
  Node node;
  for (bool install : {false, true}) {
    auto r = call_ok(node, core::api::cmd::Update{install});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "обновления ставит только служба");
  }
  EXPECT_EQ(update_view(*node.shelf).text, "обновления ещё не проверялись");

  // The service answers at once; the check (against a closed loopback port)
  // reports later through the shelf.
  node.ctx.service_mode = true;
  auto r = handle_control_command(node.ctx, core::api::cmd::Update{false});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(core::api::write_response_json(r), R"({"ok":true})");
  EXPECT_TRUE(wait_until([&] { return update_view(*node.shelf).text != "обновления ещё не проверялись" && !node.shelf->busy; }, 30s));
}

TEST(Commands, InviteGivesAFreshLinkEachTime) {
  LogCapture log;
  Node node;
  auto a = call_ok(node, core::api::cmd::Invite{});
  auto b = call_ok(node, core::api::cmd::Invite{});
  EXPECT_TRUE(a.ok);
  EXPECT_TRUE(a.link.starts_with("zudiduvizi://pair?k=" + hex(1))) << a.link;
  EXPECT_NE(a.link, b.link);
  EXPECT_TRUE(log.contains("создано приглашение на 10 минут"));
}

TEST(Commands, JoinRepliesWithTheInvitersAddress) {
  Node node;
  struct Case {
    std::string link;
    bool ok;
    std::string text;
  };
  const Case cases[] = {
      {"https://example.invalid/", false, "это не ссылка-приглашение"},
      {"zudiduvizi://pair?k=zz", false, "в ссылке нет ключа"},
      {"zudiduvizi://pair?k=" + hex(5) + "&s=refuse", false, "сопряжение: отказ"},
      {"zudiduvizi://pair?k=" + hex(5) + "&s=00", true, addr(5)},
  };
  for (const auto& c : cases) {
    auto r = call_ok(node, core::api::cmd::Join{c.link});
    EXPECT_EQ(r.ok, c.ok) << c.link;
    EXPECT_EQ(c.ok ? r.addr : r.error, c.text) << c.link;
  }
  // The join itself saves nothing (the mesh's change callback does).
  EXPECT_FALSE(std::filesystem::exists(velmora::core::peers_file_path(node.dir.path())));
}

// Saves of the participants list from many commands at once never mix their
// files: the list on disk is always a whole list, and the last one.
TEST(Commands, ConcurrentAddsLeaveTheWholeListOnDisk) {
  Node node(std::nullopt, 4);
  std::vector<std::thread> clients;
  std::atomic<int> failures{0};
  for (std::uint8_t i = 10; i < 42; ++i) {
    clients.emplace_back([&node, &failures, i] {
      auto r = node.call(core::api::cmd::AddPeer{hex(i), "участник " + std::to_string(i)});
      if (!r.ok() || !r->ok) ++failures;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures.load(), 0);
  const auto list = node.mesh->list_peers();
  EXPECT_EQ(list.size(), 32u);
  EXPECT_EQ(file_text(velmora::core::peers_file_path(node.dir.path())), peers_file_text(list));
  EXPECT_FALSE(std::filesystem::exists(node.dir.path() / "peers.tmp"));
}

}  // namespace
