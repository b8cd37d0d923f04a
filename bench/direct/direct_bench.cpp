// Datagram throughput, one way, 1150-byte payloads for a few seconds:
//  - "direct": a QUIC connection between nodes a and b, each behind its own
//    NAT router (MASQUERADE), started through a relay in a "public"
//    namespace and measured once it has moved to the hole-punched path;
//  - "raw veth": plain UDP between two namespaces joined by one veth link;
//  - "lan", "lan+mdns": two nodes on one bridge, found by LAN discovery
//    with no relay, alone and then beside a third host that floods the LAN
//    with 20,000 multicast DNS queries a second for the service.
// Prints packets/s and Mbit/s for each. Needs root (namespaces).
//
//   direct_datagram_bench [--seconds N]
#include <arpa/inet.h>
#include <fmt/format.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "tests/support/netns_endpoint.h"
#include "tests/support/programs.h"
#include "net/node_endpoint.h"
#include "p2p/mdns.h"

using namespace std::chrono_literals;
using namespace velmora;
using namespace velmora::direct_test;
using e2e::Netns;
using Clock = std::chrono::steady_clock;

namespace {

// Compares the tunnel's one-way throughput with that of bare UDP. Each bench function builds its
// namespaces, lets a receiver count datagrams in an atomic, sends as fast as it can for the given
// time and then waits 200 ms for datagrams still on the way. The rate is the receiver's count over
// the whole time, wait included, so lost datagrams lower it. A failed setup step throws, and main
// turns that into exit code 1.
constexpr std::size_t kSize = 1150;

// Throws with the command's output, so that a half-built network is never measured.
void must(const Netns& ns, std::vector<std::string> argv) {
  auto r = ns.exec(argv);
  if (r.exit_code != 0) throw std::runtime_error("failed in " + ns.name() + ": " + r.output);
}

// Counts payload bits without headers: 100,000 packets in one second give 100,000 x 1150 x 8 / 1e6
// = 920 Mbit/s.
void print(const char* what, std::uint64_t pkts, double secs) {
  fmt::print("{:<10} {:>10.0f} pkt/s {:>9.1f} Mbit/s\n", what, pkts / secs, pkts * kSize * 8 / secs / 1e6);
}

// Accepts one connection of `ep` and counts the datagrams it receives.
rt::Task<void> count_datagrams(std::shared_ptr<p2p::Endpoint> ep, std::atomic<std::uint64_t>* count) {
  auto inc = co_await ep->accept();
  if (!inc) co_return;
  auto c = co_await inc->accept();
  if (!c) co_return;
  while (co_await c->recv_datagram()) ++*count;
}

void bench_direct(int seconds) {
  Netns pub("pub"), ra("ra"), rb("rb"), a("a"), b("b");
  must(pub, {"ip", "link", "add", "br0", "type", "bridge"});
  must(pub, {"ip", "addr", "add", "10.200.0.1/24", "dev", "br0"});
  must(pub, {"ip", "link", "set", "br0", "up"});
  int n = 0;
  for (auto [router, node, wan, net] : {std::tuple{&ra, &a, "10.200.0.2", "192.168.11"},
                                        std::tuple{&rb, &b, "10.200.0.3", "192.168.12"}}) {
    e2e::link(*router, "lan0", std::string(net) + ".1/24", *node, "eth0", std::string(net) + ".2/24");
    const std::string port = "w" + std::to_string(n++);
    e2e::run({"ip", "link", "add", "name", port, "netns", pub.name(), "type", "veth", "peer", "name", "wan0",
              "netns", router->name()});
    must(pub, {"ip", "link", "set", port, "master", "br0"});
    must(pub, {"ip", "link", "set", port, "up"});
    must(*router, {"ip", "addr", "add", std::string(wan) + "/24", "dev", "wan0"});
    must(*router, {"ip", "link", "set", "wan0", "up"});
    must(*router, {"sysctl", "-qw", "net.ipv4.ip_forward=1"});
    must(*router, {"iptables", "-t", "nat", "-A", "POSTROUTING", "-o", "wan0", "-j", "MASQUERADE"});
    for (const char* chain : {"FORWARD", "INPUT"}) {
      must(*router, {"iptables", "-A", chain, "-i", "wan0", "-m", "conntrack", "--ctstate", "ESTABLISHED,RELATED",
                     "-j", "ACCEPT"});
      must(*router, {"iptables", "-A", chain, "-i", "wan0", "-j", "DROP"});
    }
    must(*node, {"ip", "route", "add", "default", "via", std::string(net) + ".1"});
  }
  e2e::TempDir tmp;
  auto argv = pub.prefix();
  argv.insert(argv.end(), {e2e::relay_path(), "--listen", "10.200.0.1:3340"});
  e2e::Process relay(argv, tmp.sub("relay.log"));
  if (!relay.wait_log("listening on", 10s)) throw std::runtime_error("relay did not start");
  auto ka = fresh_key(), kb = fresh_key();
  auto cfg = [](const NodeKey& k) {
    p2p::EndpointConfig c;
    c.key = k;
    c.alpns = kAlpns;
    c.relay_url = "http://10.200.0.1:3340";
    return c;
  };
  auto ea = endpoint_in(a.name(), cfg(ka));
  auto eb = endpoint_in(b.name(), cfg(kb));
  e2e::wait_until([&] { return ea->relay_online() && eb->relay_online(); }, 10s);
  rt::Runtime rt(2);
  std::atomic<std::uint64_t> received{0};
  rt.spawn(count_datagrams(ea, &received));
  auto c = rt.block_on(eb->connect({ka.public_key, std::nullopt, {}}, "velmora/vnet/0"));
  if (!c) throw std::runtime_error("connect: " + c.message());
  if (!e2e::wait_until([&] { return velmora::net::path_info(*c).kind == velmora::net::PathKind::Direct; }, 15s)) {
    throw std::runtime_error("no direct path within 15 s");
  }
  std::vector<std::uint8_t> payload(kSize, 0x5a);
  const auto start = Clock::now();
  const std::uint64_t base = received;
  while (Clock::now() - start < std::chrono::seconds(seconds)) {
    if (!c->send_datagram(payload)) std::this_thread::yield();
  }
  std::this_thread::sleep_for(200ms);
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  print("direct", received - base, secs);
  if (velmora::net::path_info(*c).kind != velmora::net::PathKind::Direct)
    fmt::print("(the path left direct during the run)\n");
  ea->close();
  eb->close();
}

void bench_raw(int seconds) {
  Netns x("x"), y("y");
  e2e::link(x, "v0", "10.201.0.1/24", y, "v0", "10.201.0.2/24");
  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> stop{false};
  // A socket stays in the namespace it was created in, so this thread can use both descriptors
  // without entering either one.
  int rfd = in_netns(y.name(), [] {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(40000);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // SO_RCVBUFFORCE goes past the system's limit, for which it needs privileges; the 4 MiB absorb
    // bursts while the receiver is not scheduled.
    int size = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    // Wakes recv every 100 ms so that the receiver sees stop once the sender is silent.
    timeval tv{0, 100000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  });
  int sfd = in_netns(x.name(), [] { return ::socket(AF_INET, SOCK_DGRAM, 0); });
  std::thread rx([&] {
    std::vector<std::uint8_t> buf(2048);
    while (!stop) {
      if (::recv(rfd, buf.data(), buf.size(), 0) > 0) ++received;
    }
  });
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(40000);
  ::inet_pton(AF_INET, "10.201.0.2", &to.sin_addr);
  std::vector<std::uint8_t> payload(kSize, 0x5a);
  const auto start = Clock::now();
  while (Clock::now() - start < std::chrono::seconds(seconds)) {
    ::sendto(sfd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  std::this_thread::sleep_for(200ms);
  // Read before the join, which may wait out one more receive timeout.
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  rx.join();
  print("raw veth", received, secs);
  ::close(rfd);
  ::close(sfd);
}

// Datagrams a second that `c` carries to the acceptor's counter `received`.
double lan_run(p2p::Connection& c, std::atomic<std::uint64_t>& received, int seconds) {
  std::vector<std::uint8_t> payload(kSize, 0x5a);
  const auto start = Clock::now();
  const std::uint64_t base = received;
  while (Clock::now() - start < std::chrono::seconds(seconds)) {
    if (!c.send_datagram(payload)) std::this_thread::yield();
  }
  std::this_thread::sleep_for(200ms);
  return static_cast<double>(received - base) / std::chrono::duration<double>(Clock::now() - start).count();
}

void bench_lan_flood(int seconds) {
  Netns sw("sw"), a("a"), b("b"), m("m");
  must(sw, {"ip", "link", "add", "br0", "type", "bridge"});
  must(sw, {"ip", "link", "set", "br0", "up"});
  int i = 0;
  for (const Netns* ns : {&a, &b, &m}) {
    const std::string port = "p" + std::to_string(i);
    e2e::run({"ip", "link", "add", "name", port, "netns", sw.name(), "type", "veth", "peer", "name", "eth0", "netns",
              ns->name()});
    must(sw, {"ip", "link", "set", port, "master", "br0"});
    must(sw, {"ip", "link", "set", port, "up"});
    must(*ns, {"ip", "addr", "add", "10.202.0." + std::to_string(++i) + "/24", "dev", "eth0"});
    must(*ns, {"ip", "link", "set", "eth0", "up"});
  }
  auto ka = fresh_key(), kb = fresh_key();
  auto cfg = [](const NodeKey& k) {
    p2p::EndpointConfig c;
    c.key = k;
    c.alpns = kAlpns;
    c.lan_service = "velmora";
    return c;
  };
  auto ea = endpoint_in(a.name(), cfg(ka));
  auto eb = endpoint_in(b.name(), cfg(kb));
  rt::Runtime rt(2);
  std::atomic<std::uint64_t> received{0};
  rt.spawn(count_datagrams(ea, &received));
  auto c = rt.block_on(eb->connect({ka.public_key, std::nullopt, {}}, "velmora/vnet/0"));
  if (!c) throw std::runtime_error("connect on the LAN: " + c.message());
  const double quiet = lan_run(*c, received, seconds);
  print("lan", static_cast<std::uint64_t>(quiet * seconds), seconds);
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    in_netns(m.name(), [&] {
      int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      in_addr own{};
      ::inet_pton(AF_INET, "10.202.0.3", &own);
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &own, sizeof own);
      sockaddr_in group{};
      group.sin_family = AF_INET;
      group.sin_port = htons(p2p::kMdnsPort);
      ::inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
      const auto q = p2p::mdns::encode_query("velmora");
      // 200 queries every 10 ms.
      for (auto t = Clock::now(); !stop; t += 10ms) {
        std::this_thread::sleep_until(t);
        for (int k = 0; k < 200; ++k) {
          ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
        }
      }
      ::close(fd);
      return 0;
    });
  });
  const double flooded = lan_run(*c, received, seconds);
  stop = true;
  flood.join();
  print("lan+mdns", static_cast<std::uint64_t>(flooded * seconds), seconds);
  ea->close();
  eb->close();
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 3;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(1, std::atoi(argv[i + 1]));
  }
  try {
    bench_direct(seconds);
    bench_raw(seconds);
    bench_lan_flood(seconds);
  } catch (const std::exception& e) {
    fmt::print(stderr, "{}\n", e.what());
    return 1;
  }
  return 0;
}
