// The control server over real loopback sockets: the request reader, the
// token check, peer filtering, replies, failed runs, parallel commands and
// an accept loop that survives misbehaving clients.
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ctl_fixture.h"
#include "netns_thread.h"

using namespace velmora;
using namespace velmora::ctltest;
using namespace std::chrono_literals;

namespace {

std::string reply_line(const core::api::Response& r) { return core::api::write_response_json(r) + "\n"; }

std::string error_line(std::string_view text) {
  core::api::Response r;
  r.error = std::string(text);
  return reply_line(r);
}

const std::string kVariants =
    "expected one of `status`, `add_peer`, `remove_peer`, `update`, `invite`, `join`, `brief`";

// A brief request whose JSON text is exactly `size` bytes long.
std::string brief_of_size(std::size_t size) {
  const std::string shell = R"({"token":"","cmd":"brief"})";
  std::string token(size - shell.size(), 'x');
  return R"({"token":")" + token + R"(","cmd":"brief"})";
}

TEST(ControlServer, RefusedRequestsCarryTheReadersMessage) {
  Node node;
  struct Case {
    std::string request;
    std::string reply;
  };
  const std::string cut = std::string(R"({"token":")") + std::string(4990, 'x') + R"(","cmd":"brief"})" + "\n";
  const Case cases[] = {
      {R"({"token":"t","cmd":"reboot"})" "\n",
       error_line("непонятный запрос: unknown variant `reboot`, " + kVariants + " at line 1 column 28")},
      {"hello\n", error_line("непонятный запрос: expected value at line 1 column 1")},
      {R"({"cmd":"brief"})" "\n", error_line("непонятный запрос: missing field `token` at line 1 column 15")},
      {R"({"token":"t","cmd":"brief"} x)" "\n", error_line("непонятный запрос: trailing characters at line 1 column 29")},
      // over 4096 bytes: only the first 4096 are read, and that text ends inside the token
      {cut, error_line("непонятный запрос: " + core::api::parse_control_request(cut.substr(0, 4096)).message())},
      {std::string(100000, ' ') + "\n", error_line("непонятный запрос: EOF while parsing a value at line 1 column 4096")},
  };
  for (const auto& c : cases) {
    auto r = raw_exchange(node.endpoint, c.request);
    ASSERT_TRUE(r.connected);
    EXPECT_EQ(r.reply, c.reply) << c.request.substr(0, 60);
    EXPECT_TRUE(r.closed);
  }
  EXPECT_TRUE(core::api::parse_control_request(cut.substr(0, 4096)).message().starts_with("EOF while parsing"));
}

TEST(ControlServer, TokenIsCheckedForEveryCommandButBrief) {
  Node node;
  const std::string wrong = std::string(64, 'b');
  const std::string prefix = node.token.substr(0, 63);
  struct Case {
    core::api::Cmd cmd;
    std::string token;
    bool ok;
  };
  const Case cases[] = {
      {core::api::cmd::Status{}, node.token, true},
      {core::api::cmd::Status{}, wrong, false},
      {core::api::cmd::Status{}, "", false},
      {core::api::cmd::Status{}, prefix, false},
      {core::api::cmd::Status{}, node.token + "a", false},
      {core::api::cmd::Invite{}, "", false},
      {core::api::cmd::RemovePeer{std::string(64, '0')}, wrong, false},
      {core::api::cmd::Brief{}, "", true},
      {core::api::cmd::Brief{}, wrong, true},
  };
  for (const auto& c : cases) {
    auto r = raw_exchange(node.endpoint, request_line(c.token, c.cmd));
    auto reply = core::api::deserialize_response(r.reply);
    ASSERT_TRUE(reply.ok()) << r.reply;
    EXPECT_EQ(reply->ok, c.ok) << core::api::cmd_name(c.cmd) << " with token '" << c.token << "'";
    if (!c.ok) {
      EXPECT_EQ(r.reply, error_line("неверный пароль управления"));
    }
  }
  // Nothing was carried out for the refused invite: the first link is number 1.
  auto invite = node.call(core::api::cmd::Invite{});
  ASSERT_TRUE(invite.ok()) << invite.message();
  EXPECT_TRUE(invite->link.ends_with("&s=" + std::string(31, '0') + "1")) << invite->link;
}

TEST(ControlServer, RequestLineFraming) {
  Node node;
  const std::string brief = request_line("", core::api::cmd::Brief{});
  const std::string exact = brief_of_size(4096);  // its "\n" would be byte 4097
  // A multi-byte character cut by the limit: not UTF-8, so no reply at all.
  const std::string split = brief_of_size(4095).substr(0, 4095) + "Ж\"}";
  struct Case {
    const char* what;
    std::string request;
    bool half_close;
    bool answered;
  };
  const Case cases[] = {
      {"line with newline", brief, false, true},
      {"no newline, then half-close", brief.substr(0, brief.size() - 1), true, true},
      {"two lines in one write", brief + request_line(node.token, core::api::cmd::Status{}), false, true},
      {"4096 bytes before the newline", exact + "\n", false, true},
      {"character cut at 4096 bytes", split + "\n", false, false},
      {"invalid UTF-8", "{\"token\":\"\xff\",\"cmd\":\"brief\"}\n", false, false},
      {"nothing, then half-close", "", true, false},
  };
  for (const auto& c : cases) {
    auto r = raw_exchange(node.endpoint, c.request, c.half_close);
    ASSERT_TRUE(r.connected) << c.what;
    EXPECT_TRUE(r.closed) << c.what;
    if (!c.answered) {
      EXPECT_EQ(r.reply, "") << c.what;
      continue;
    }
    // Exactly one reply line, a brief (the second line's status is never run).
    ASSERT_FALSE(r.reply.empty()) << c.what;
    EXPECT_EQ(r.reply.find('\n'), r.reply.size() - 1) << c.what;
    auto reply = core::api::deserialize_response(r.reply);
    ASSERT_TRUE(reply.ok()) << c.what << ": " << r.reply;
    EXPECT_TRUE(reply->ok) << c.what;
    EXPECT_TRUE(reply->brief.has_value()) << c.what;
    EXPECT_FALSE(reply->status.has_value()) << c.what;
  }
}

TEST(ControlServer, IdleConnectionIsClosedAfterTheDeadlineWithoutAReply) {
  Node node;
  auto r = raw_exchange(node.endpoint, R"({"token":"","cmd":)", false, std::nullopt, 30s);
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.reply, "");
  EXPECT_GE(r.elapsed, 4500ms);
  // The server still answers.
  auto reply = node.call(core::api::cmd::Brief{}, "");
  ASSERT_TRUE(reply.ok()) << reply.message();
  EXPECT_TRUE(reply->ok);
}

TEST(ControlServer, ControlAddressForms) {
  for (std::string text : {"127.0.0.1:47310", "[::1]:5", "127.3.2.1:0"}) {
    auto parsed = velmora::control::parse_control_addr(text);
    ASSERT_TRUE(parsed.ok()) << text;
    EXPECT_EQ(velmora::control::endpoint_text(control_endpoint(*parsed)), text);
  }
}

TEST(ControlServer, LogsWhereItListens) {
  LogCapture log;
  Node node;
  auto reply = node.call(core::api::cmd::Brief{}, "");
  ASSERT_TRUE(reply.ok()) << reply.message();
  EXPECT_TRUE(log.contains(" INFO управление на " + node.addr)) << node.addr;
}

TEST(ControlServer, OtherLoopbackAddressesAndIpv6LoopbackAreServed) {
  Node v4;
  auto r = raw_exchange(v4.endpoint, request_line("", core::api::cmd::Brief{}), false, "127.0.0.2");
  EXPECT_TRUE(core::api::deserialize_response(r.reply).ok()) << r.reply;

  Node v6(std::nullopt, 2, "::1");
  auto reply = v6.call(core::api::cmd::Status{});
  ASSERT_TRUE(reply.ok()) << reply.message();
  EXPECT_TRUE(reply->ok);
  EXPECT_EQ(v6.addr, "[::1]:" + std::to_string(v6.endpoint.port()));
}

// Peers that are not loopback: only reachable inside a network namespace of
// the test's own, where 10.203.0.1 is a local address.
TEST(ControlServer, NonLoopbackAndMappedPeersAreClosedWithoutAByte) {
  NetnsThread ns;
  ASSERT_TRUE(ns.ok()) << ns.error();
  ASSERT_TRUE(ns.run_ip({"link", "set", "lo", "up"}));
  ASSERT_TRUE(ns.run_ip({"addr", "add", "10.203.0.1/32", "dev", "lo"}));

  rt::Runtime rt(2);
  std::atomic<int> calls{0};
  velmora::control::CommandHandler h = std::make_shared<const velmora::control::CommandFn>([&calls](const core::api::Cmd&) {
    ++calls;
    core::api::Response r;
    r.ok = true;
    return r;
  });
  struct Served {
    const char* listen;
    const char* source;
    const char* target;
    bool answered;
  };
  const Served cases[] = {
      {"0.0.0.0", "10.203.0.1", "10.203.0.1", false},
      {"0.0.0.0", "127.0.0.1", "127.0.0.1", true},
      // A dual-stack listener sees IPv4 clients as ::ffff:a.b.c.d, loopback or not.
      {"::", "127.0.0.1", "::ffff:127.0.0.1", false},
      {"::", "10.203.0.1", "::ffff:10.203.0.1", false},
      {"::", "::1", "::1", true},
  };
  for (const auto& c : cases) {
    RawResult r;
    ns.run([&] {
      auto bound = velmora::control::bind_control_listener(rt.executor(), rt::TcpEndpoint(asio::ip::make_address(c.listen), 0));
      ASSERT_TRUE(bound.ok()) << bound.message();
      ASSERT_TRUE(velmora::control::start_listening(*bound).ok());
      std::error_code ec;
      const auto port = bound->local_endpoint(ec).port();
      auto task = rt.spawn(velmora::control::run_control_listener(std::move(bound).value(), std::string(64, 'a'), h));
      const auto src = asio::ip::make_address(c.source);
      const auto target = rt::TcpEndpoint(asio::ip::make_address(c.target), port);
      r = raw_exchange(target, request_line(std::string(64, 'a'), core::api::cmd::Status{}), false,
                       src.is_v4() && target.address().is_v6() ? std::optional<std::string>("::ffff:" + src.to_string())
                                                               : std::optional<std::string>(c.source));
      task.abort();
    });
    ASSERT_TRUE(r.connected) << c.listen << " <- " << c.source;
    EXPECT_TRUE(r.closed) << c.listen << " <- " << c.source;
    if (c.answered) {
      EXPECT_EQ(r.reply, R"({"ok":true})" "\n") << c.listen << " <- " << c.source;
    } else {
      EXPECT_EQ(r.reply, "") << c.listen << " <- " << c.source;
    }
  }
  EXPECT_EQ(calls.load(), 2);
}

TEST(ControlServer, FailedRunIsAnsweredWithTheRuntimeText) {
  velmora::control::CommandHandler h = std::make_shared<const velmora::control::CommandFn>([](const core::api::Cmd& cmd) -> core::api::Response {
    if (std::holds_alternative<core::api::cmd::Update>(cmd))
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "поток не \"создан\"");
    throw 42;
  });
  Node node(h);
  auto update = node.call(core::api::cmd::Update{true});
  ASSERT_TRUE(update.ok()) << update.message();
  EXPECT_FALSE(update->ok);
  EXPECT_TRUE(update->error.starts_with("task ")) << update->error;
  EXPECT_NE(update->error.find(" panicked with message \"поток не \\\"создан\\\": Resource temporarily unavailable\""),
            std::string::npos)
      << update->error;

  auto invite = node.call(core::api::cmd::Invite{});
  ASSERT_TRUE(invite.ok()) << invite.message();
  EXPECT_FALSE(invite->ok);
  EXPECT_TRUE(invite->error.starts_with("task ")) << invite->error;
  EXPECT_TRUE(invite->error.ends_with(" panicked")) << invite->error;

  EXPECT_EQ(velmora::control::failed_run_text(9, std::make_exception_ptr(std::system_error(asio::error::operation_aborted))),
            "task 9 was cancelled");
}

// Commands block their blocking-pool thread; the runtime's two workers stay
// free, so two slow commands overlap and a third request is answered while
// they wait.
TEST(ControlServer, SlowCommandsRunInParallelOnTheBlockingPool) {
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  bool release = false;
  velmora::control::CommandHandler h = std::make_shared<const velmora::control::CommandFn>([&](const core::api::Cmd& cmd) {
    core::api::Response r;
    r.ok = true;
    if (std::holds_alternative<core::api::cmd::Brief>(cmd)) return r;
    std::unique_lock lk(mu);
    ++waiting;
    cv.notify_all();
    // Both slow commands must be inside the handler at once.
    r.ok = cv.wait_for(lk, 20s, [&] { return waiting >= 2; }) &&
           cv.wait_for(lk, 20s, [&] { return release; });
    return r;
  });
  Node node(h, 2);
  std::optional<Result<core::api::Response>> a, b;
  std::thread ta([&] { a = node.call(core::api::cmd::Status{}); });
  std::thread tb([&] { b = node.call(core::api::cmd::Invite{}); });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return waiting >= 2; }));
  }
  auto brief = node.call(core::api::cmd::Brief{}, "");
  ASSERT_TRUE(brief.ok()) << brief.message();
  EXPECT_TRUE(brief->ok);
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  ta.join();
  tb.join();
  ASSERT_TRUE(a && a->ok()) << (a ? a->message() : "");
  ASSERT_TRUE(b && b->ok()) << (b ? b->message() : "");
  EXPECT_TRUE((*a)->ok);
  EXPECT_TRUE((*b)->ok);
}

// Clients that connect and reset at once, some before the server has
// accepted them, some while it reads.
TEST(ControlServer, BurstOfResettingClientsLeavesTheApiAnswering) {
  Node node;
  for (int i = 0; i < 1000; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    if (::connect(fd, node.endpoint.data(), static_cast<socklen_t>(node.endpoint.size())) == 0) {
      if (i % 2) (void)!::send(fd, "{\"tok", 5, MSG_NOSIGNAL);
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(fd);
  }
  auto reply = node.call(core::api::cmd::Status{});
  ASSERT_TRUE(reply.ok()) << reply.message();
  EXPECT_TRUE(reply->ok);
  EXPECT_TRUE(node.listener.is_finished() == false);
}

// Accept fails with EMFILE while the process is out of descriptors; once
// some are free again, the waiting client is served.
TEST(ControlServer, AcceptOutOfDescriptorsPausesAndRecovers) {
  LogCapture log;
  Node node;
  // Every road the server takes while descriptors are short is taken once
  // before: the sanitizer's first check of a type needs a descriptor of its own.
  ASSERT_TRUE(node.call(core::api::cmd::Brief{}, "").ok());
  node.rt.block_on(rt::sleep(1ms));
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(fd, node.endpoint.data(), static_cast<socklen_t>(node.endpoint.size())), 0);
    std::this_thread::sleep_for(50ms);
    ::close(fd);
  }

  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<int> filler;
  {
    rlimit low = saved;
    low.rlim_cur = std::min<rlim_t>(4096, saved.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      filler.push_back(fd);
    }
  }
  ASSERT_EQ(::connect(client, node.endpoint.data(), static_cast<socklen_t>(node.endpoint.size())), 0);
  const std::string line = request_line(node.token, core::api::cmd::Status{});
  ASSERT_EQ(::send(client, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
  // Let the listener meet EMFILE a few times.
  std::this_thread::sleep_for(300ms);
  for (int fd : filler) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  std::string got;
  char buf[4096];
  for (;;) {
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) break;
    const ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(client);
  auto reply = core::api::deserialize_response(got);
  ASSERT_TRUE(reply.ok()) << got;
  EXPECT_TRUE(reply->ok);
  EXPECT_FALSE(node.listener.is_finished());
  EXPECT_FALSE(log.contains("ERROR"));
}

TEST(ControlServer, ListenerThatReallyEndsLogsOneError) {
  LogCapture log;
  rt::Runtime rt(2);
  auto bound = velmora::control::bind_control_listener(rt.executor(), rt::TcpEndpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(bound.ok()) << bound.message();
  std::error_code ec;
  const std::string where = velmora::control::endpoint_text(bound->local_endpoint(ec));
  const int fd = bound->native_handle();
  velmora::control::CommandHandler h = std::make_shared<const velmora::control::CommandFn>([](const core::api::Cmd&) { return core::api::Response{}; });
  auto task = rt.spawn(velmora::control::run_control_listener(std::move(bound).value(), std::string(64, 'a'), h));
  ASSERT_TRUE(wait_until([&] { return log.contains("управление на " + where); }));
  // A listening socket shut down for reading fails every accept with EINVAL.
  ::shutdown(fd, SHUT_RD);
  auto end = rt.block_on(task.join());
  ASSERT_TRUE(end.has_value());
  ASSERT_FALSE(end->ok());
  EXPECT_EQ(end->message(), os_error_text(EINVAL));
  int errors = 0;
  for (const auto& l : log.lines()) {
    if (l.find(" ERROR ") != std::string::npos) {
      ++errors;
      EXPECT_NE(l.find("управление на " + where + " остановлено: " + os_error_text(EINVAL)), std::string::npos) << l;
    }
  }
  EXPECT_EQ(errors, 1);
}

TEST(ControlServer, AbortedListenerEndsQuietlyAndReleasesThePort) {
  LogCapture log;
  Node node;
  ASSERT_TRUE(node.call(core::api::cmd::Brief{}, "").ok());
  node.listener.abort();
  auto end = node.rt.block_on(node.listener.join());
  EXPECT_FALSE(end.has_value());
  EXPECT_FALSE(log.contains("ERROR"));
  // Nobody listens any more, and the port can be bound again.
  auto r = raw_exchange(node.endpoint, request_line("", core::api::cmd::Brief{}));
  EXPECT_FALSE(r.connected);
  EXPECT_TRUE(velmora::control::bind_control_listener(node.rt.executor(), node.endpoint).ok());
}

// The port stays ours from the node's check to the listener: nobody else can
// bind it, not even with address and port reuse.
TEST(ControlServer, BoundPortCannotBeShared) {
  rt::Runtime rt(1);
  auto first = velmora::control::bind_control_listener(rt.executor(), rt::TcpEndpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(first.ok()) << first.message();
  std::error_code ec;
  const auto ep = first->local_endpoint(ec);

  auto second = velmora::control::bind_control_listener(rt.executor(), ep);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.message(), os_error_text(EADDRINUSE));

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  EXPECT_NE(::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())), 0);
  ::close(fd);
}

}  // namespace

namespace {

// Connects a blocking client to `ep`; -1 when that fails.
int connect_to(const rt::TcpEndpoint& ep) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// A server limited to 128 descriptors and 140 idle clients that come back
// as soon as they are let go: the server keeps descriptors in reserve for
// the rest of the process (files can still be opened all along) and keeps
// answering.
TEST(ControlServer, IdleClientsBeyondTheDescriptorLimitLeaveTheServerAnswering) {
  int port_pipe[2];
  int stop_pipe[2];
  ASSERT_EQ(::pipe2(port_pipe, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(stop_pipe, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(port_pipe[0]);
    ::close(stop_pipe[1]);
    rlimit low{128, 128};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) ::_exit(3);
    int code = 0;
    {
      Node node;
      const std::uint16_t port = node.endpoint.port();
      if (::write(port_pipe[1], &port, sizeof port) != sizeof port) ::_exit(4);
      // Until the test closes its end, a file is opened every 100 ms.
      for (;;) {
        pollfd p{stop_pipe[0], POLLIN, 0};
        if (::poll(&p, 1, 100) != 0) break;
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) code = 6;
        if (fd >= 0) ::close(fd);
      }
      if (node.listener.is_finished()) code = 5;
    }
    ::_exit(code);
  }
  ::close(port_pipe[1]);
  ::close(stop_pipe[0]);
  std::uint16_t port = 0;
  ASSERT_EQ(::read(port_pipe[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ::close(port_pipe[0]);
  const rt::TcpEndpoint ep(asio::ip::make_address("127.0.0.1"), port);

  // 140 idle clients, each one replaced as soon as the server lets it go,
  // for two rounds of read deadlines and the waiting clients after them.
  std::vector<int> idle;
  for (int i = 0; i < 140; ++i) {
    const int fd = connect_to(ep);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  const auto until = std::chrono::steady_clock::now() + 17s;
  while (std::chrono::steady_clock::now() < until) {
    std::vector<pollfd> fds;
    for (int fd : idle) fds.push_back(pollfd{fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (auto& p : fds) {
      if (!p.revents) continue;
      char buf[16];
      if (::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT) > 0) continue;
      ::close(p.fd);
      std::replace(idle.begin(), idle.end(), p.fd, connect_to(ep));
    }
  }
  for (int fd : idle) {
    if (fd >= 0) ::close(fd);
  }

  // Once they are gone, a request is answered.
  Result<core::api::Response> reply = Error("нет ответа");
  for (int i = 0; i < 50; ++i) {
    reply = control::send_control_command(velmora::control::endpoint_text(ep), "", core::api::cmd::Brief{});
    if (reply.ok()) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(reply.ok()) << reply.message();
  EXPECT_TRUE(reply->ok);
  ::close(stop_pipe[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "server died with signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Between the node's port check and its listener the port is bound but not
// listening: clients are refused at once instead of waiting for a reply,
// and nobody else can bind the port. Once the listener runs they are served.
TEST(ControlServer, BoundPortRefusesClientsUntilTheListenerRuns) {
  rt::Runtime rt(2);
  auto bound = velmora::control::bind_control_listener(rt.executor(), rt::TcpEndpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(bound.ok()) << bound.message();
  std::error_code ec;
  const auto ep = bound->local_endpoint(ec);
  const std::string where = velmora::control::endpoint_text(ep);

  const auto t0 = std::chrono::steady_clock::now();
  auto early = control::send_control_command(where, "", core::api::cmd::Brief{});
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.message(), "служба не отвечает");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 600ms);  // refused, not the 700 ms connect limit
  EXPECT_FALSE(velmora::control::bind_control_listener(rt.executor(), ep).ok());

  velmora::control::CommandHandler h = std::make_shared<const velmora::control::CommandFn>([](const core::api::Cmd&) {
    core::api::Response r;
    r.ok = true;
    return r;
  });
  auto task = rt.spawn(velmora::control::run_control_listener(std::move(bound).value(), std::string(64, 'a'), h));
  Result<core::api::Response> later = Error("");
  ASSERT_TRUE(wait_until([&] {
    later = control::send_control_command(where, "", core::api::cmd::Brief{});
    return later.ok();
  })) << later.message();
  EXPECT_TRUE(later->ok);
  task.abort();
  rt.block_on(task.join());
  // The connection just served lingers in TIME_WAIT; the port can be bound
  // again at once all the same.
  EXPECT_TRUE(velmora::control::bind_control_listener(rt.executor(), ep).ok());
}
