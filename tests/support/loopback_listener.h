#pragma once
// A TCP listener on 127.0.0.1 at a port the OS picks, with a thread that
// accepts one connection at a time, hands it to a handler and closes it.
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

class LoopbackListener {
 public:
  // Listens at once; throws "<what>: cannot listen" when it cannot.
  explicit LoopbackListener(const std::string& what) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error(what + ": cannot listen");
    }
    port_ = ntohs(a.sin_port);
  }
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

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::function<void(int)> handle_;
  std::thread thread_;
};

}  // namespace velmora::test
