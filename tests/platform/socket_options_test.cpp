// Socket options on real sockets: each one read back from the system, the
// reset on close seen by the other end.
#include "platform/socket_options.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fd.h"

namespace velmora::platform::sockopt {
namespace {

int option(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(::getsockopt(fd, level, name, &v, &len), 0) << errno;
  return v;
}

TEST(SocketOptions, UdpOptionsTakeEffect) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(fd.valid());
  set_buffers(fd.get(), 4 << 20);
  // The system reports twice what was asked (its bookkeeping); at least the
  // size asked for, as the tests run privileged.
  EXPECT_GE(option(fd.get(), SOL_SOCKET, SO_RCVBUF), 4 << 20);
  EXPECT_GE(option(fd.get(), SOL_SOCKET, SO_SNDBUF), 4 << 20);
  ASSERT_TRUE(enable_udp_coalescing(fd.get()));
  EXPECT_EQ(option(fd.get(), IPPROTO_UDP, UDP_GRO), 1);
  set_reuse_port(fd.get());
  EXPECT_EQ(option(fd.get(), SOL_SOCKET, SO_REUSEPORT), 1);
}

TEST(SocketOptions, TcpOptionsTakeEffectAndResetOnClose) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener.valid());
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  socklen_t alen = sizeof a;
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &alen), 0);
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  UniqueFd server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(server.valid());

  set_tcp_keepalive(client.get(), 30, 10, 3);
  EXPECT_EQ(option(client.get(), IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(option(client.get(), IPPROTO_TCP, TCP_KEEPINTVL), 10);
  EXPECT_EQ(option(client.get(), IPPROTO_TCP, TCP_KEEPCNT), 3);
  set_tcp_user_timeout(client.get(), 60000);
  EXPECT_EQ(option(client.get(), IPPROTO_TCP, TCP_USER_TIMEOUT), 60000);
  set_tcp_unsent_limit(client.get(), 256 * 1024);
  EXPECT_EQ(option(client.get(), IPPROTO_TCP, TCP_NOTSENT_LOWAT), 256 * 1024);

  // Unread data at our end would make any close a reset; none here, so the
  // reset is the option's doing.
  set_reset_on_close(client.get());
  client.reset();
  char b;
  errno = 0;
  EXPECT_EQ(::recv(server.get(), &b, 1, 0), -1);
  EXPECT_EQ(errno, ECONNRESET);
}

}  // namespace
}  // namespace velmora::platform::sockopt
