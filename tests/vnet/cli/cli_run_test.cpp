// `id`, `ctl` and the service's log file, run on the real dravik binary;
// `ctl` talks to a scripted control server on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "net/address.h"
#include "net/node_key.h"
#include "run_dravik.h"
#include "tests/support/loopback_listener.h"
#include "vnet/core/records.h"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

const std::string kToken(64, 'a');

// A control server on 127.0.0.1 that answers one connection with a fixed
// reply line and keeps the request line it got.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = loopback_tcp_socket(port_, 4, "scripted server");
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Waits for the one exchange (or the test's end) and gives the request.
  std::string request() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return request_;
  }
  bool connected() const { return connected_; }

 private:
  void serve() {
    pollfd p{fd_, POLLIN, 0};
    for (int i = 0; i < 100 && !stop_; ++i) {
      if (::poll(&p, 1, 100) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      connected_ = true;
      char buf[4096];
      while (request_.find('\n') == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request_.append(buf, std::size_t(n));
      }
      (void)!::write(c, reply_.data(), reply_.size());
      ::close(c);
      return;
    }
  }

  std::string reply_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> connected_{false};
  std::string request_;
};

// A loopback port with nothing listening.
std::string closed_port_addr() {
  std::uint16_t port = 0;
  ::close(loopback_tcp_socket(port, -1));
  return "127.0.0.1:" + std::to_string(port);
}

TEST(CliId, FreshFolderGetsAKeyAndTheSameTwoLinesEveryTime) {
  TempDir dir;
  const fs::path data = dir.path() / "nested" / "data";
  const auto first = run_dravik({"id", "--data", data.string()});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.err, "");
  EXPECT_TRUE(std::regex_match(first.out, std::regex("[0-9a-f]{64}\n100\\.\\d+\\.\\d+\\.\\d+\n"))) << first.out;

  const std::string bytes = read_file(data / "dravik.key");
  ASSERT_EQ(bytes.size(), 32u);
  std::array<std::uint8_t, 32> secret{};
  std::copy(bytes.begin(), bytes.end(), secret.begin());
  const auto key = net::node_key_from_secret(secret);
  EXPECT_EQ(first.out, net::key_to_hex(key.public_key) + "\n" + net::addr_to_string(net::address_for_key(key.public_key)) + "\n");

  const auto second = run_dravik({"--data", data.string(), "id"});
  EXPECT_EQ(second.code, 0);
  EXPECT_EQ(second.out, first.out);
  // Outside the service, logging writes nothing to the data folder.
  EXPECT_FALSE(fs::exists(data / "dravik.log"));
}

// A damaged key file means a new identity: standard output still has its
// two lines, standard error says which file holds the old bytes, and a
// later damaged file never takes the place of an earlier one.
TEST(CliId, DamagedKeyIsSetAsideAndSaidOnStandardError) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  fs::create_directories(data);
  const std::pair<const char*, char> rounds[] = {{"dravik.key.bad", 'a'}, {"dravik.key.bad.2", 'b'}};
  for (const auto& [aside, fill] : rounds) {
    const std::string damaged(20, fill);
    write_file(data / "dravik.key", damaged);
    const auto r = run_dravik({"id", "--data", data.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex("[0-9a-f]{64}\n100\\.\\d+\\.\\d+\\.\\d+\n"))) << r.out;
    EXPECT_EQ(r.err, "внимание: файл ключа испорчен (20 байт вместо 32) и отложен как " + (data / aside).string() +
                         "; создан новый ключ — у этого компьютера теперь другие ключ и адрес, участникам нужно "
                         "добавить его заново\n");
    EXPECT_EQ(read_file(data / aside), damaged) << aside;
    EXPECT_EQ(read_file(data / "dravik.key").size(), 32u);
  }
  EXPECT_EQ(read_file(data / "dravik.key.bad"), std::string(20, 'a'));
  // A sound key file says nothing.
  const auto again = run_dravik({"id", "--data", data.string()});
  EXPECT_EQ(again.err, "");
}

TEST(CliId, KeyOptionShowsThatFileAndLeavesTheDataFolderAlone) {
  TempDir dir;
  std::array<std::uint8_t, 32> secret{};
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = std::uint8_t(i * 7 + 1);
  const fs::path key_file = dir.path() / "other.key";
  write_file(key_file, std::string_view(reinterpret_cast<const char*>(secret.data()), secret.size()));
  const fs::path data = dir.path() / "data";

  const auto r = run_dravik({"id", "--key", key_file.string(), "--data", data.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto key = net::node_key_from_secret(secret);
  EXPECT_EQ(r.out, net::key_to_hex(key.public_key) + "\n" + net::addr_to_string(net::address_for_key(key.public_key)) + "\n");
  EXPECT_EQ(read_file(key_file).size(), 32u);
  EXPECT_FALSE(fs::exists(data / "dravik.key"));
}

TEST(CliId, KeyThatCannotBeWrittenFailsWithCode1) {
  TempDir dir;
  write_file(dir.path() / "file", "x");  // a file where a folder would be needed
  const auto r = run_dravik({"id", "--key", (dir.path() / "file" / "k").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("ошибка: ключ: ")) << r.err;
}

// A data folder that another user made, with a token and an (all-zero)
// key of theirs in it: the key is refused with its file named, and nothing
// in the folder is replaced.
TEST(CliId, KeyFileOfAnotherUserIsRefused) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  fs::create_directories(data);
  write_file(data / "dravik.key", std::string(32, '\0'));
  write_file(data / "api.token", std::string(64, '0'));
  for (const auto& p : {data, data / "dravik.key", data / "api.token"}) ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  const auto r = run_dravik({"--data", data.string(), "id"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ошибка: ключ: файл " + (data / "dravik.key").string() +
                       " принадлежит другому пользователю (uid 65534) — такому ключу нельзя доверять; уберите или "
                       "замените его\n");
  EXPECT_EQ(read_file(data / "dravik.key"), std::string(32, '\0'));
}

TEST(CliCtl, MissingTokenFileFailsBeforeAnyConnection) {
  TempDir dir;
  ScriptedServer server(R"({"ok":true})"
                        "\n");
  const auto r = run_dravik({"--data", dir.str(), "ctl", "--api", server.addr(), "status"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ошибка: пароль управления " + (dir.path() / "api.token").string() +
                       ": No such file or directory (os error 2) (нужны права администратора)\n");
  server.request();
  EXPECT_FALSE(server.connected());
}

TEST(CliCtl, AddressChecksAroundTheTokenFile) {
  TempDir dir;
  // Not loopback: refused before the token file is even read.
  auto r = run_dravik({"--data", dir.str(), "ctl", "--api", "192.0.2.1:47310", "status"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("ошибка: 192.0.2.1:47310: ")) << r.err;
  EXPECT_EQ(r.err.find("пароль управления"), std::string::npos) << r.err;

  // Not an address at all: the token file is read first...
  r = run_dravik({"--data", dir.str(), "ctl", "--api", "localhost:47310", "status"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("ошибка: пароль управления ")) << r.err;
  // ...then the address is refused.
  write_file(dir.path() / "api.token", kToken);
  r = run_dravik({"--data", dir.str(), "ctl", "--api", "localhost:47310", "status"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "ошибка: localhost:47310: invalid socket address syntax\n");

  // Nobody listening.
  r = run_dravik({"--data", dir.str(), "ctl", "--api", closed_port_addr(), "invite"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ошибка: служба не отвечает\n");
}

TEST(CliCtl, EachReplyShape) {
  core::api::Status status;
  status.version = "0.3.5";
  status.id = std::string(64, 'b');
  status.addr = "100.64.0.7";
  status.adapter = "Velmora";
  status.adapter_up = true;
  status.relay = "выключен";
  status.uptime_s = 42;
  core::api::PeerStatus peer;
  peer.id = std::string(64, 'c');
  peer.name = "Ноутбук";
  peer.addr = "100.64.0.9";
  peer.path = "direct";
  peer.rtt_ms = 3;
  status.peers.push_back(peer);
  core::api::Response with_status;
  with_status.ok = true;
  with_status.status = status;

  struct Case {
    std::vector<std::string> command;
    std::string reply;
    std::string request_part;  // what the request line must carry
    int code;
    std::string out;
    std::string err;
  };
  const std::string key(64, 'd');
  const std::vector<Case> cases = {
      {{"status"}, core::api::write_response_json(with_status), R"("cmd":"status")", 0,
       core::api::status_to_pretty_json(status) + "\n", ""},
      {{"invite"}, R"({"ok":true,"link":"zudiduvizi://pair?k=1"})", R"("cmd":"invite")", 0, "zudiduvizi://pair?k=1\n",
       ""},
      {{"add", key, "--name", "Дом"}, R"({"ok":true,"addr":"100.64.0.9"})",
       R"("cmd":"add_peer","key":")" + key + R"(","name":"Дом")", 0, "добавлен: 100.64.0.9\n", ""},
      {{"join", "zudiduvizi://pair?x"}, R"({"ok":true,"addr":"100.64.0.10"})", R"("cmd":"join")", 0,
       "добавлен: 100.64.0.10\n", ""},
      {{"remove", key}, R"({"ok":true})", R"("cmd":"remove_peer")", 0, "готово\n", ""},
      {{"update", "--install"}, R"({"ok":false,"error":"установка уже идёт"})", R"("cmd":"update","install":true)", 1,
       "", "ошибка: установка уже идёт\n"},
      // a refusal without its reason still says something
      {{"remove", key}, R"({"ok":false})", R"("cmd":"remove_peer")", 1, "", "ошибка: служба не сообщила причину\n"},
  };
  TempDir dir;
  write_file(dir.path() / "api.token", kToken + "\r\n");  // white space around the token is trimmed
  for (const auto& c : cases) {
    ScriptedServer server(c.reply + "\n");
    std::vector<std::string> args{"--data", dir.str(), "ctl", "--api", server.addr()};
    args.insert(args.end(), c.command.begin(), c.command.end());
    const auto r = run_dravik(args);
    const std::string request = server.request();
    EXPECT_EQ(r.code, c.code) << c.command[0] << r.err;
    EXPECT_EQ(r.out, c.out) << c.command[0];
    EXPECT_EQ(r.err, c.err) << c.command[0];
    EXPECT_TRUE(request.starts_with(R"({"token":")" + kToken + R"(",)")) << request;
    EXPECT_NE(request.find(c.request_part), std::string::npos) << request;
    EXPECT_TRUE(request.ends_with("}\n")) << request;
  }
}

TEST(CliLog, ServiceRunSetsAnOversizedLogAsideOnceAtStart) {
  struct Case {
    std::uintmax_t size;
    bool set_aside;
  };
  for (const Case c : {Case{5'242'880, false}, Case{5'242'881, true}}) {
    TempDir dir;
    const fs::path log = dir.path() / "dravik.log";
    write_file(dir.path() / "dravik.old.log", "older");
    write_file(log, "");
    fs::resize_file(log, c.size);
    // "--data" after the nested subcommand, as the service is registered.
    const auto r = run_dravik({"service", "run", "--data", dir.str()});
    EXPECT_EQ(r.err.find("ошибка в командной строке"), std::string::npos) << r.err;
    if (c.set_aside) {
      EXPECT_EQ(fs::file_size(dir.path() / "dravik.old.log"), c.size);
      EXPECT_LT(fs::file_size(log), c.size);
    } else {
      EXPECT_EQ(read_file(dir.path() / "dravik.old.log"), "older");
      EXPECT_GE(fs::file_size(log), c.size);
    }
  }
}

}  // namespace
}  // namespace velmora::test
