// Admission of new handshakes end to end: the Retry round trip, slots that
// come free when handshakes time out, and floods of valid client Initials
// (sent by p2p_initial_flood as an unprivileged user) directly and through a
// real relay, while real peers keep and regain their connections.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "tests/p2p/relay/relay_harness.h"
#include "tests/support/netns_endpoint.h"
#include "tests/support/programs.h"
#include "net/node_key.h"
#include "p2p/endpoint.h"
#include "rt/runtime.h"
#include "tests/support/sanitizer.h"

// This test measures resident memory. AddressSanitizer keeps freed blocks in
// a quarantine (256 MiB by default), which would count as resident what an
// ordinary build hands back for reuse at once; a small one keeps its checks.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=8"; }

namespace velmora::direct_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::addr_of;

// Resident memory of this process, in MiB.
double rss_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

std::vector<std::string> flood_as_nobody(const std::vector<std::string>& prefix, std::vector<std::string> args) {
  std::vector<std::string> argv = prefix;
  for (const char* a : {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", FLOOD_PROGRAM}) {
    argv.emplace_back(a);
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::uint64_t flood_sent(const e2e::Process& p) {
  auto log = p.log();
  auto at = log.find("sent ");
  return at == std::string::npos ? 0 : std::stoull(log.substr(at + 5));
}

p2p::EndpointConfig config(const NodeKey& k, std::optional<std::string> relay = std::nullopt) {
  p2p::EndpointConfig c;
  c.key = k;
  c.alpns = kAlpns;
  c.relay_url = std::move(relay);
  c.bind_addrs = {asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  return c;
}

std::shared_ptr<p2p::Endpoint> loopback_endpoint_with(p2p::EndpointConfig cfg) {
  auto ep = p2p::Endpoint::bind(std::move(cfg));
  if (!ep) throw std::runtime_error("bind: " + ep.message());
  return *ep;
}

bool echoes(rt::Runtime& rt, const p2p::Connection& c) {
  std::vector<std::uint8_t> d(100, 0x42);
  for (int i = 0; i < 50; ++i) {
    (void)c.send_datagram(d);
    auto r = rt.block_on(rt::timeout(200ms, c.recv_datagram()));
    if (r && *r) return **r == d;
  }
  return false;
}

// Sends datagrams over `c` at `per_s` for `d` while the echo comes back;
// samples this process's peak resident memory meanwhile. Returns the
// fraction lost.
struct LossResult {
  double lost = 1;
  double peak_rss = 0;
};
LossResult measure_loss(rt::Runtime& rt, const p2p::Connection& c, int per_s, std::chrono::seconds d) {
  std::atomic<std::uint64_t> back{0};
  auto rx = rt.spawn([](p2p::Connection conn, std::atomic<std::uint64_t>& n) -> rt::Task<void> {
    while (auto r = co_await conn.recv_datagram()) ++n;
  }(c, back));
  LossResult out;
  std::uint64_t sent = 0;
  std::vector<std::uint8_t> pkt(100, 0x17);
  const auto start = Clock::now();
  auto next_sample = start;
  for (auto t = start; t < start + d; t += std::chrono::microseconds(1'000'000 / per_s)) {
    std::this_thread::sleep_until(t);
    if (c.send_datagram(pkt)) ++sent;
    if (Clock::now() >= next_sample) {
      out.peak_rss = std::max(out.peak_rss, rss_mib());
      next_sample += 100ms;
    }
  }
  std::this_thread::sleep_for(1s);  // the last echoes
  rx.abort();
  out.lost = sent == 0 ? 1.0 : 1.0 - static_cast<double>(std::min(back.load(), sent)) / static_cast<double>(sent);
  return out;
}

// Dials `to` until the handshake completes or `limit` passes; the time it took.
std::optional<Clock::duration> dial_within(rt::Runtime& rt, std::shared_ptr<p2p::Endpoint> from,
                                           const p2p::DialTarget& to, std::chrono::seconds limit,
                                           p2p::Connection& out) {
  const auto start = Clock::now();
  while (Clock::now() - start < limit) {
    auto c = rt.block_on(rt::timeout(limit, from->connect(to, kAlpns.front())));
    if (c && *c) {
      out = **c;
      return Clock::now() - start;
    }
    std::this_thread::sleep_for(500ms);
  }
  return std::nullopt;
}

// Above the threshold every direct attempt has to come back with the token
// of a Retry: our own client follows it and the connection works.
TEST(Admission, ClientFollowsRetryAndConnects) {
  e2e::Netns ns("admr");
  rt::Runtime rt(2);
  auto ka = fresh_key(), kb = fresh_key();
  auto ca = config(ka);
  ca.admission.retry_from = 0;
  auto a = endpoint_in(ns.name(), ca);
  EchoServer echo(rt, a);
  auto b = endpoint_in(ns.name(), config(kb));
  auto c = rt.block_on(b->connect({ka.public_key, {}, {addr_of(*a)}}, kAlpns.front()));
  ASSERT_TRUE(c) << c.message();
  EXPECT_TRUE(echoes(rt, *c));
  EXPECT_GE(a->stats().retried_handshakes, 1u);
  EXPECT_EQ(a->stats().refused_handshakes, 0u);
}

// Handshakes that never finish hold their slot only until the handshake
// time-out: then the cap admits new ones again.
TEST(Admission, UnfinishedHandshakesFreeTheirSlotsOnTimeOut) {
  e2e::Netns ns("admt");
  rt::Runtime rt(2);
  auto ka = fresh_key(), kb = fresh_key();
  auto ca = config(ka);
  ca.admission.max_pending = 3;
  ca.admission.reserved = 0;
  ca.admission.retry_from = 100;  // no Retry: the flood's attempts take the slots
  auto a = endpoint_in(ns.name(), ca);
  EchoServer echo(rt, a);
  const auto port = std::to_string(addr_of(*a).port());
  e2e::TempDir dir;
  e2e::Process flood(flood_as_nobody(ns.prefix(), {"--rate", "20", "--seconds", "0.5", "--to", "127.0.0.1:" + port,
                                                    "--bind", "127.0.0.2", "--threads", "1"}),
                     dir.sub("flood.log"));
  ASSERT_EQ(flood.wait_exit(20s), 0) << flood.log();
  const auto flooded = Clock::now();
  ASSERT_TRUE(e2e::wait_until([&] { return a->stats().refused_handshakes >= flood_sent(flood) - 3; }, 5s))
      << a->stats().refused_handshakes << " of " << flood.log();

  auto b = endpoint_in(ns.name(), config(kb));
  const p2p::DialTarget target{ka.public_key, {}, {addr_of(*a)}};
  auto early = rt.block_on(rt::timeout(2s, b->connect(target, kAlpns.front())));
  EXPECT_FALSE(early && *early) << "admitted while every slot was taken";
  std::this_thread::sleep_until(flooded + 11s);
  auto c = rt.block_on(rt::timeout(5s, b->connect(target, kAlpns.front())));
  ASSERT_TRUE(c && *c) << "the slots did not come free";
  EXPECT_TRUE(echoes(rt, **c));
}

// 4,000 valid Initials a second for 20 s from many ports of another address:
// an established peer keeps its datagrams flowing, memory stays bounded, and
// a participant restarted meanwhile is back within seconds.
TEST(Admission, DirectFloodKeepsPeersConnected) {
  e2e::Netns ns("admf");
  rt::Runtime rt(4);
  auto ka = fresh_key(), kb = fresh_key(), kc = fresh_key();
  auto a = endpoint_in(ns.name(), config(ka));
  EchoServer echo(rt, a);
  const p2p::DialTarget to_a{ka.public_key, {}, {addr_of(*a)}};
  auto b = endpoint_in(ns.name(), config(kb));
  auto bc = rt.block_on(b->connect(to_a, kAlpns.front()));
  ASSERT_TRUE(bc) << bc.message();
  auto c = endpoint_in(ns.name(), config(kc));
  auto cc = rt.block_on(c->connect(to_a, kAlpns.front()));
  ASSERT_TRUE(cc) << cc.message();
  ASSERT_TRUE(echoes(rt, *bc));
  ASSERT_TRUE(echoes(rt, *cc));
  const double idle_rss = rss_mib();

  e2e::TempDir dir;
  e2e::Process flood(
      flood_as_nobody(ns.prefix(), {"--rate", "4000", "--seconds", "20", "--to",
                                    "127.0.0.1:" + std::to_string(addr_of(*a).port()), "--bind", "127.0.0.2",
                                    "--ports", "64", "--threads", "4"}),
      dir.sub("flood.log"));

  // The participant restarts a few seconds into the flood (same key, new
  // port) and dials again.
  std::optional<Clock::duration> back_after;
  std::thread restart([&] {
    std::this_thread::sleep_for(4s);
    cc = Error("restarted");
    c.reset();
    auto c2 = endpoint_in(ns.name(), config(kc));
    p2p::Connection conn;
    back_after = dial_within(rt, c2, to_a, 15s, conn);
    if (back_after && !echoes(rt, conn)) back_after.reset();
  });
  auto loss = measure_loss(rt, *bc, 200, 20s);
  restart.join();
  ASSERT_EQ(flood.wait_exit(30s), 0) << flood.log();
  const auto sent = flood_sent(flood);
  const auto st = a->stats();
  std::printf("flood: %llu sent, %llu refused, %llu retried; loss %.2f %%, RSS idle %.0f MiB, peak %.0f MiB\n",
              static_cast<unsigned long long>(sent), static_cast<unsigned long long>(st.refused_handshakes),
              static_cast<unsigned long long>(st.retried_handshakes), loss.lost * 100, idle_rss, loss.peak_rss);
  EXPECT_GE(sent, 40000u) << "the flood fell far short of its rate";
  EXPECT_GE(st.refused_handshakes + st.retried_handshakes, sent / 2);
  EXPECT_LE(loss.lost, 0.02);
  ASSERT_TRUE(back_after) << "the restarted participant did not get back within 15 s";
  EXPECT_LE(back_after->count(), std::chrono::duration_cast<Clock::duration>(15s).count());
  EXPECT_LT(loss.peak_rss, test::kMemoryScale * 200.0);
  EXPECT_LT(loss.peak_rss - idle_rss, test::kMemoryScale * 50.0);
  std::this_thread::sleep_for(2s);
  EXPECT_LT(rss_mib() - idle_rss, test::kMemoryScale * 40.0);
}

// Through the relay the attacker knows only the node's key; it floods from
// forty keys of its own, enough to fill every slot open to unknown keys. A
// participant restarted meanwhile, dialling by key through the relay, is
// back within seconds: its key is known, and a share is kept for those.
TEST(Admission, RelayFloodByKeyLetsKnownParticipantBackIn) {
  test::RelayProcess relay;
  rt::Runtime rt(4);
  auto ka = fresh_key(), kb = fresh_key();
  auto a = loopback_endpoint_with(config(ka, relay.url()));
  EchoServer echo(rt, a);
  const p2p::DialTarget to_a{ka.public_key, relay.url(), {}};
  {
    auto b = loopback_endpoint_with(config(kb, relay.url()));
    ASSERT_TRUE(b->relay_online() || e2e::wait_until([&] { return b->relay_online(); }, 10s));
    ASSERT_TRUE(e2e::wait_until([&] { return a->relay_online(); }, 10s));
    auto bc = rt.block_on(b->connect(to_a, kAlpns.front()));
    ASSERT_TRUE(bc) << bc.message();
    ASSERT_TRUE(echoes(rt, *bc));
    std::this_thread::sleep_for(7s);  // long enough to count as known
    const double idle_rss = rss_mib();

    e2e::TempDir dir;
    e2e::Process flood(flood_as_nobody({}, {"--rate", "400", "--seconds", "25", "--relay", relay.url(), "--key",
                                            net::key_to_hex(ka.public_key), "--keys", "40", "--threads", "2"}),
                       dir.sub("flood.log"));
    // Wait until the flood fills the open slots.
    ASSERT_TRUE(e2e::wait_until([&] { return a->stats().refused_handshakes > 200; }, 20s)) << flood.log();
    EXPECT_TRUE(echoes(rt, *bc));  // the established connection is untouched
    {
      // A newcomer's key is not known: the slots open to it are taken.
      auto n = loopback_endpoint_with(config(fresh_key(), relay.url()));
      ASSERT_TRUE(e2e::wait_until([&] { return n->relay_online(); }, 10s));
      auto refused = rt.block_on(rt::timeout(3s, n->connect(to_a, kAlpns.front())));
      EXPECT_FALSE(refused && *refused) << "a newcomer got in while the flood held the open slots";
    }
    b.reset();  // the participant restarts
    auto b2 = loopback_endpoint_with(config(kb, relay.url()));
    ASSERT_TRUE(e2e::wait_until([&] { return b2->relay_online(); }, 10s));
    p2p::Connection conn;
    auto took = dial_within(rt, b2, to_a, 15s, conn);
    ASSERT_TRUE(took) << "the restarted participant did not get back within 15 s";
    EXPECT_TRUE(echoes(rt, conn));
    std::printf("relay flood: %llu refused; back after %.1f s; RSS idle %.0f MiB, now %.0f MiB\n",
                static_cast<unsigned long long>(a->stats().refused_handshakes),
                std::chrono::duration<double>(*took).count(), idle_rss, rss_mib());
    EXPECT_LT(rss_mib() - idle_rss, test::kMemoryScale * 50.0);
  }
}

}  // namespace
}  // namespace velmora::direct_test
