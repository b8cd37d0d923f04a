// Echo mode: the ICMP echo reply, and the real `dravik echo` program joining
// a mesh by invite through a local relay and answering its pings. The whole
// binary runs in a network namespace of its own that has only loopback.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "tests/p2p/relay/relay_harness.h"
#include "net/node_key.h"
#include "tests/vnet/mesh/pair_fixture.h"
#include "tests/support/child_output.h"
#include "tests/support/netns.h"
#include "tests/support/packet_inbox.h"
#include "vnet/cli/echo.h"
#include "vnet/mesh/mesh_route.h"

using namespace velmora;
using namespace velmora::pair_test;

namespace {

// ---------------------------------------------------------------------------
// Packets

std::uint16_t sum16(std::span<const std::uint8_t> b) {
  std::uint32_t s = 0;
  for (std::size_t i = 0; i < b.size(); ++i) s += (i % 2 == 0) ? b[i] << 8 : b[i];
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<std::uint16_t>(s);
}
// A block whose checksum field is right sums to 0xFFFF.
bool checksum_ok(std::span<const std::uint8_t> b) { return sum16(b) == 0xFFFF; }

struct PingSpec {
  std::size_t options = 0;  // bytes of IP options (multiple of 4)
  std::size_t data = 32;    // ICMP data bytes after the 8-byte header
  std::uint8_t type = 8, code = 0, protocol = 1, version = 4;
  std::size_t trailing = 0;  // bytes after the total length
  std::uint16_t frag = 0;    // flags and fragment offset
};

const VirtualAddr kFrom{100, 64, 1, 2}, kTo{100, 90, 3, 4};

std::vector<std::uint8_t> make_packet(const PingSpec& s, VirtualAddr from = kFrom, VirtualAddr to = kTo) {
  const std::size_t h = 20 + s.options, t = h + 8 + s.data;
  std::vector<std::uint8_t> p(t + s.trailing, 0);
  p[0] = static_cast<std::uint8_t>(s.version << 4 | (h / 4));
  p[1] = 0x10;
  p[2] = static_cast<std::uint8_t>(t >> 8);
  p[3] = static_cast<std::uint8_t>(t);
  p[4] = 0xab;
  p[5] = 0xcd;
  p[6] = static_cast<std::uint8_t>(s.frag >> 8);
  p[7] = static_cast<std::uint8_t>(s.frag);
  p[8] = 17;
  p[9] = s.protocol;
  std::copy(from.begin(), from.end(), p.begin() + 12);
  std::copy(to.begin(), to.end(), p.begin() + 16);
  for (std::size_t i = 20; i < h; ++i) p[i] = static_cast<std::uint8_t>(0x90 + i);
  p[h] = s.type;
  p[h + 1] = s.code;
  p[h + 4] = 0x12;  // identifier
  p[h + 5] = 0x34;
  p[h + 6] = 0x00;  // sequence
  p[h + 7] = 0x07;
  for (std::size_t i = h + 8; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 7);
  const std::uint16_t hc = static_cast<std::uint16_t>(~sum16(std::span(p).subspan(0, h)));
  p[10] = static_cast<std::uint8_t>(hc >> 8);
  p[11] = static_cast<std::uint8_t>(hc);
  const std::uint16_t ic = static_cast<std::uint16_t>(~sum16(std::span(p).subspan(h, t - h)));
  p[h + 2] = static_cast<std::uint8_t>(ic >> 8);
  p[h + 3] = static_cast<std::uint8_t>(ic);
  return p;
}

// ---------------------------------------------------------------------------
// The dravik program

std::filesystem::path dravik_path() {
  const char* dir = std::getenv("VELMORA_BUILD_DIR");
  if (dir == nullptr) throw std::runtime_error("VELMORA_BUILD_DIR is not set");
  return std::filesystem::path(dir) / "vnet" / "dravik";
}

// A running dravik with its standard output and error collected.
class Program {
 public:
  explicit Program(const std::vector<std::string>& args) {
    const std::string exe = dravik_path().string();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const auto child = velmora::test::start_piped_child([&] { execv(exe.c_str(), argv.data()); });
    pid_ = child.pid;
    reader_ = std::thread([this, o = child.out_fd, e = child.err_fd] { read_all(o, e); });
  }
  ~Program() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      wait_exit();
    }
    if (reader_.joinable()) reader_.join();
  }
  void interrupt() { kill(pid_, SIGINT); }
  int wait_exit() {
    if (!exited_) {
      code_ = velmora::test::wait_child(pid_);
      exited_ = true;
    }
    if (reader_.joinable()) reader_.join();
    return code_;
  }
  // Lines of standard output so far.
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    std::vector<std::string> v;
    std::size_t start = 0, nl;
    while ((nl = out_.find('\n', start)) != std::string::npos) {
      v.push_back(out_.substr(start, nl - start));
      start = nl + 1;
    }
    return v;
  }
  // Lines that begin with `prefix`.
  std::vector<std::string> lines_starting(std::string_view prefix) {
    std::vector<std::string> v;
    for (auto& l : lines())
      if (l.rfind(prefix, 0) == 0) v.push_back(l);
    return v;
  }
  bool wait_line(std::string_view part, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return out_.find(part) != std::string::npos || done_; }) &&
           out_.find(part) != std::string::npos;
  }
  std::string err() {
    std::lock_guard lk(mu_);
    return err_;
  }
  std::string out() {
    std::lock_guard lk(mu_);
    return out_;
  }

 private:
  void read_all(int o, int e) {
    velmora::test::drain_pipes(o, e, [this](int stream, std::string_view bytes) {
      {
        std::lock_guard lk(mu_);
        (stream == 0 ? out_ : err_).append(bytes);
      }
      cv_.notify_all();
    });
    std::lock_guard lk(mu_);
    done_ = true;
    cv_.notify_all();
  }
  pid_t pid_ = -1;
  bool exited_ = false;
  int code_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool done_ = false;
};

// A key file with a known key.
NodeKey write_key(const std::filesystem::path& file) {
  NodeKey k = fresh_key();
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(k.secret.data()), 32);
  return k;
}

std::string greeting(const NodeKey& k) {
  return "echo: я " + net::key_to_hex(k.public_key) + " адрес " + net::addr_to_string(net::address_for_key(k.public_key)) +
         " — отвечаю на ping";
}

// Puts the whole test binary into a network namespace of its own with
// loopback up, so that nothing it starts can reach any other network.
struct OwnNetwork : ::testing::Environment {
  void SetUp() override { test::enter_fresh_netns(); }
};
const auto* const kNet = ::testing::AddGlobalTestEnvironment(new OwnNetwork);

using Inbox = test::PacketInbox;

}  // namespace

TEST(AnswerEcho, RepliesToEchoRequestsOnly) {
  struct Case {
    const char* what;
    PingSpec spec;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"plain", {}, true},
      {"non-zero code", {.code = 3}, true},
      {"with options", {.options = 8}, true},
      {"odd length", {.data = 5}, true},
      {"no data", {.data = 0}, true},
      {"trailing bytes", {.trailing = 9}, true},
      {"fragment", {.frag = 0x2000 | 0x0010}, true},
      {"echo reply", {.type = 0}, false},
      {"timestamp request", {.type = 13}, false},
      {"TCP", {.protocol = 6}, false},
      {"IPv6 version", {.version = 6}, false},
  };
  for (const auto& c : cases) {
    const auto req = make_packet(c.spec);
    auto reply = velmora::cli::answer_echo(req);
    ASSERT_EQ(reply.has_value(), c.answered) << c.what;
    if (!reply) continue;
    const std::size_t h = 20 + c.spec.options, t = req.size() - c.spec.trailing;
    const auto& r = *reply;
    ASSERT_EQ(r.size(), t) << c.what;
    EXPECT_TRUE(std::equal(r.begin() + 12, r.begin() + 16, kTo.begin())) << c.what;
    EXPECT_TRUE(std::equal(r.begin() + 16, r.begin() + 20, kFrom.begin())) << c.what;
    EXPECT_EQ(r[8], 64) << c.what;
    EXPECT_EQ(r[h], 0) << c.what;
    EXPECT_TRUE(checksum_ok(std::span(r).subspan(0, h))) << c.what;
    EXPECT_TRUE(checksum_ok(std::span(r).subspan(h, t - h))) << c.what;
    // Everything else is the request's.
    std::vector<std::size_t> changed = {8, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, h, h + 2, h + 3};
    for (std::size_t i = 0; i < t; ++i) {
      if (std::find(changed.begin(), changed.end(), i) != changed.end()) continue;
      EXPECT_EQ(r[i], req[i]) << c.what << " byte " << i;
    }
  }
}

TEST(AnswerEcho, IgnoresMalformedPackets) {
  auto base = make_packet({});
  std::vector<std::pair<const char*, std::vector<std::uint8_t>>> bad;
  bad.emplace_back("empty", std::vector<std::uint8_t>{});
  bad.emplace_back("19 bytes", std::vector<std::uint8_t>(base.begin(), base.begin() + 19));
  auto short_icmp = make_packet({.data = 0});
  short_icmp[3] -= 1;  // total length leaves 7 ICMP bytes
  bad.emplace_back("ICMP part of 7 bytes", short_icmp);
  auto ihl = base;
  ihl[0] = 0x44;  // header length 16
  bad.emplace_back("header below 20", ihl);
  auto longer = base;
  longer[3] += 1;  // total length beyond the packet
  bad.emplace_back("total above length", longer);
  auto below = base;
  below[2] = 0;
  below[3] = 19;  // total length below the header
  bad.emplace_back("total below header", below);
  auto opts = make_packet({.options = 40, .data = 0});
  opts[3] = 60;  // the header takes the whole total length
  bad.emplace_back("options leave no ICMP", opts);
  for (auto& [what, p] : bad) EXPECT_FALSE(velmora::cli::answer_echo(p)) << what;
}

TEST(EchoProgram, StartFailuresEndWithTheirText) {
  test::TempDir dir;
  const auto key_file = dir.path() / "echo.key";
  const NodeKey k = write_key(key_file);
  std::ofstream(dir.path() / "file") << "x";
  velmora::mesh::InviteOffer own{"", k.public_key, {}};

  struct Case {
    std::vector<std::string> args;
    std::string error;  // the whole error line, or its beginning when it ends with ": "
    bool greets;
  };
  const std::vector<Case> cases = {
      {{"--peer", "zz"}, "ошибка: ключ участника zz: ", false},
      {{"--peer", " " + velmora::net::key_to_hex(k.public_key) + " "}, "ошибка: это ключ этого же компьютера — нужен ключ другого", false},
      {{"--join", "hello"}, "ошибка: это не приглашение Velmora Сети (нужна ссылка zudiduvizi://pair?…)", true},
      {{"--join", build_invite_link(own)}, "ошибка: это приглашение этого же устройства — откройте его на другом", true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"echo", "--key", key_file.string(), "--no-relay"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Program p(args);
    EXPECT_EQ(p.wait_exit(), 1) << c.error;
    const std::string err = p.err();
    if (c.error.ends_with(": ")) {
      EXPECT_EQ(err.substr(0, c.error.size()), c.error);
    } else {
      EXPECT_EQ(err, c.error + "\n");
    }
    auto echo_lines = p.lines_starting("echo:");
    EXPECT_EQ(echo_lines, c.greets ? std::vector<std::string>{greeting(k)} : std::vector<std::string>{}) << c.error;
  }

  Program bad_key({"echo", "--key", (dir.path() / "file" / "echo.key").string(), "--no-relay"});
  EXPECT_EQ(bad_key.wait_exit(), 1);
  EXPECT_EQ(bad_key.err().substr(0, std::string("ошибка: ключ: ").size()), "ошибка: ключ: ");
}

TEST(EchoProgram, JoinsByInviteAndAnswersPings) {
  test::RelayProcess relay;
  rt::Runtime rt(4);
  auto logs = LogCapture::install();
  Inbox inbox;
  Node node(rt, relay.url(), "Узел", inbox.sink());
  test::TempDir dir;
  const NodeKey echo_key = write_key(dir.path() / "echo.key");
  const VirtualAddr echo_addr = velmora::net::address_for_key(echo_key.public_key);

  Program echo({"echo", "--key", (dir.path() / "echo.key").string(), "--relay-url", relay.url(), "--join",
                "Ссылка: " + build_invite_link(create_invite(*node.m)) + " (на 10 минут)"});
  const std::string joined_line = "echo: подключился по приглашению к " + net::addr_to_string(node.m->own_addr);
  ASSERT_TRUE(echo.wait_line(joined_line, 40s)) << echo.out() << echo.err();
  EXPECT_EQ(echo.lines_starting("echo:"), (std::vector<std::string>{greeting(echo_key), joined_line}));
  using Peers = std::vector<std::pair<std::string, PublicKey>>;
  EXPECT_EQ(node.peers(), (Peers{{"echo", echo_key.public_key}}));

  // Ping until the mesh connection is up and the reply comes back.
  std::optional<std::vector<std::uint8_t>> reply;
  std::vector<std::uint8_t> ping;
  for (int i = 0; i < 60 && !reply; ++i) {
    ping = make_packet({.data = 40}, node.m->own_addr, echo_addr);
    route_outbound(*node.m, ping);
    reply = inbox.wait_one(500ms);
  }
  ASSERT_TRUE(reply) << "no echo reply; " << echo.out();
  EXPECT_EQ(*reply, *velmora::cli::answer_echo(ping));

  // The status line follows after 10 s; Ctrl-C ends the run with success.
  EXPECT_TRUE(echo.wait_line(" | ошибок ", 20s)) << echo.out();
  echo.interrupt();
  EXPECT_EQ(echo.wait_exit(), 0) << echo.err();
  EXPECT_EQ(echo.err().find("ошибка"), std::string::npos) << echo.err();
}
