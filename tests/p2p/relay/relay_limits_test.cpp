// The relay program against a hostile client: connection limits, memory per
// connection, silent sessions and accept failures, with a real relay process
// and the flood helper running as an unprivileged user.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fmt/format.h>

#include <cstring>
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

// Two clients that ping each other through the relay: B answers every
// packet from A, and A counts the answers and the longest round trip.
class Pings {
 public:
  Pings(asio::io_context& io, const std::string& url) {
    auto b = RelayClient::create(io, b_key_, url, [this](const PublicKey& from, std::span<const std::uint8_t> p) {
      b_->send(from, p);
    });
    auto a = RelayClient::create(io, a_key_, url, [this](const PublicKey&, std::span<const std::uint8_t> p) {
      if (p.size() < sizeof(std::uint32_t)) return;
      std::uint32_t seq;
      std::memcpy(&seq, p.data(), sizeof seq);
      w_.update([&] {
        if (seq >= sent_at_.size() || answered_[seq]) return;
        answered_[seq] = true;
        ++answers_;
        worst_ = std::max(worst_, std::chrono::steady_clock::now() - sent_at_[seq]);
      });
    });
    if (!a || !b) throw std::runtime_error("relay client");
    a_ = *a;
    b_ = *b;
    for (auto* c : {&a_, &b_})
      (*c)->on_online_change([this](bool on) {
        if (!on) w_.update([&] { ++downs_; });
      });
    a_->start();
    b_->start();
  }
  ~Pings() {
    a_->close();
    b_->close();
  }
  bool online() { return a_->wait_online(kEventLimit) && b_->wait_online(kEventLimit); }
  void send_one() {
    std::vector<std::uint8_t> p(100, 0x70);
    std::uint32_t seq;
    {
      std::lock_guard lock(w_.mutex());
      seq = std::uint32_t(sent_at_.size());
      sent_at_.push_back(std::chrono::steady_clock::now());
      answered_.push_back(false);
    }
    std::memcpy(p.data(), &seq, sizeof seq);
    if (!a_->send(b_key_.public_key, p)) w_.update([&] { ++refused_; });
  }
  // Waits for every answer; false when some never came.
  bool all_answered() {
    return w_.wait([&] { return answers_ == sent_at_.size(); });
  }
  std::string summary() {
    std::lock_guard lock(w_.mutex());
    return fmt::format("{} pings, {} answered, {} not queued, {} times offline, longest round trip {} ms",
                       sent_at_.size(), answers_, refused_, downs_,
                       std::chrono::duration_cast<std::chrono::milliseconds>(worst_).count());
  }
  int downs() {
    std::lock_guard lock(w_.mutex());
    return downs_;
  }

 private:
  NodeKey a_key_ = random_key(), b_key_ = random_key();
  std::shared_ptr<RelayClient> a_, b_;
  Waiter w_;
  std::vector<std::chrono::steady_clock::time_point> sent_at_;
  std::vector<bool> answered_;
  std::size_t answers_ = 0;
  int refused_ = 0, downs_ = 0;
  std::chrono::steady_clock::duration worst_{};
};

// How long the hostile sessions below are kept up: a short run by default
// (long enough for each to be closed once; ThreadSanitizer feeds them more
// slowly), VELMORA_HOG_SECONDS for a longer one by hand.
int hog_seconds() {
  const int least = kThreadSanitizer ? 40 : 30;
  const char* v = std::getenv("VELMORA_HOG_SECONDS");
  const int n = v ? std::atoi(v) : 0;
  return n >= least && n <= 300 ? n : least;
}

TEST(RelayLimitsTest, SessionsThatDoNotReadHoldBoundedMemoryAndAreClosed) {
  // 512 sessions from 8 addresses that never read and 64 that read 4 KB
  // every 20 s, fed by senders of the attacker's own; a session the relay
  // closes comes back at once. Two clients ping each other all the while.
  constexpr int kAddresses = 8, kPerAddress = 64, kSlow = 64, kTakers = kAddresses * kPerAddress + kSlow;
  constexpr long kMB = 1024;  // in kB
  small_quarantine_for_children();
  RelayProcess relay({}, "127.0.0.1:0", kNofile);
  IoThreads io;
  Pings pings(io.io, relay.url());
  ASSERT_TRUE(pings.online());
  const long rss_idle = relay.rss_kb();
  long rss_peak = 0;
  const int seconds = hog_seconds();
  {
    Hog hog(relay.port(), "127.0.60.1", kAddresses, kPerAddress, kSlow, 4, kThreadSanitizer ? 50 : 200,
            seconds + 60);
    EXPECT_EQ(hog.ready(), kTakers);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      pings.send_one();
      rss_peak = std::max(rss_peak, relay.rss_kb());
      std::this_thread::sleep_for(100ms);
    }
    hog.stop();
    std::printf("[ HOG      ] %d s: the relay closed %d of the attacker's sessions\n", seconds, hog.closed());
    // Each of them is closed for not reading about 20 s after it came up
    // (its queue had not gone down 10 s after it filled), whatever it sent.
    EXPECT_GE(hog.closed(), kTakers) << relay.log().substr(0, 4000);
  }
  EXPECT_GE(count_lines(relay.log(), "did not read what it was sent"), std::size_t(kTakers));
  EXPECT_TRUE(pings.all_answered()) << pings.summary();
  EXPECT_EQ(pings.downs(), 0) << pings.summary();
  std::printf("[ PINGS    ] %s\n", pings.summary().c_str());
  std::printf("[ RSS      ] %ld kB idle, %ld kB at most under attack\n", rss_idle, rss_peak);
  if (kThreadSanitizer) return;  // its shadow memory grows several times over and is kept
  // The queues' budget (96 MiB) and little else; AddressSanitizer adds its
  // shadow and redzones.
  EXPECT_LT(rss_peak, (kAddressSanitizer ? 240 : 200) * kMB)
      << "RSS " << rss_idle << " kB idle, " << rss_peak << " kB at most";

  // Freed memory goes back to the system within a minute: under 50 MB, or
  // not far above the idle size under AddressSanitizer (whose shadow of the
  // memory once used stays).
  long rss_after = 0;
  const long back = kAddressSanitizer ? rss_idle + 48 * kMB : 50 * kMB;
  const auto ended = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([&] { return (rss_after = relay.rss_kb()) < back; }, 60s))
      << "RSS " << rss_idle << " kB idle, " << rss_peak << " kB at most, " << rss_after << " kB after";
  std::printf("[ RSS      ] %ld kB %.0f s after it ended\n", rss_after,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - ended).count());
}

}  // namespace
}  // namespace velmora::test
