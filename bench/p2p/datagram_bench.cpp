// Datagram throughput between two QUIC endpoints, one way: a plain thread
// sends 1150-byte datagrams as fast as the send queue takes them; the other
// side counts what arrives. Prints packets/s and Mbit/s.
//  - "direct": both endpoints on loopback, dialled at the other's address.
//  - "relay": each endpoint in a namespace of its own, linked only to a third
//    namespace that runs velmora-relay (no rate limit) and forwards nothing,
//    so the two have no direct path and every packet crosses the relay.
//    Needs root (namespaces).
//
//   p2p_datagram_bench [--seconds N] [--size BYTES] [--direct-only | --relay-only]
#include <fmt/format.h>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "tests/support/netns_endpoint.h"
#include "tests/support/programs.h"
#include "net/node_endpoint.h"
#include "rt/runtime.h"

using namespace std::chrono_literals;
using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

rt::Task<Result<p2p::Connection>> accept_one(std::shared_ptr<p2p::Endpoint> ep) {
  auto inc = co_await ep->accept();
  if (!inc) co_return Error("endpoint closed");
  co_return co_await inc->accept();
}

rt::Task<void> count_datagrams(p2p::Connection c, std::atomic<std::uint64_t>& n, std::atomic<bool>& stop) {
  while (!stop) {
    auto d = co_await c.recv_datagram();
    if (!d) co_return;
    n.fetch_add(1, std::memory_order_relaxed);
  }
}

struct Measure {
  std::uint64_t sent = 0, received = 0;
  double seconds = 0;
  std::string path;
};

// Sends for `seconds` on `conn` while `received` counts arrivals.
Measure pump(const p2p::Connection& conn, std::atomic<std::uint64_t>& received, double seconds, std::size_t size) {
  std::vector<std::uint8_t> payload(size, 0x45);
  Measure m;
  const std::uint64_t at_start = received.load();
  auto start = Clock::now();
  auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    if (conn.send_datagram(payload)) {
      ++m.sent;
    } else {
      std::this_thread::yield();
    }
  }
  m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(200ms);  // let the last ones land
  m.received = received.load() - at_start;
  m.path = p2p::path_kind_name(velmora::net::path_info(conn).kind);
  return m;
}

// Once the far side has accepted `conn`, sends on it for `seconds` while a
// task there counts what arrives.
Measure measure(rt::Runtime& rt, rt::JoinHandle<Result<p2p::Connection>>& accepting,
                const Result<p2p::Connection>& conn, double seconds, std::size_t size) {
  if (!conn) throw std::runtime_error("connect: " + conn.message());
  auto peer = rt.block_on(accepting.join());
  if (!peer || !*peer) throw std::runtime_error("accept failed");
  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> stop{false};
  auto counter = rt.spawn(count_datagrams(peer->value(), received, stop));
  auto m = pump(*conn, received, seconds, size);
  stop = true;
  counter.abort();
  return m;
}

void print(const char* name, const Measure& m, std::size_t size) {
  double pps = static_cast<double>(m.received) / m.seconds;
  fmt::print("{:<8} path={:<6} size={} sent={} received={} ({:.1f}%)  {:.0f} packets/s  {:.1f} Mbit/s\n", name, m.path,
             size, m.sent, m.received,
             m.sent ? 100.0 * static_cast<double>(m.received) / static_cast<double>(m.sent) : 0.0, pps,
             pps * static_cast<double>(size) * 8 / 1e6);
}

void run_direct(rt::Runtime& rt, double seconds, std::size_t size) {
  auto opts = velmora::net::make_endpoint_options(std::nullopt);
  auto ka = direct_test::fresh_key(), kb = direct_test::fresh_key();
  const std::vector<std::string> alpns = {"velmora/vnet/0"};
  auto a = rt.block_on(bind_endpoint(ka, alpns, opts));
  auto b = rt.block_on(bind_endpoint(kb, alpns, opts));
  if (!a || !b) throw std::runtime_error("bind failed");
  auto acc = rt.spawn(accept_one(*a));
  auto target = peer_endpoint_addr(ka.public_key, opts);
  for (auto addr : (*a)->local_addrs()) {
    if (addr.address().is_v4()) target->direct_addrs.push_back({asio::ip::make_address("127.0.0.1"), addr.port()});
  }
  auto conn = rt.block_on((*b)->connect(*target, "velmora/vnet/0"));
  print("direct", measure(rt, acc, conn, seconds, size), size);
}

void must(const e2e::Netns& ns, std::vector<std::string> argv) {
  auto r = ns.exec(argv);
  if (r.exit_code != 0) throw std::runtime_error("failed in " + ns.name() + ": " + r.output);
}

void run_relay(rt::Runtime& rt, double seconds, std::size_t size) {
  // a -- rl -- b: rl has no forwarding, so a and b reach only the relay.
  e2e::Netns rl("rl"), a("a"), b("b");
  e2e::link(rl, "va", "10.203.1.1/24", a, "eth0", "10.203.1.2/24");
  e2e::link(rl, "vb", "10.203.2.1/24", b, "eth0", "10.203.2.2/24");
  must(rl, {"sysctl", "-qw", "net.ipv4.ip_forward=0"});
  e2e::TempDir tmp;
  auto argv = rl.prefix();
  argv.insert(argv.end(), {e2e::relay_path(), "--listen", "0.0.0.0:3340"});
  e2e::Process relay(argv, tmp.sub("relay.log"));
  if (!relay.wait_log("listening on", 10s)) throw std::runtime_error("relay did not start: " + relay.log());
  auto ka = direct_test::fresh_key(), kb = direct_test::fresh_key();
  auto cfg = [](const NodeKey& k, const char* url) {
    p2p::EndpointConfig c;
    c.key = k;
    c.alpns = direct_test::kAlpns;
    c.relay_url = url;
    return c;
  };
  auto ea = direct_test::endpoint_in(a.name(), cfg(ka, "http://10.203.1.1:3340"));
  auto eb = direct_test::endpoint_in(b.name(), cfg(kb, "http://10.203.2.1:3340"));
  if (!e2e::wait_until([&] { return ea->relay_online() && eb->relay_online(); }, 10s)) {
    throw std::runtime_error("the endpoints did not reach the relay");
  }
  auto acc = rt.spawn(accept_one(ea));
  auto conn = rt.block_on(eb->connect({ka.public_key, std::nullopt, {}}, "velmora/vnet/0"));
  print("relay", measure(rt, acc, conn, seconds, size), size);
  ea->close();
  eb->close();
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  std::size_t size = 1150;
  bool direct = true, relay = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) seconds = std::stod(argv[++i]);
    else if (a == "--size" && i + 1 < argc) size = std::stoul(argv[++i]);
    else if (a == "--direct-only") relay = false;
    else if (a == "--relay-only") direct = false;
    else {
      fmt::print(stderr, "usage: p2p_datagram_bench [--seconds N] [--size BYTES] [--direct-only | --relay-only]\n");
      return 2;
    }
  }
  setenv("DRAVIK_NO_LAN", "1", 1);
  try {
    rt::Runtime rt(4);
    if (direct) run_direct(rt, seconds, size);
    if (relay) run_relay(rt, seconds, size);
  } catch (const std::exception& e) {
    fmt::print(stderr, "error: {}\n", e.what());
    return 1;
  }
  return 0;
}
