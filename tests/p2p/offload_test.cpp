// Packet batching at the socket: runs of equal packets leave as one
// segmented send and arrive as one coalesced read, and must come out as the
// same datagrams in the same order. Also over a link whose device does not
// checksum: older kernels refuse segmented sends there (the endpoint then
// sends one packet at a time), newer ones checksum in software.
#include <gtest/gtest.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <cstring>

#include "direct_support.h"
#include "e2e_support.h"

namespace velmora::direct_test {
namespace {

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

rt::Task<Result<p2p::Connection>> accept_one(std::shared_ptr<p2p::Endpoint> ep) {
  auto inc = co_await ep->accept();
  if (!inc) co_return Error("endpoint closed");
  co_return co_await inc->accept();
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
    auto cfg = [](const NodeKey& k, const char* ip) {
      p2p::EndpointConfig c;
      c.key = k;
      c.alpns = kAlpns;
      c.bind_addrs = {asio::ip::udp::endpoint(asio::ip::make_address(ip), 0)};
      return c;
    };
    auto ex = endpoint_in(x.name(), cfg(kx, "10.204.0.1"));
    auto ey = endpoint_in(y.name(), cfg(ky, "10.204.0.2"));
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

}  // namespace
}  // namespace velmora::direct_test
