// One dravik node in a namespace of its own, relays off: the status
// logger, the control port check, the stop on Ctrl-C and the participants
// list at start.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "tests/support/programs.h"
#include "net/address.h"
#include "net/node_key.h"
#include "vnet/core/config.h"

namespace velmora::e2e {
namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Two different keys with the same virtual address.
std::pair<PublicKey, PublicKey> colliding_keys() {
  std::map<std::uint32_t, PublicKey> seen;
  std::array<std::uint8_t, 32> secret{};
  for (std::uint32_t i = 1;; ++i) {
    std::memcpy(secret.data(), &i, sizeof i);
    const PublicKey k = net::node_key_from_secret(secret).public_key;
    const VirtualAddr a = net::address_for_key(k);
    std::uint32_t n;
    std::memcpy(&n, a.data(), 4);
    auto [it, fresh] = seen.emplace(n, k);
    if (!fresh) return {it->second, k};
  }
}

class OneNode : public ::testing::Test {
 protected:
  std::unique_ptr<Node> start(std::vector<std::string> args, const std::string& name = "n") {
    args.insert(args.begin(), "--no-relay");
    auto node = std::make_unique<Node>(ns_, tmp_.sub(name), args, tmp_.sub(name + ".log"));
    EXPECT_TRUE(node->started()) << node->process().log();
    return node;
  }
  TempDir tmp_;
  Netns ns_{"n"};
};

// Start-up refusals: the exact error line and exit code 1, nothing left
// running.
TEST_F(OneNode, StartRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases{
      {{"--api", "localhost:47310"}, "ошибка: адрес управления localhost:47310: invalid socket address syntax\n"},
      {{"--api", "127.0.0.1"}, "ошибка: адрес управления 127.0.0.1: invalid socket address syntax\n"},
      {{"--peer", " zz "}, "ошибка: ключ участника  zz : "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{dravik_path(), "--data", tmp_.sub("refused"), "up", "--no-relay"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = ns_.exec(argv);
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_NE(r.output.find(c.error), std::string::npos) << r.output;
  }
}

// With a participant (offline here) the fingerprint is not empty, so the
// first status line is written at the first cycle, 10 s after start.
TEST_F(OneNode, StatusLineAtFirstCycleWithParticipant) {
  const NodeId other = node_id(tmp_.sub("other"));
  auto node = start({"--peer", other.key});
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(node->process().wait_log("INFO " + other.addr + ": нет связи", 20s)) << node->process().log();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 9s);
}

// A second node on the same control address stops with the port text and
// exit code 1 after reading its own key and token; the first keeps
// answering.
TEST_F(OneNode, SecondUpOnSameControlAddressFails) {
  auto first = start({});
  auto argv = ns_.prefix();
  argv.insert(argv.end(), {dravik_path(), "--data", tmp_.sub("second"), "up", "--no-relay", "--adapter", "Second"});
  Process second(argv, tmp_.sub("second.log"));
  ASSERT_EQ(second.wait_exit(20s), std::optional<int>(1)) << second.log();
  EXPECT_NE(second.log().find("ошибка: порт управления 127.0.0.1:47310 занят (Address already in use (os error "
                              "98)) — Velmora Сеть уже запущена?\n"),
            std::string::npos)
      << second.log();
  EXPECT_TRUE(std::filesystem::exists(tmp_.sub("second") + "/api.token"));
  auto status = first->ctl({"status"});
  EXPECT_EQ(status.exit_code, 0) << status.output;
  EXPECT_NE(status.output.find(node_id(tmp_.sub("n")).key), std::string::npos) << status.output;
}

// Ctrl-C: "остановка", exit code 0 within a few seconds, adapter gone.
TEST_F(OneNode, InterruptStopsNodeAndRemovesAdapter) {
  auto node = start({});
  ASSERT_TRUE(node->process().wait_log("поднят", 10s)) << node->process().log();
  ASSERT_EQ(ns_.exec({"ip", "link", "show", "Velmora"}).exit_code, 0);
  node->process().signal(SIGINT);
  EXPECT_EQ(node->process().wait_exit(10s), std::optional<int>(0)) << node->process().log();
  EXPECT_NE(node->process().log().find("INFO остановка"), std::string::npos) << node->process().log();
  EXPECT_NE(ns_.exec({"ip", "link", "show", "Velmora"}).exit_code, 0);
}

// The list at start: keys given with --peer are added once (a name from
// the file stays), the own key is dropped, and of two entries with the
// same address the later one is left out with a warning instead of
// keeping the node from starting. The rewritten file follows.
TEST_F(OneNode, ParticipantsListAtStart) {
  const NodeId self = node_id(tmp_.sub("n"));
  const NodeId given = node_id(tmp_.sub("given"));
  const auto [first, second] = colliding_keys();
  const PublicKey own = *net::parse_public_key(self.key);
  const PublicKey given_key = *net::parse_public_key(given.key);
  std::vector<core::SavedPeer> file{{first, "first"}, {own, "me"}, {second, "second"}, {given_key, "named"}};
  write_file(core::peers_file_path(tmp_.sub("n")), peers_file_text(file));

  auto node = start({"--peer", given.key, "--peer", self.key, "--peer", given.key});
  const std::string log = node->process().log();
  EXPECT_NE(log.find("WARN участник " + net::key_to_hex(second) + " пропущен: адрес " +
                     net::addr_to_string(net::address_for_key(second)) + " уже занят участником «first»"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("участников 2"), std::string::npos) << log;

  const auto saved = core::load_peers(core::peers_file_path(tmp_.sub("n")));
  std::vector<core::SavedPeer> want{{first, "first"}, {given_key, "named"}};
  EXPECT_EQ(saved, want);
  auto status = node->ctl({"status"});
  EXPECT_EQ(status.output.find(net::key_to_hex(second)), std::string::npos) << status.output;
}

// A list that cannot be read (not UTF-8) is set aside whole, never
// replaced by the shorter list of this start.
TEST_F(OneNode, UnreadableParticipantsListIsSetAside) {
  const NodeId given = node_id(tmp_.sub("given"));
  const std::string bytes = "# список\n\xff\xfe not text\n";
  write_file(core::peers_file_path(tmp_.sub("n")), bytes);

  auto node = start({"--peer", given.key});
  std::vector<std::filesystem::path> aside;
  for (const auto& e : std::filesystem::directory_iterator(tmp_.sub("n"))) {
    if (e.path().filename().string().rfind("peers.unreadable-", 0) == 0) aside.push_back(e.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), bytes);
  EXPECT_NE(node->process().log().find("WARN список участников"), std::string::npos) << node->process().log();
  const auto saved = core::load_peers(core::peers_file_path(tmp_.sub("n")));
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(net::key_to_hex(saved[0].key), given.key);
}

}  // namespace
}  // namespace velmora::e2e

namespace velmora::e2e {
namespace {

// While the node still waits for its relay (nothing answers at the relay
// URL), its control port is held but refuses clients at once, and Ctrl-C
// ends that wait and the node at once.
TEST(StartingNode, RefusesControlClientsAndStopsOnInterruptWhileWaitingForItsRelay) {
  TempDir tmp;
  Netns ns("s");
  Node node(ns, tmp.sub("n"), {"--relay-url", "http://127.0.0.1:9"}, tmp.sub("n.log"));
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(tmp.sub("n") + "/api.token"); }, 20s))
      << node.process().log();
  std::this_thread::sleep_for(1s);  // past the port check, into the relay wait

  const auto t0 = std::chrono::steady_clock::now();
  auto r = node.ctl({"status"});
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_EQ(r.output, "ошибка: служба не отвечает\n");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  ASSERT_EQ(node.process().log().find("управление на"), std::string::npos) << node.process().log();

  node.process().signal(SIGINT);
  EXPECT_EQ(node.process().wait_exit(5s), std::optional<int>(0)) << node.process().log();
  EXPECT_NE(node.process().log().find("INFO остановка"), std::string::npos) << node.process().log();
}

}  // namespace
}  // namespace velmora::e2e

namespace velmora::e2e {
namespace {

// A data folder that another user made: their key is refused, so the node
// does not start; with a key of the node's own, their token is replaced
// (and said so) and only the new one is accepted.
TEST(PlantedDataFolder, ForeignKeyStopsTheStartAndForeignTokenIsReplaced) {
  TempDir tmp;
  Netns ns("p");
  const std::string data = tmp.sub("planted");
  const std::string planted_token(64, '0');
  write_file(data + "/dravik.key", std::string(32, '\0'));
  write_file(data + "/api.token", planted_token);
  for (const auto* name : {"", "/dravik.key", "/api.token"}) {
    ASSERT_EQ(::chown((data + name).c_str(), 65534, 65534), 0);
  }
  auto r = ns.exec({dravik_path(), "--data", data, "up", "--no-relay"});
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_NE(r.output.find("ошибка: ключ: файл " + data + "/dravik.key принадлежит другому пользователю (uid 65534)"),
            std::string::npos)
      << r.output;
  EXPECT_EQ(read_file(data + "/dravik.key"), std::string(32, '\0'));

  // The key is taken away; the node makes its own and starts.
  std::filesystem::remove(data + "/dravik.key");
  Node node(ns, data, {"--no-relay"}, tmp.sub("n.log"));
  ASSERT_TRUE(node.started()) << node.process().log();
  EXPECT_NE(node.process().log().find("пароль управления " + data +
                                      "/api.token принадлежит другому пользователю (uid 65534) — заменяю его новым"),
            std::string::npos)
      << node.process().log();
  const std::string token = read_file(data + "/api.token");
  EXPECT_NE(token, planted_token);
  auto status = node.ctl({"status"});
  EXPECT_EQ(status.exit_code, 0) << status.output;
  write_file(tmp.sub("other") + "/api.token", planted_token);
  auto planted = ns.exec({dravik_path(), "--data", tmp.sub("other"), "ctl", "status"});
  EXPECT_EQ(planted.exit_code, 1) << planted.output;
  EXPECT_NE(planted.output.find("ошибка: неверный пароль управления"), std::string::npos) << planted.output;
}

}  // namespace
}  // namespace velmora::e2e
