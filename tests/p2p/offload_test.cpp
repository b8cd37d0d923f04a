// Packet batching at the socket: runs of equal packets leave as one
// segmented send and arrive as one coalesced read, and must come out as the
// same datagrams in the same order. Also over a link whose device does not
// checksum: older kernels refuse segmented sends there (the endpoint then
// sends one packet at a time), newer ones checksum in software. Packets the
// socket refuses for want of buffer room are counted.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstring>
#include <filesystem>

#include "p2p_fixture.h"
#include "tests/support/netns_endpoint.h"
#include "tests/support/programs.h"

namespace velmora::direct_test {
namespace {

using p2p::testing::accept_one;

// An endpoint configuration bound to `ip` only.
p2p::EndpointConfig config_at(const NodeKey& k, const char* ip) {
  p2p::EndpointConfig c;
  c.key = k;
  c.alpns = kAlpns;
  c.bind_addrs = {asio::ip::udp::endpoint(asio::ip::make_address(ip), 0)};
  return c;
}

using namespace std::chrono_literals;

std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
  return v;
}

// Turns transmit checksum offload of `dev` in namespace `ns` off (on, which
// segmented UDP sends need, is the veth default).
void tx_checksum_off(const std::string& ns, const std::string& dev) {
  in_netns(ns, [&] {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ethtool_value v{ETHTOOL_STXCSUM, 0};
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, dev.c_str(), IFNAMSIZ - 1);
    ifr.ifr_data = reinterpret_cast<char*>(&v);
    int rc = ::ioctl(fd, SIOCETHTOOL, &ifr);
    ::close(fd);
    if (rc != 0) throw std::runtime_error("ETHTOOL_STXCSUM: " + std::string(std::strerror(errno)));
    return 0;
  });
}

// This process's UDP socket bound to the IPv4 address `at`, or -1.
int udp_socket_at(const asio::ip::udp::endpoint& at) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    int type = 0;
    socklen_t type_len = sizeof type;
    sockaddr_in sa{};
    socklen_t sa_len = sizeof sa;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0 || type != SOCK_DGRAM) continue;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &sa_len) != 0 || sa.sin_family != AF_INET) continue;
    if (ntohs(sa.sin_port) == at.port() && ntohl(sa.sin_addr.s_addr) == at.address().to_v4().to_uint()) return fd;
  }
  return -1;
}

// Both ways, bursts of full-sized datagrams (which the sender batches) must
// arrive whole and in order, over a link with and without checksum offload.
TEST(SocketBatching, BurstsArriveWholeWithAndWithoutChecksumOffload) {
  for (bool offload : {true, false}) {
    SCOPED_TRACE(offload ? "offload on" : "offload off");
    e2e::Netns x("ofx"), y("ofy");
    e2e::link(x, "v0", "10.204.0.1/24", y, "v0", "10.204.0.2/24");
    if (!offload) {
      tx_checksum_off(x.name(), "v0");
      tx_checksum_off(y.name(), "v0");
    }
    auto kx = fresh_key(), ky = fresh_key();
    auto ex = endpoint_in(x.name(), config_at(kx, "10.204.0.1"));
    auto ey = endpoint_in(y.name(), config_at(ky, "10.204.0.2"));
    rt::Runtime rt(2);
    auto acc = rt.spawn(accept_one(ex));
    auto at_y = rt.block_on(ey->connect({kx.public_key, std::nullopt, {ex->local_addrs().front()}}, kAlpns[0]));
    ASSERT_TRUE(at_y) << at_y.message();
    auto at_x = rt.block_on(acc.join());
    ASSERT_TRUE(at_x && *at_x);

    for (auto [from, to] : {std::pair{*at_y, at_x->value()}, std::pair{at_x->value(), *at_y}}) {
      const std::size_t size = from.max_datagram_size();
      ASSERT_GE(size, 1150u);
      constexpr int kCount = 300;
      for (int i = 0; i < kCount; ++i) ASSERT_TRUE(from.send_datagram(pattern(size, i)));
      for (int i = 0; i < kCount; ++i) {
        auto d = rt.block_on(rt::timeout(10s, to.recv_datagram()));
        ASSERT_TRUE(d && *d) << "datagram " << i << " did not arrive";
        ASSERT_EQ(**d, pattern(size, i)) << "datagram " << i;
      }
    }
    ex->close();
    ey->close();
  }
}

// A socket whose send buffer is full refuses packets (EAGAIN): they are
// lost, QUIC recovers, and the endpoint counts them. A slow link keeps the
// sent packets queued, and so charged to the socket's tiny buffer.
TEST(SocketBatching, PacketsRefusedForAFullSendBufferAreCounted) {
  e2e::Netns x("sbx"), y("sby");
  e2e::link(x, "v0", "10.205.0.1/24", y, "v0", "10.205.0.2/24");
  auto tc = e2e::run({"tc", "-n", x.name(), "qdisc", "add", "dev", "v0", "root", "tbf", "rate", "1mbit", "burst",
                      "4kb", "latency", "2s"});
  ASSERT_EQ(tc.exit_code, 0) << tc.output;
  auto kx = fresh_key(), ky = fresh_key();
  auto ex = endpoint_in(x.name(), config_at(kx, "10.205.0.1"));
  auto ey = endpoint_in(y.name(), config_at(ky, "10.205.0.2"));
  rt::Runtime rt(2);
  auto acc = rt.spawn(accept_one(ey));
  auto at_x = rt.block_on(ex->connect({ky.public_key, std::nullopt, {ey->local_addrs().front()}}, kAlpns[0]));
  ASSERT_TRUE(at_x) << at_x.message();
  auto at_y = rt.block_on(acc.join());
  ASSERT_TRUE(at_y && *at_y);
  EXPECT_EQ(ex->stats().udp_send_dropped, 0u);

  const int fd = udp_socket_at(ex->local_addrs().front());
  ASSERT_GE(fd, 0);
  const int tiny = 1;  // the kernel's least
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &tiny, sizeof tiny), 0);
  const std::size_t size = at_x->max_datagram_size();
  for (int i = 0; i < 300; ++i) (void)at_x->send_datagram(pattern(size, i));
  EXPECT_TRUE(e2e::wait_until([&] { return ex->stats().udp_send_dropped > 0; }, 10s));
  EXPECT_EQ(ey->stats().udp_send_dropped, 0u);
  ex->close();
  ey->close();
}

}  // namespace
}  // namespace velmora::direct_test
