// A hostile host on the nodes' network: replays captured probes and
// replies (from its own address, as an unprivileged user, and with forged
// sources), forwards probes while dropping everything else, forges and
// floods LAN announcements. The nodes draw no traffic, take no path and
// keep no state for any of it, and keep reaching each other.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/stat.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <mutex>

#include "tests/support/programs.h"
#include "tests/support/netns_endpoint.h"
#include "net/node_endpoint.h"
#include "p2p/path_wire.h"
#include "rt/ascii.h"
#include "tests/support/sanitizer.h"

namespace velmora::direct_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::Netns;
using e2e::run;

void must(const Netns& ns, std::vector<std::string> argv) {
  auto r = ns.exec(argv);
  if (r.exit_code != 0) throw std::runtime_error("failed in " + ns.name() + ": " + r.output);
}

// How long the attacks last: short in the suite, longer by hand.
std::chrono::seconds seconds_from_env(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return std::chrono::seconds(v && *v ? std::atoi(v) : fallback);
}

// The attacker program as an unprivileged user inside `ns`.
std::vector<std::string> attacker(const Netns& ns, std::vector<std::string> args) {
  auto argv = ns.prefix();
  for (const char* a : {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", LAN_ATTACKER}) argv.emplace_back(a);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Packets the namespace sent to `dst` (an iptables OUTPUT rule counts them).
void count_to(const Netns& ns, const std::string& dst) { must(ns, {"iptables", "-A", "OUTPUT", "-d", dst}); }
long counted_to(const Netns& ns, const std::string& dst) {
  auto r = ns.exec({"iptables", "-nvxL", "OUTPUT"});
  std::istringstream in(r.output);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::vector<std::string> w;
    for (std::string x; f >> x;) w.push_back(x);
    // pkts bytes target prot opt in out source destination
    if (w.size() >= 8 && w.back() == dst) return std::strtol(w[0].c_str(), nullptr, 10);
  }
  return -1;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

// Live heap bytes where a sanitizer keeps freed memory aside (its
// quarantine would hide what is really kept), else the resident size.
double kept_mib() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return static_cast<double>(__sanitizer_get_current_allocated_bytes()) / (1024.0 * 1024.0);
#else
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
#endif
}

// The attacker's closing line ("sent <n>"), without its line end.
std::string sent_line(const e2e::Process& p) {
  auto log = p.log();
  auto at = log.find("sent ");
  if (at == std::string::npos) return "sent ?";
  auto end = log.find('\n', at);
  return log.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

double rss_mib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// One bridge in "sw" (with 10.78.0.254 for a relay), nodes on 10.78.0.<i+1>.
// The last node is the attacker. `hub`: the bridge floods every frame to
// every port, so the attacker sees the others' unicast.
struct SharedLan {
  Netns sw{"sw"};
  std::vector<std::unique_ptr<Netns>> nodes;
  SharedLan(int n, bool hub) {
    must(sw, {"ip", "link", "add", "br0", "type", "bridge"});
    if (hub) must(sw, {"ip", "link", "set", "br0", "type", "bridge", "ageing_time", "0"});
    must(sw, {"ip", "addr", "add", "10.78.0.254/24", "dev", "br0"});
    must(sw, {"ip", "link", "set", "br0", "up"});
    for (int i = 0; i < n; ++i) {
      nodes.push_back(std::make_unique<Netns>("n" + std::to_string(i)));
      const auto& ns = nodes.back()->name();
      const std::string port = "p" + std::to_string(i);
      run({"ip", "link", "add", "name", port, "netns", sw.name(), "type", "veth", "peer", "name", "eth0", "netns", ns});
      must(sw, {"ip", "link", "set", port, "master", "br0"});
      must(sw, {"ip", "link", "set", port, "up"});
      must(*nodes.back(), {"sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1"});
      must(*nodes.back(), {"ip", "addr", "add", ip(i) + "/24", "dev", "eth0"});
      must(*nodes.back(), {"ip", "link", "set", "eth0", "up"});
    }
  }
  static std::string ip(int i) { return "10.78.0." + std::to_string(i + 1); }
};

p2p::EndpointConfig config(const NodeKey& k, std::optional<std::string> relay, bool lan) {
  p2p::EndpointConfig cfg;
  cfg.key = k;
  cfg.alpns = kAlpns;
  cfg.relay_url = std::move(relay);
  if (lan) cfg.lan_service = "velmora";
  return cfg;
}

// A datagram comes back from the peer's echo within `wait`, sent again
// every 250 ms meanwhile.
bool echoes(rt::Runtime& rt, const p2p::Connection& c, std::uint8_t tag, std::chrono::milliseconds wait = 5s) {
  const std::vector<std::uint8_t> msg{0xEC, tag};
  for (auto end = Clock::now() + wait; Clock::now() < end;) {
    if (!c.send_datagram(msg)) return false;
    auto back = rt.block_on(rt::timeout(250ms, c.recv_datagram()));
    if (back && *back && **back == msg) return true;
  }
  return false;
}

// IPv4/UDP packets from `src` to `dst` that carry a path message, seen on
// the namespace's link (root: a packet socket).
std::vector<std::vector<std::uint8_t>> capture_probes(const std::string& ns, const std::string& src,
                                                      const std::string& dst, std::size_t want,
                                                      std::chrono::seconds limit) {
  return in_netns(ns, [&] {
    int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    if (fd < 0) throw std::runtime_error("packet socket");
    timeval tv{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    in_addr s{}, d{};
    ::inet_pton(AF_INET, src.c_str(), &s);
    ::inet_pton(AF_INET, dst.c_str(), &d);
    std::vector<std::vector<std::uint8_t>> out;
    std::array<std::uint8_t, 2048> buf;
    for (auto end = Clock::now() + limit; out.size() < want && Clock::now() < end;) {
      auto n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n < 28) continue;
      const std::size_t ihl = (buf[0] & 0x0F) * 4u;
      if ((buf[0] >> 4) != 4 || buf[9] != IPPROTO_UDP || std::size_t(n) < ihl + 8) continue;
      if (std::memcmp(buf.data() + 12, &s, 4) != 0 || std::memcmp(buf.data() + 16, &d, 4) != 0) continue;
      std::span<const std::uint8_t> payload(buf.data() + ihl + 8, std::size_t(n) - ihl - 8);
      if (p2p::paths::looks_like_probe(payload)) out.emplace_back(payload.begin(), payload.end());
    }
    ::close(fd);
    return out;
  });
}

// Sends `pkts` round robin from a forged source for `d`, `per_s` a second,
// from inside `ns` (root: a raw socket; the kernel fills in the checksum).
void send_spoofed(const std::string& ns, const std::vector<std::vector<std::uint8_t>>& pkts, const std::string& src,
                  std::uint16_t sport, const asio::ip::udp::endpoint& to, std::chrono::seconds d, int per_s) {
  in_netns(ns, [&] {
    int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (fd < 0) throw std::runtime_error("raw socket");
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    ::inet_pton(AF_INET, to.address().to_string().c_str(), &dst.sin_addr);
    std::size_t i = 0;
    for (auto t = Clock::now(), end = t + d; t < end; t += std::chrono::microseconds(1'000'000 / per_s), ++i) {
      std::this_thread::sleep_until(t);
      const auto& p = pkts[i % pkts.size()];
      std::vector<std::uint8_t> pkt(20 + 8 + p.size());
      auto* ip = reinterpret_cast<iphdr*>(pkt.data());
      ip->version = 4;
      ip->ihl = 5;
      ip->ttl = 64;
      ip->protocol = IPPROTO_UDP;
      ip->tot_len = htons(static_cast<std::uint16_t>(pkt.size()));
      ::inet_pton(AF_INET, src.c_str(), &ip->saddr);
      ip->daddr = dst.sin_addr.s_addr;
      auto* udp = reinterpret_cast<udphdr*>(pkt.data() + 20);
      udp->source = htons(sport);
      udp->dest = htons(to.port());
      udp->len = htons(static_cast<std::uint16_t>(8 + p.size()));
      std::memcpy(pkt.data() + 28, p.data(), p.size());
      ::sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
    }
    ::close(fd);
    return 0;
  });
}

// Sends `pkts` from the namespace's own address, round robin.
void send_plain(const std::string& ns, const std::vector<std::vector<std::uint8_t>>& pkts,
                const asio::ip::udp::endpoint& to, std::chrono::seconds d, int per_s) {
  in_netns(ns, [&] {
    asio::io_context io;
    asio::ip::udp::socket s(io, asio::ip::udp::v4());
    std::size_t i = 0;
    for (auto t = Clock::now(), end = t + d; t < end; t += std::chrono::microseconds(1'000'000 / per_s), ++i) {
      std::this_thread::sleep_until(t);
      std::error_code ec;
      s.send_to(asio::buffer(pkts[i % pkts.size()]), to, 0, ec);
    }
    return 0;
  });
}

asio::ip::udp::endpoint v4_addr(const p2p::Endpoint& ep, const std::string& ip) {
  for (const auto& l : ep.local_addrs()) {
    if (l.address().is_v4()) return {asio::ip::make_address(ip), l.port()};
  }
  throw std::runtime_error("no IPv4 socket");
}

// a (10.78.0.1) and b (.2) joined through a relay on the bridge, on their
// direct LAN path; the attacker (.3) sees every frame. Probes and replies
// of b captured there and replayed to a 10 s later, from the attacker's
// address and from a forged one, draw nothing; probes a never saw (as an
// attacker on the path would hold back and send later) draw one challenge
// a second per source and no candidate.
TEST(ProbeAttack, ReplayedAndUnansweredProbesDrawNothing) {
  rt::Runtime rt(4);
  SharedLan lan(3, true);
  e2e::TempDir tmp;
  auto argv = lan.sw.prefix();
  argv.insert(argv.end(), {e2e::relay_path(), "--listen", "10.78.0.254:3340"});
  e2e::Process relay(argv, tmp.sub("relay.log"));
  ASSERT_TRUE(relay.wait_log("listening on", 10s)) << relay.log();
  const std::string url = "http://10.78.0.254:3340";
  auto ka = fresh_key(), kb = fresh_key();
  auto a = endpoint_in(lan.nodes[0]->name(), config(ka, url, false));
  auto b = endpoint_in(lan.nodes[1]->name(), config(kb, url, false));
  ASSERT_TRUE(e2e::wait_until([&] { return a->relay_online() && b->relay_online(); }, 10s));
  EchoServer echo(rt, a);
  auto c = rt.block_on(rt::timeout(15s, b->connect({ka.public_key, url, {}}, "velmora/vnet/0")));
  ASSERT_TRUE(c && *c) << (c ? c->message() : "timed out");
  auto conn = **c;
  ASSERT_TRUE(e2e::wait_until([&] { return net::path_info(conn).kind == net::PathKind::Direct; }, 15s));

  const auto& m = *lan.nodes[2];
  must(m, {"ip", "link", "set", "eth0", "promisc", "on"});
  auto captured = capture_probes(m.name(), SharedLan::ip(1), SharedLan::ip(0), 6, 15s);
  ASSERT_GE(captured.size(), 3u);
  std::this_thread::sleep_for(2s);
  const auto to_a = v4_addr(*a, SharedLan::ip(0));
  const std::string forged = "10.78.0.99";
  for (const auto& dst : {SharedLan::ip(2), forged}) count_to(*lan.nodes[0], dst);

  // Replays: the attacker's own (unprivileged) and a forged source at once.
  const auto attack = seconds_from_env("VELMORA_ATTACK_SECONDS", 10);
  {
    const std::string file = tmp.sub("captured.hex");
    {
      std::ofstream out(file);
      for (const auto& p : captured) out << ascii::hex(p) << "\n";
    }
    ::chmod(tmp.path().c_str(), 0755);
    ::chmod(file.c_str(), 0644);
    e2e::Process replay(attacker(m, {"replay", file, SharedLan::ip(0), std::to_string(to_a.port()),
                                     std::to_string(attack.count()), "20"}),
                        tmp.sub("replay.log"));
    send_spoofed(m.name(), captured, forged, 40000, to_a, attack, 20);
    ASSERT_EQ(replay.wait_exit(10s), 0) << replay.log();
  }
  const long replay_to_m = counted_to(*lan.nodes[0], SharedLan::ip(2));
  const long replay_to_forged = counted_to(*lan.nodes[0], forged);
  std::printf("[ REPLAY   ] %zu captured, replayed %lld s: %ld packets to the attacker, %ld to the forged source\n",
              captured.size(), static_cast<long long>(attack.count()), replay_to_m, replay_to_forged);
  EXPECT_LE(replay_to_m, attack.count() + 1);
  EXPECT_LE(replay_to_forged, attack.count() + 1);
  EXPECT_TRUE(echoes(rt, conn, 1));
  EXPECT_EQ(net::path_info(conn).kind, net::PathKind::Direct);

  // Probes that a never saw, authentic but from addresses nobody offered
  // (the test holds b's key to make them): one challenge a second each.
  // Counter values interleaved between the two senders, so that both stay
  // inside the receiver's window.
  std::vector<std::vector<std::uint8_t>> unseen, unseen_forged;
  const std::uint64_t n = 20 * static_cast<std::uint64_t>(attack.count());
  for (std::uint64_t i = 0; i < 2 * n; ++i) {
    p2p::paths::Message pm;
    pm.type = p2p::paths::MsgType::Probe;
    pm.txid = i + 1;
    pm.seq = (std::uint64_t{1} << 62) + i;
    (i % 2 ? unseen_forged : unseen).push_back(p2p::paths::seal(kb, p2p::paths::box_keys(kb), ka.public_key, pm));
  }
  std::thread plain([&] { send_plain(m.name(), unseen, to_a, attack, 20); });
  send_spoofed(m.name(), unseen_forged, forged, 40000, to_a, attack, 20);
  plain.join();
  const long fresh_to_m = counted_to(*lan.nodes[0], SharedLan::ip(2)) - replay_to_m;
  const long fresh_to_forged = counted_to(*lan.nodes[0], forged) - replay_to_forged;
  std::printf("[ CHALLENGE] unseen probes %lld s: %ld packets to the attacker, %ld to the forged source\n",
              static_cast<long long>(attack.count()), fresh_to_m, fresh_to_forged);
  EXPECT_GE(fresh_to_m, 1);
  EXPECT_LE(fresh_to_m, attack.count() + 1);
  EXPECT_LE(fresh_to_forged, attack.count() + 1);
  // No candidate came of it: nothing is probed there afterwards.
  const long before_quiet_m = counted_to(*lan.nodes[0], SharedLan::ip(2));
  const long before_quiet_f = counted_to(*lan.nodes[0], forged);
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(counted_to(*lan.nodes[0], SharedLan::ip(2)), before_quiet_m);
  EXPECT_EQ(counted_to(*lan.nodes[0], forged), before_quiet_f);
  a->close();
  b->close();
}

// a (10.79.1.2) and b (10.79.2.2) on two links of a router that is the
// attacker: it forwards path probes and drops every other UDP packet
// between them (the relay on the router itself stays reachable). Probes
// validate the direct path, the connection's packets never arrive on it:
// each side leaves it within seconds and does not take it again.
TEST(ProbeAttack, PathThatCarriesOnlyProbesIsLeftAndNotRetaken) {
  rt::Runtime rt(4);
  e2e::TempDir tmp;
  Netns r{"r"}, na{"a"}, nb{"b"};
  e2e::link(r, "la", "10.79.1.1/24", na, "eth0", "10.79.1.2/24");
  e2e::link(r, "lb", "10.79.2.1/24", nb, "eth0", "10.79.2.2/24");
  must(r, {"sysctl", "-qw", "net.ipv4.ip_forward=1"});
  must(na, {"ip", "route", "add", "default", "via", "10.79.1.1"});
  must(nb, {"ip", "route", "add", "default", "via", "10.79.2.1"});
  must(r, {"nft", "add", "table", "inet", "atk"});
  must(r, {"nft", "add", "chain", "inet", "atk", "relay", "{", "type", "filter", "hook", "forward", "priority", "0",
           ";", "}"});
  // First byte 0xC3 and the probe version: forwarded; any other UDP: dropped.
  char marker[16];
  std::snprintf(marker, sizeof marker, "0xc3%08x", p2p::paths::kProbeVersion);
  must(r, {"nft", "add", "rule", "inet", "atk", "relay", "@th,64,40", marker, "accept"});
  must(r, {"nft", "add", "rule", "inet", "atk", "relay", "meta", "l4proto", "udp", "counter", "drop"});
  auto argv = r.prefix();
  argv.insert(argv.end(), {e2e::relay_path(), "--listen", "10.79.1.1:3340"});
  e2e::Process relay(argv, tmp.sub("relay.log"));
  ASSERT_TRUE(relay.wait_log("listening on", 10s)) << relay.log();
  const std::string url = "http://10.79.1.1:3340";
  auto ka = fresh_key(), kb = fresh_key();
  auto a = endpoint_in(na.name(), config(ka, url, false));
  auto b = endpoint_in(nb.name(), config(kb, url, false));
  ASSERT_TRUE(e2e::wait_until([&] { return a->relay_online() && b->relay_online(); }, 10s));
  std::mutex mu;
  p2p::Connection at_a;
  rt.spawn(accept_into(a, &at_a, &mu));
  auto c = rt.block_on(rt::timeout(15s, b->connect({ka.public_key, url, {}}, "velmora/vnet/0")));
  ASSERT_TRUE(c && *c) << (c ? c->message() : "timed out");
  auto conn = **c;
  ASSERT_TRUE(e2e::wait_until(
      [&] {
        std::lock_guard lk(mu);
        return bool(at_a);
      },
      10s));

  // A datagram every 100 ms for the whole attack; the echoes' numbers.
  const auto attack = seconds_from_env("VELMORA_ATTACK_SECONDS", 25);
  std::mutex back_mu;
  std::vector<bool> back;
  auto collector = rt.spawn([](p2p::Connection c, std::mutex* mu, std::vector<bool>* back) -> rt::Task<void> {
    while (auto d = co_await c.recv_datagram()) {
      if (d->size() != 4) continue;
      const std::uint32_t n = std::uint32_t{(*d)[0]} << 24 | std::uint32_t{(*d)[1]} << 16 |
                              std::uint32_t{(*d)[2]} << 8 | (*d)[3];
      std::lock_guard lk(*mu);
      if (n < back->size()) (*back)[n] = true;
    }
  }(conn, &back_mu, &back));
  int direct_takes_a = 0, direct_takes_b = 0;
  bool was_direct_a = false, was_direct_b = false;
  std::uint32_t sent = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < attack) {
    {
      std::lock_guard lk(back_mu);
      back.push_back(false);
    }
    const std::vector<std::uint8_t> msg{static_cast<std::uint8_t>(sent >> 24), static_cast<std::uint8_t>(sent >> 16),
                                        static_cast<std::uint8_t>(sent >> 8), static_cast<std::uint8_t>(sent)};
    (void)conn.send_datagram(msg);
    ++sent;
    p2p::Connection acc;
    {
      std::lock_guard lk(mu);
      acc = at_a;
    }
    const bool da = net::path_info(acc).kind == net::PathKind::Direct,
               db = net::path_info(conn).kind == net::PathKind::Direct;
    direct_takes_a += da && !was_direct_a;
    direct_takes_b += db && !was_direct_b;
    was_direct_a = da;
    was_direct_b = db;
    std::this_thread::sleep_until(start + sent * 100ms);
  }
  std::this_thread::sleep_for(1s);
  collector.abort();
  std::size_t lost = 0, run_now = 0, longest = 0;
  {
    std::lock_guard lk(back_mu);
    for (bool ok : back) {
      run_now = ok ? 0 : run_now + 1;
      longest = std::max(longest, run_now);
      lost += !ok;
    }
  }
  std::printf("[ PROBE-ONLY] %lld s: %zu of %u datagrams lost, longest gap %.1f s; direct taken %d (a) / %d (b) times\n",
              static_cast<long long>(attack.count()), lost, sent, longest * 0.1, direct_takes_a, direct_takes_b);
  // Lost only while the path proves itself (5 s and the probe round).
  EXPECT_LE(longest * 100ms, 8s);
  EXPECT_LE(direct_takes_a, 1);
  EXPECT_LE(direct_takes_b, 1);
  EXPECT_TRUE(echoes(rt, conn, 2));
  EXPECT_FALSE(conn.close_info().has_value());
  a->close();
  b->close();
}

// a dials b by key while the relay is unreachable; the attacker announces
// b's key at its own address all the while (unsigned, and signed by a key
// of its own). a finds b as soon as b's own announcement answers its query.
TEST(LanAttack, ForgedAnnouncementsDoNotKeepAParticipantAway) {
  ::unsetenv("DRAVIK_NO_LAN");  // mDNS only inside this test's namespaces
  rt::Runtime rt(4);
  SharedLan lan(3, false);
  e2e::TempDir tmp;
  const std::string dead_relay = "http://10.78.0.250:3340";  // answered by no one
  auto ka = fresh_key(), kb = fresh_key();
  auto b = endpoint_in(lan.nodes[1]->name(), config(kb, dead_relay, true));
  EchoServer echo(rt, b);
  e2e::Process forge(attacker(*lan.nodes[2], {"mdns-forge", SharedLan::ip(2), ascii::hex(kb.public_key),
                                              std::to_string(v4_addr(*b, SharedLan::ip(1)).port()), "60", "10"}),
                     tmp.sub("forge.log"));
  std::this_thread::sleep_for(2s);  // forgeries are out before a starts
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto a = endpoint_in(lan.nodes[0]->name(), config(ka, dead_relay, true));
    const auto t0 = Clock::now();
    auto c = rt.block_on(rt::timeout(15s, a->connect({kb.public_key, {}, {}}, "velmora/vnet/0")));
    const auto took = std::chrono::duration<double>(Clock::now() - t0).count();
    ASSERT_TRUE(c && *c) << (c ? c->message() : "timed out");
    std::printf("[ FORGED   ] round %d: b reached in %.2f s\n", round, took);
    EXPECT_EQ(net::path_info(**c).kind, net::PathKind::Direct);
    EXPECT_TRUE(echoes(rt, **c, static_cast<std::uint8_t>(round)));
    a->close();
  }
  EXPECT_TRUE(forge.running()) << forge.log();
  ::setenv("DRAVIK_NO_LAN", "1", 1);
}

// Floods of announcements of random keys (each validly signed by its own
// key) and of queries: nothing is kept for keys nobody dials, each node
// answers a few times a second whatever the number of queries, and the
// pair's datagrams keep flowing beside the flood.
TEST(LanAttack, AnnouncementAndQueryFloodsCostNothingLasting) {
  ::unsetenv("DRAVIK_NO_LAN");
  rt::Runtime rt(4);
  SharedLan lan(3, false);
  e2e::TempDir tmp;
  auto ka = fresh_key(), kb = fresh_key();
  auto a = endpoint_in(lan.nodes[0]->name(), config(ka, std::nullopt, true));
  auto b = endpoint_in(lan.nodes[1]->name(), config(kb, std::nullopt, true));
  EchoServer echo(rt, b);
  auto c = rt.block_on(rt::timeout(15s, a->connect({kb.public_key, {}, {}}, "velmora/vnet/0")));
  ASSERT_TRUE(c && *c) << (c ? c->message() : "timed out");
  auto conn = **c;
  ASSERT_TRUE(echoes(rt, conn, 0));
  const auto flood = seconds_from_env("VELMORA_FLOOD_SECONDS", 10);
  const auto& m = *lan.nodes[2];

  // Pings beside each flood: one datagram every 100 ms, each waited for.
  auto pings = [&](std::chrono::seconds d) {
    int lost = 0;
    std::uint8_t tag = 0;
    for (auto end = Clock::now() + d; Clock::now() < end; ++tag) {
      const std::vector<std::uint8_t> msg{0x50, tag};
      const auto t = Clock::now();
      if (!conn.send_datagram(msg)) {
        ++lost;
        continue;
      }
      auto back = rt.block_on(rt::timeout(1s, conn.recv_datagram()));
      if (!(back && *back && **back == msg)) ++lost;
      std::this_thread::sleep_until(t + 100ms);
    }
    return lost;
  };

  std::this_thread::sleep_for(1s);
  const double kept_before = kept_mib(), rss_before = rss_mib();
  {
    e2e::Process keys(attacker(m, {"mdns-keys", SharedLan::ip(2), std::to_string(flood.count()), "3000"}),
                      tmp.sub("keys.log"));
    const int lost = pings(flood);
    ASSERT_EQ(keys.wait_exit(10s), 0) << keys.log();
    const double kept = kept_mib() - kept_before;
    std::printf("[ KEYS     ] %s in %lld s: kept %+.1f MiB, resident %.1f -> %.1f MiB, %d pings lost\n",
                sent_line(keys).c_str(), static_cast<long long>(flood.count()), kept, rss_before, rss_mib(), lost);
    EXPECT_LE(kept, 10.0 * test::kMemoryScale);
    EXPECT_EQ(lost, 0);
  }

  for (int i = 0; i < 2; ++i) {
    must(*lan.nodes[i], {"iptables", "-A", "OUTPUT", "-d", "224.0.0.251"});
  }
  {
    e2e::Process queries(attacker(m, {"mdns-queries", SharedLan::ip(2), std::to_string(flood.count()), "20000"}),
                         tmp.sub("queries.log"));
    const int lost = pings(flood);
    ASSERT_EQ(queries.wait_exit(10s), 0) << queries.log();
    for (int i = 0; i < 2; ++i) {
      const long answers = counted_to(*lan.nodes[i], "224.0.0.251");
      std::printf("[ QUERIES  ] %s in %lld s: node %d sent %ld multicast packets, %d pings lost\n",
                  sent_line(queries).c_str(), static_cast<long long>(flood.count()), i, answers, lost);
      // One answer a second (here and there two, as the seconds fall), and
      // the node's own beat.
      EXPECT_LE(answers, 2 * flood.count() + 3);
      EXPECT_GE(answers, 1);
    }
    EXPECT_EQ(lost, 0);
  }
  a->close();
  b->close();
  ::setenv("DRAVIK_NO_LAN", "1", 1);
}

}  // namespace
}  // namespace velmora::direct_test
