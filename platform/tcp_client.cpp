// Linux backend: a non-blocking socket waited on with poll.
#include "platform/tcp_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace velmora::platform::tcp_client {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Waits for `events` on `fd` for at most `timeout`; false on time-out.
// Interrupted waits go on with the time that is left.
Result<bool> wait_for(int fd, short events, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    // A negative time would make poll wait without limit. Zero still polls once, so a socket that
    // is already ready is reported even when the time is used up.
    if (left.count() < 0) left = milliseconds(0);
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    // poll also wakes for errors and hang-ups that were not asked for, so true does not mean
    // success; the caller's next call on the socket tells the outcome.
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return Error(os_error_text(errno));
  }
}

// The system's reading of an address literal of `family`; its result, in
// network order, is exactly Asio's bytes of that address.
template <class Address, int Family>
std::optional<Address> parse_literal(const std::string& text) {
  typename Address::bytes_type bytes{};
  static_assert(sizeof bytes == (Family == AF_INET ? sizeof(in_addr) : sizeof(in6_addr)));
  if (::inet_pton(Family, text.c_str(), bytes.data()) != 1) return std::nullopt;
  return Address(bytes);
}

}  // namespace

std::optional<asio::ip::address_v4> parse_ipv4_literal(const std::string& text) {
  return parse_literal<asio::ip::address_v4, AF_INET>(text);
}

std::optional<asio::ip::address_v6> parse_ipv6_literal(const std::string& text) {
  return parse_literal<asio::ip::address_v6, AF_INET6>(text);
}

Result<Connection> Connection::connect(const asio::ip::tcp::endpoint& to, milliseconds timeout) {
  const int fd = ::socket(to.data()->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Error(os_error_text(errno));
  Connection conn(fd);
  if (::connect(fd, to.data(), static_cast<socklen_t>(to.size())) != 0) {
    // An interrupted connect goes on in the background just like one in progress, so it is awaited
    // in the same way and not started again.
    if (errno != EINPROGRESS && errno != EINTR) return Error(os_error_text(errno));
    auto ready = wait_for(fd, POLLOUT, timeout);
    if (!ready.ok()) return ready.error();
    if (!*ready) return Error(os_error_text(ETIMEDOUT));
    // A refused connection makes the socket writable as well, so SO_ERROR has to tell success from
    // failure.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return Error(os_error_text(errno));
    if (err != 0) return Error(os_error_text(err));
  }
  return conn;
}

Status Connection::send_all(std::string_view data, milliseconds wait) {
  // `wait` limits a single pause, not the whole transfer: with 5 seconds and three pauses the call
  // may take nearly 15. After an error, part of the data may already be sent, and the caller is
  // not told how much.
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd_.get(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return Error("failed to write whole buffer");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error(os_error_text(errno));
    auto ready = wait_for(fd_.get(), POLLOUT, wait);
    if (!ready.ok()) return ready.error();
    if (!*ready) return Error(os_error_text(ETIMEDOUT));
  }
  return {};
}

Result<std::size_t> Connection::receive_some(std::span<char> buf, milliseconds wait) {
  // Tries to read first and waits only if nothing is there. `buf` must not be empty, since a
  // zero-length read gives 0, which means the end of the stream to callers.
  for (;;) {
    ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error(os_error_text(errno));
    auto ready = wait_for(fd_.get(), POLLIN, wait);
    if (!ready.ok()) return ready.error();
    if (!*ready) return Error(os_error_text(ETIMEDOUT));
  }
}

}  // namespace velmora::platform::tcp_client
