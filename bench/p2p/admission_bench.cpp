// Cost of refusing handshakes: an endpoint in a namespace of its own is
// flooded with valid client Initials (p2p_initial_flood, from another
// loopback address and many ports) at a given rate.
//  1. idle: the endpoint alone under the flood; prints the Initials it
//     turned away (refused or answered with a Retry) per CPU-second of
//     this process, which does nothing else meanwhile.
//  2. tunnel: datagram throughput of an established connection to the
//     endpoint, without and then with the flood.
// Needs root (namespaces).
//
//   p2p_admission_bench [--rate N] [--seconds N] [--size BYTES]
#include <fmt/format.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "tests/support/netns_endpoint.h"
#include "tests/support/programs.h"
#include "rt/runtime.h"

using namespace std::chrono_literals;
using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

double cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return tv(ru.ru_utime) + tv(ru.ru_stime);
}

std::uint64_t turned_away(const p2p::Endpoint& ep) {
  auto s = ep.stats();
  return s.refused_handshakes + s.retried_handshakes + s.refused_incoming;
}

rt::Task<void> count_datagrams(p2p::Connection c, std::atomic<std::uint64_t>& n) {
  while (auto d = co_await c.recv_datagram()) n.fetch_add(1, std::memory_order_relaxed);
}

// Sends `size`-byte datagrams as fast as the queue takes them for `seconds`;
// returns datagrams received per second.
double pump(const p2p::Connection& c, std::atomic<std::uint64_t>& received, double seconds, std::size_t size) {
  std::vector<std::uint8_t> payload(size, 0x45);
  const auto at_start = received.load();
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    if (!c.send_datagram(payload)) std::this_thread::yield();
  }
  std::this_thread::sleep_for(200ms);
  return static_cast<double>(received.load() - at_start) / seconds;
}

struct Flood {
  e2e::TempDir dir;
  e2e::Process proc;
  Flood(const e2e::Netns& ns, std::uint16_t port, double rate, double seconds)
      : proc(
            [&] {
              auto argv = ns.prefix();
              for (std::string a : {std::string(FLOOD_PROGRAM), std::string("--rate"), fmt::format("{}", rate),
                                    std::string("--seconds"), fmt::format("{}", seconds), std::string("--to"),
                                    fmt::format("127.0.0.1:{}", port), std::string("--bind"),
                                    std::string("127.0.0.2"), std::string("--threads"), std::string("4")}) {
                argv.push_back(a);
              }
              return argv;
            }(),
            dir.sub("flood.log")) {}
};

}  // namespace

int main(int argc, char** argv) {
  double rate = 4000, seconds = 10;
  std::size_t size = 1150;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--rate") rate = std::stod(argv[i + 1]);
    else if (k == "--seconds") seconds = std::stod(argv[i + 1]);
    else if (k == "--size") size = std::stoul(argv[i + 1]);
    else {
      fmt::print(stderr, "usage: p2p_admission_bench [--rate N] [--seconds N] [--size BYTES]\n");
      return 2;
    }
  }
  try {
    e2e::Netns ns("admb");
    rt::Runtime rt(4);
    auto ka = direct_test::fresh_key(), kb = direct_test::fresh_key();
    auto cfg = [](const NodeKey& k) {
      p2p::EndpointConfig c;
      c.key = k;
      c.alpns = direct_test::kAlpns;
      c.bind_addrs = {asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
      return c;
    };
    auto a = direct_test::endpoint_in(ns.name(), cfg(ka));
    const auto port = a->local_addrs().front().port();

    // 1. Refusal cost with nothing else going on.
    {
      const auto before = turned_away(*a);
      const double cpu0 = cpu_seconds();
      Flood f(ns, port, rate, seconds);
      f.proc.wait_exit(std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::duration<double>(seconds + 30)));
      std::this_thread::sleep_for(300ms);
      const double cpu = cpu_seconds() - cpu0;
      const auto n = turned_away(*a) - before;
      const auto st = a->stats();
      fmt::print("flood    {:.0f} Initials/s for {:.0f} s: {} turned away (refused {}, retried {}), {:.2f} CPU-s "
                 "=> {:.0f} Initials per CPU-second\n",
                 rate, seconds, n, st.refused_handshakes, st.retried_handshakes, cpu,
                 cpu > 0 ? static_cast<double>(n) / cpu : 0.0);
      fmt::print("         flood program: {}", f.proc.log());
    }

    // 2. Tunnel throughput without and with the flood.
    rt.spawn(direct_test::echo_server(a));  // accepts; the echo is not read
    auto b = direct_test::endpoint_in(ns.name(), cfg(kb));
    std::atomic<std::uint64_t> received{0};
    auto conn = rt.block_on(b->connect({ka.public_key, {}, {a->local_addrs().front()}}, direct_test::kAlpns.front()));
    if (!conn) throw std::runtime_error("connect: " + conn.message());
    // The echo comes back to b: count it there (one way's worth each).
    auto counter = rt.spawn(count_datagrams(*conn, received));
    const double quiet = pump(*conn, received, seconds, size);
    double loud = 0;
    {
      Flood f(ns, port, rate, seconds + 2);
      std::this_thread::sleep_for(1s);
      loud = pump(*conn, received, seconds, size);
    }
    counter.abort();
    auto mbit = [&](double pps) { return pps * static_cast<double>(size) * 8 / 1e6; };
    fmt::print("tunnel   echoed datagrams of {} bytes: {:.0f}/s ({:.1f} Mbit/s) without the flood, "
               "{:.0f}/s ({:.1f} Mbit/s) under {:.0f} Initials/s\n",
               size, quiet, mbit(quiet), loud, mbit(loud), rate);
  } catch (const std::exception& e) {
    fmt::print(stderr, "{}\n", e.what());
    return 1;
  }
  return 0;
}
