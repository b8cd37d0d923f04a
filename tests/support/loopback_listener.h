#pragma once
// TCP sockets on 127.0.0.1 at a port the OS picks, and a listener with a
// thread that accepts one connection at a time, hands it to a handler and
// closes it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace velmora::test {

// A TCP socket bound to 127.0.0.1 at a port the OS picks, that port in
// `port`; listening with `backlog` unless that is negative (a bound socket
// that does not listen refuses connections). Throws "<what>: cannot listen"
// when it cannot.
inline int loopback_tcp_socket(std::uint16_t& port, int backlog, const std::string& what = "loopback") {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      (backlog >= 0 && ::listen(fd, backlog) != 0) || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error(what + ": cannot listen");
  }
  port = ntohs(a.sin_port);
  return fd;
}

class LoopbackListener {
 public:
  // Listens at once; throws "<what>: cannot listen" when it cannot.
  explicit LoopbackListener(const std::string& what) : fd_(loopback_tcp_socket(port_, 16, what)) {}
  ~LoopbackListener() {
    stop();
    ::close(fd_);
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::uint16_t port() const { return port_; }

  // Starts accepting; `handle` gets each connected socket, which is closed
  // after it returns.
  void start(std::function<void(int)> handle) {
    handle_ = std::move(handle);
    thread_ = std::thread([this] { serve(); });
  }
  // Stops accepting and waits for the connection in hand. An owner whose
  // handler uses its own members calls this before releasing them.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      handle_(c);
      ::close(c);
    }
  }

  std::uint16_t port_ = 0;  // before fd_: set while fd_ is made
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::function<void(int)> handle_;
  std::thread thread_;
};

}  // namespace velmora::test
