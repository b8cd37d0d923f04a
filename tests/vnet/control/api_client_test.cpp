// Control client against small servers on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "tests/support/loopback_listener.h"
#include "vnet/control/api_client.h"

using namespace velmora;

namespace {

constexpr uid_t kNobody = 65534;

// Reads up to and including '\n' (or until the peer closes, or 10 s pass).
std::string read_line(int fd) {
  std::string out;
  char c;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    if (::recv(fd, &c, 1, 0) != 1) break;
    out += c;
    if (c == '\n') break;
  }
  return out;
}

void send_all(int fd, std::string_view s) { (void)!::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

// Waits until the client closes its side (or 20 s pass).
void wait_closed(int fd) {
  char buf[256];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) return;
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
  }
}

// One listening socket on loopback that serves a single connection with
// `behave`. With `owner` set, the socket is created and accepted under that
// file-system uid, so it belongs to that user (the kernel labels an accepted
// socket with the uid of the thread that accepts it).
class Server {
 public:
  using Behaviour = std::function<void(int fd, std::string& received)>;

  explicit Server(Behaviour behave, int family = AF_INET, std::optional<uid_t> owner = std::nullopt) {
    if (owner) ::setfsuid(*owner);
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (owner) ::setfsuid(0);
    if (fd_ < 0) return;
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto& a = reinterpret_cast<sockaddr_in&>(ss);
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof a;
    } else {
      auto& a = reinterpret_cast<sockaddr_in6&>(ss);
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      len = sizeof a;
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd_, 4) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port)
                              : ntohs(reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
    thread_ = std::thread([this, behave, owner] {
      if (owner) ::setfsuid(*owner);  // per thread
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) return;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      behave(c, received_);
      ::close(c);
      done_ = true;
    });
  }
  ~Server() {
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  std::string addr4() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string addr6() const { return "[::1]:" + std::to_string(port_); }
  // What the client sent; valid after `finish`.
  const std::string& received() {
    finish();
    return received_;
  }
  void finish() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::string received_;
  std::atomic<bool> done_{false};
};

Server::Behaviour reply_with(std::string reply) {
  return [reply](int fd, std::string& received) {
    received = read_line(fd);
    send_all(fd, reply);
  };
}

std::string error_of(const Result<core::api::Response>& r) { return r.ok() ? "<ok>" : r.message(); }

TEST(ControlClient, SendsOneLineAndReadsTheReply) {
  const std::string token(64, 'f');
  struct Case {
    core::api::Cmd cmd;
    std::string line;
  };
  const Case cases[] = {
      {core::api::cmd::Status{}, R"({"token":")" + token + R"(","cmd":"status"})" "\n"},
      {core::api::cmd::Update{true}, R"({"token":")" + token + R"(","cmd":"update","install":true})" "\n"},
      {core::api::cmd::AddPeer{"k", "имя"}, R"({"token":")" + token + R"(","cmd":"add_peer","key":"k","name":"имя"})" "\n"},
  };
  for (const auto& c : cases) {
    Server srv(reply_with("{\"ok\":true,\"addr\":\"100.64.0.7\"}\n"));
    ASSERT_TRUE(srv.ok());
    auto r = control::send_control_command(srv.addr4(), token, c.cmd);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(*r, (core::api::Response{true, "", std::nullopt, "100.64.0.7", std::nullopt, ""}));
    EXPECT_EQ(srv.received(), c.line);
  }
}

TEST(ControlClient, ReplyLineRules) {
  struct Case {
    std::string reply;
    std::string want_error;  // empty: success
    core::api::Response want{};
  };
  const Case cases[] = {
      // a refusal is a reply, not an error
      {"{\"ok\":false,\"error\":\"неверный пароль управления\"}\n", "",
       {false, "неверный пароль управления", std::nullopt, "", std::nullopt, ""}},
      // bytes after the line end are not read
      {"{\"ok\":true}\n{garbage", "", {true, "", std::nullopt, "", std::nullopt, ""}},
      // no line end: read until the server closes
      {"{\"ok\":true}", "", {true, "", std::nullopt, "", std::nullopt, ""}},
      {"  {\"ok\":true} \r\n", "", {true, "", std::nullopt, "", std::nullopt, ""}},
      {"{\"ok\":true} x\n", "ответ службы: trailing characters at line 1 column 13"},
      {"{\"ok\":true", "ответ службы: EOF while parsing an object at line 1 column 10"},
      {"{\"error\":\"x\"}\n", "ответ службы: missing field `ok` at line 1 column 13"},
      {"{\"ok\":true,\"error\":\"\xff\"}\n", "ответ службы: stream did not contain valid UTF-8"},
      // the server read the request and closed without a word
      {"", "ответ службы: EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    Server srv(reply_with(c.reply));
    ASSERT_TRUE(srv.ok());
    auto r = control::send_control_command(srv.addr4(), "t", core::api::cmd::Status{});
    if (c.want_error.empty()) {
      ASSERT_TRUE(r.ok()) << c.reply << ": " << r.message();
      EXPECT_EQ(*r, c.want) << c.reply;
    } else {
      EXPECT_EQ(error_of(r), c.want_error) << c.reply;
    }
  }
}

TEST(ControlClient, ServerThatClosesAtOnceIsAnError) {
  Server srv([](int, std::string&) {});
  ASSERT_TRUE(srv.ok());
  auto r = control::send_control_command(srv.addr4(), "", core::api::cmd::Brief{});
  EXPECT_FALSE(r.ok());
}

TEST(ControlClient, NoListenerMeansNoService) {
  std::uint16_t port = 0;
  ::close(velmora::test::loopback_tcp_socket(port, -1));  // the port is now closed: connections are refused
  auto r = control::send_control_command("127.0.0.1:" + std::to_string(port), "t", core::api::cmd::Status{});
  EXPECT_EQ(error_of(r), "служба не отвечает");
}

TEST(ControlClient, UnansweredConnectGivesNoService) {
  // A listener with a full accept queue drops further SYNs, so the connect
  // never completes and the 700 ms limit applies.
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(::listen(lfd, 0), 0);
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    int f = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    (void)!::connect(f, reinterpret_cast<sockaddr*>(&a), len);
    fillers.push_back(f);
  }
  ::usleep(100000);
  auto r = control::send_control_command("127.0.0.1:" + std::to_string(ntohs(a.sin_port)), "t", core::api::cmd::Status{});
  EXPECT_EQ(error_of(r), "служба не отвечает");
  for (int f : fillers) ::close(f);
  ::close(lfd);
}

TEST(ControlClient, SilentServerHitsTheReadTimeOut) {
  Server srv([](int fd, std::string& received) {
    received = read_line(fd);
    wait_closed(fd);
  });
  ASSERT_TRUE(srv.ok());
  auto r = control::send_control_command(srv.addr4(), "t", core::api::cmd::Status{});
  EXPECT_EQ(error_of(r), "ответ службы: Connection timed out (os error 110)");
}

TEST(ControlClient, AddressRules) {
  EXPECT_EQ(error_of(control::send_control_command("localhost:47310", "t", core::api::cmd::Status{})),
            "localhost:47310: invalid socket address syntax");
  for (const char* bad : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.01:1", "::1:47310", "[::1]47310",
                          "[::1]:x", "[::1%]:1", "[::1%eth0]:1", ""}) {
    auto a = velmora::control::parse_control_addr(bad);
    ASSERT_FALSE(a.ok()) << bad;
    EXPECT_EQ(a.message(), std::string(bad) + ": invalid socket address syntax");
  }
  const std::pair<const char*, bool> loopback[] = {
      {"127.0.0.1:1", true},    {"127.255.0.9:1", true}, {"[::1]:1", true},       {"0.0.0.0:1", false},
      {"10.0.0.1:1", false},    {"128.0.0.1:1", false},  {"[::]:1", false},       {"[::ffff:127.0.0.1]:1", false},
      {"[::1%1]:1", true},
      {"192.0.2.1:47310", false},
  };
  for (const auto& [text, want] : loopback) {
    auto a = velmora::control::parse_control_addr(text);
    ASSERT_TRUE(a.ok()) << text << ": " << a.message();
    EXPECT_EQ(a->is_loopback(), want) << text;
  }

  Server srv(reply_with("{\"ok\":true}\n"), AF_INET6);
  if (!srv.ok()) GTEST_SKIP() << "no IPv6 loopback";
  auto r = control::send_control_command(srv.addr6(), "t", core::api::cmd::Status{});
  EXPECT_TRUE(r.ok()) << r.message();
}

class TokenFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("velmora-client-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path write_token(std::string_view text) {
    auto p = dir_ / "api.token";
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  static std::string token_error(const std::filesystem::path& p, const std::string& why) {
    return "пароль управления " + p.string() + ": " + why;
  }
  std::filesystem::path dir_;
};

TEST_F(TokenFileTest, NonLoopbackAddressIsRefusedBeforeTheTokenIsRead) {
  // The token file does not exist: reading it first would give its error.
  const auto missing = dir_ / "absent" / "api.token";
  for (const char* addr : {"192.0.2.1:47310", "[2001:db8::1]:47310", "0.0.0.0:47310"}) {
    auto r = control::send_control_command_with_token_file(addr, missing, core::api::cmd::Status{}, token_error);
    EXPECT_EQ(error_of(r), std::string(addr) + ": адрес управления не локальный (допустимы только 127.0.0.0/8 и ::1)");
  }
  auto r = control::send_control_command_with_token_file("127.0.0.1:1", missing, core::api::cmd::Status{}, token_error);
  EXPECT_EQ(error_of(r), "пароль управления " + missing.string() + ": No such file or directory (os error 2)");
}

TEST_F(TokenFileTest, ReadsTrimsAndSendsTheToken) {
  Server srv(reply_with("{\"ok\":true}\n"));
  ASSERT_TRUE(srv.ok());
  auto path = write_token(std::string(64, 'a') + "\r\n");
  auto r = control::send_control_command_with_token_file(srv.addr4(), path, core::api::cmd::Invite{}, token_error);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(srv.received(), R"({"token":")" + std::string(64, 'a') + R"(","cmd":"invite"})" "\n");

  auto t = velmora::control::read_token_file(write_token("\xff\xfe"));
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.message(), "stream did not contain valid UTF-8");
}

TEST_F(TokenFileTest, TokenGoesOnlyToAListenerOfRootOrTheTokenOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own a socket as another user";
  {
    // Root's token, a listener of another user: refused, nothing sent.
    Server srv([](int fd, std::string& received) { received = read_line(fd); }, AF_INET, kNobody);
    ASSERT_TRUE(srv.ok());
    auto r = control::send_control_command(srv.addr4(), "secret", core::api::cmd::Status{}, 0);
    EXPECT_EQ(error_of(r), "порт управления " + srv.addr4() + " открыт чужим процессом (uid 65534) — пароль не отправлен");
    EXPECT_EQ(srv.received(), "");
  }
  {
    // The same listener with the token owner's own uid is trusted.
    Server srv(reply_with("{\"ok\":true}\n"), AF_INET, kNobody);
    ASSERT_TRUE(srv.ok());
    auto r = control::send_control_command(srv.addr4(), "secret", core::api::cmd::Status{}, kNobody);
    EXPECT_TRUE(r.ok()) << r.message();
  }
  {
    // Through the token file: its owner is the trusted user.
    auto path = write_token("secret");
    ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
    Server srv(reply_with("{\"ok\":true}\n"), AF_INET, kNobody);
    ASSERT_TRUE(srv.ok());
    auto r = control::send_control_command_with_token_file(srv.addr4(), path, core::api::cmd::Status{}, token_error);
    EXPECT_TRUE(r.ok()) << r.message();
  }
  {
    // An empty token ("brief" from the tray) carries no secret: no check.
    Server srv(reply_with("{\"ok\":true}\n"), AF_INET, kNobody);
    ASSERT_TRUE(srv.ok());
    auto r = control::send_control_command(srv.addr4(), "", core::api::cmd::Brief{}, 0);
    EXPECT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(srv.received(), "{\"token\":\"\",\"cmd\":\"brief\"}\n");
  }
}

}  // namespace
