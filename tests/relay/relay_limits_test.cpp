// The relay program against a hostile client: connection limits, memory per
// connection, silent sessions and accept failures, with a real relay process
// and the flood helper running as an unprivileged user.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <sstream>

#include "p2p/relay_client.h"
#include "relay_harness.h"
#include "tests/support/sanitizer.h"

namespace velmora::test {
namespace {

namespace proto = p2p::relay;
using p2p::RelayClient;

// The descriptor limit the relays run with, and what it leaves for connections.
constexpr unsigned long kNofile = 4096;
constexpr int kConnectionCap = 4096 - 256;

// A started RelayClient that counts what it receives and how often it went online.
struct Client {
  Client(asio::io_context& io, const std::string& url, std::chrono::milliseconds keep_alive = {}) {
    auto c = RelayClient::create(io, key, url, [this](const PublicKey&, std::span<const std::uint8_t>) {
      w.update([&] { ++received; });
    });
    if (!c) throw std::runtime_error(c.message());
    client = *c;
    client->on_online_change([this](bool on) { w.update([&] { on ? ++ups : ++downs; }); });
    if (keep_alive.count()) client->set_keep_alive_interval(keep_alive);
    client->start();
  }
  ~Client() { client->close(); }
  int count(int Client::*field) {
    std::lock_guard lock(w.mutex());
    return this->*field;
  }

  NodeKey key = random_key();
  Waiter w;
  int received = 0, ups = 0, downs = 0;
  std::shared_ptr<RelayClient> client;
};

// Two clients from 127.0.0.1 reach each other through the relay.
void expect_served(const std::string& url) {
  IoThreads io;
  Client a(io.io, url), b(io.io, url);
  ASSERT_TRUE(a.client->wait_online(kEventLimit)) << a.client->last_error();
  ASSERT_TRUE(b.client->wait_online(kEventLimit)) << b.client->last_error();
  const std::vector<std::uint8_t> packet(1000, 0x5a);
  ASSERT_TRUE(a.client->send(b.key.public_key, packet));
  EXPECT_TRUE(b.w.wait([&] { return b.received >= 1; }));
}

std::size_t count_lines(const std::string& log, const std::string& needle) {
  std::size_t n = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
  return n;
}

// Memory is measured from outside: in sanitizer builds, freed memory waits in
// a quarantine of up to 256 MB that would count as the relay's own.
void small_quarantine_for_children() {
  const char* now = std::getenv("ASAN_OPTIONS");
  std::string v = now && *now ? std::string(now) + ":" : std::string();
  if (v.find("quarantine_size_mb") == std::string::npos) setenv("ASAN_OPTIONS", (v + "quarantine_size_mb=8").c_str(), 1);
}

struct FloodCase {
  const char* name;
  std::vector<std::string> relay_args;
  const char* mode;
  const char* first;
  int addresses, per_address;
  int min_held, max_held;
};

TEST(RelayLimitsTest, FloodLeavesRoomForClientsFromOtherAddresses) {
  const std::vector<FloodCase> cases = {
      // One address at its limit of 64.
      {"one address", {}, "auth", "127.0.0.2", 1, 100, 64, 64},
      // One address holds what the descriptor limit allows, and tries for more.
      {"one address, no per-address limit", {"--max-per-address", "100000"}, "auth", "127.0.0.2", 1, 4100,
       kConnectionCap - 64, kConnectionCap},
      // Many addresses, each at its limit of 64, fill the relay.
      {"62 addresses at their limit", {}, "auth", "127.0.1.1", 62, 70, kConnectionCap - 64, 62 * 64},
      // Connections that never send a byte.
      {"silent connections", {}, "idle", "127.0.2.1", 50, 64, 3000, 3200},
  };
  small_quarantine_for_children();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayProcess relay(c.relay_args, "127.0.0.1:0", kNofile);
    const long rss_before = relay.rss_kb();
    long rss_during = 0;
    {
      Flood flood(relay.port(), c.mode, c.first, c.addresses, c.per_address);
      EXPECT_GE(flood.held(), c.min_held);
      EXPECT_LE(flood.held(), c.max_held);
      rss_during = relay.rss_kb();
      // A few KB per connection, not the ~134 KB each once cost (generous
      // margin for sanitizer builds).
      EXPECT_LT(rss_during - rss_before, kMemoryScale * 100 * 1024)
          << "RSS " << rss_before << " -> " << rss_during << " kB";

      // Clients from another address get in while the flood holds on.
      expect_served(relay.url());
    }
    // The flood is gone: its descriptors and memory go with it, and its
    // address may connect again.
    EXPECT_TRUE(eventually([&] { return relay.open_fds() < 64; }, kEventLimit)) << relay.open_fds();
    {
      Flood again(relay.port(), "auth", c.first, 1, 8);
      EXPECT_EQ(again.held(), 8);
    }
    const long rss_after = relay.rss_kb();
    EXPECT_LT(rss_after - rss_before, kMemoryScale * 100 * 1024);
    std::printf("[ RSS      ] %s: %ld kB before, %ld kB with the flood, %ld kB after\n", c.name, rss_before, rss_during,
                rss_after);

    // Turned-away connections are summed up, not logged one by one.
    const auto log = relay.log();
    EXPECT_EQ(count_lines(log, "accept failed"), 0u) << log.substr(0, 4000);
    EXPECT_LE(count_lines(log, "connections turned away"), 6u);
  }
}

TEST(RelayLimitsTest, SilentSessionsAreClosedAfterTheIdleLimit) {
  RelayProcess relay({"--idle-timeout", "2"});
  IoThreads io;
  // A client that sends keep-alives stays; one without them is closed.
  Client kept(io.io, relay.url(), 300ms);
  ASSERT_TRUE(kept.client->wait_online(kEventLimit));

  const auto key = random_key();
  RawConn silent(relay.port());
  ASSERT_TRUE(silent.authenticate(key));
  const auto start = std::chrono::steady_clock::now();
  auto f = silent.read_frame(kEventLimit);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->closed);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_TRUE(eventually([&] { return relay.log().find("nothing received for 2 s") != std::string::npos; }));

  // Hand-made keep-alives (a packet to one's own key) hold a session open and
  // come back to nobody.
  const auto key2 = random_key();
  RawConn talker(relay.port());
  ASSERT_TRUE(talker.authenticate(key2));
  std::vector<std::uint8_t> ka;
  proto::append_keyed_frame(ka, proto::FrameType::kSendPacket, key2.public_key, std::vector<std::uint8_t>{0});
  for (int i = 0; i < 10; ++i) {
    talker.send_bytes(ka);
    EXPECT_FALSE(talker.read_frame(500ms)) << "nothing may come back, and the session stays";
  }
  EXPECT_EQ(kept.count(&Client::downs), 0);
  EXPECT_EQ(kept.count(&Client::ups), 1);
  EXPECT_EQ(kept.count(&Client::received), 0);  // its own keep-alives are not packets
  EXPECT_TRUE(kept.client->online());
}

TEST(RelayLimitsTest, AcceptFailuresAreLoggedOncePerEpisodeWithoutSpinning) {
  RelayProcess relay({}, "127.0.0.1:0", kNofile);
  // Lower the limit under the relay's feet: from now on accepts fail for
  // want of descriptors while the flood connects.
  const rlimit low{120, kNofile};
  ASSERT_EQ(prlimit(relay.pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  auto cpu_seconds = [&] {
    std::ifstream f("/proc/" + std::to_string(relay.pid()) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), {});
    std::istringstream fields(s.substr(s.rfind(')') + 2));
    std::vector<std::string> v((std::istream_iterator<std::string>(fields)), {});
    return double(std::stol(v.at(11)) + std::stol(v.at(12))) / double(sysconf(_SC_CLK_TCK));
  };
  const double cpu_before = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  {
    Flood flood(relay.port(), "idle", "127.0.3.1", 3, 64);
    ASSERT_TRUE(eventually([&] { return relay.log().find("accept failed: ") != std::string::npos; }));
    // Descriptors are given back from the address that holds the most, so
    // clients from elsewhere still get in.
    expect_served(relay.url());
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(cpu_seconds() - cpu_before, 0.5 * wall) << "the accept loop must wait, not spin";

  // The episode is logged when it starts and, with its count, when it ends;
  // from then on the relay serves fewer connections and keeps room.
  std::string log;
  ASSERT_TRUE(eventually([&] {
    log = relay.log();
    return log.find("accept failed: once in") != std::string::npos ||
           log.find(" times in ") != std::string::npos;
  })) << log.substr(0, 4000);
  EXPECT_LE(count_lines(log, "accept failed"), 4u) << log.substr(0, 4000);
  EXPECT_NE(log.find("serving at most"), std::string::npos);

  const rlimit back{kNofile, kNofile};
  ASSERT_EQ(prlimit(relay.pid(), RLIMIT_NOFILE, &back, nullptr), 0);
  expect_served(relay.url());
}

}  // namespace
}  // namespace velmora::test
