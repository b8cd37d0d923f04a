#pragma once
// Helpers for direct-path tests: endpoints created inside a test's network
// namespace (their sockets and network thread live there), fresh keys, and
// accepting connections in the background.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "p2p/endpoint.h"
#include "tests/support/loopback_endpoint.h"

namespace velmora::direct_test {

using test::fresh_key;

inline const std::vector<std::string> kAlpns = {"velmora/vnet/0"};

// Runs `f` on a thread that entered the namespace `ns` and returns its result.
template <class F>
auto in_netns(const std::string& ns, F f) -> decltype(f()) {
  std::optional<decltype(f())> out;
  std::string failure;
  std::thread t([&] {
    int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      failure = "cannot enter " + ns;
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    try {
      out.emplace(f());
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  t.join();
  if (!out) throw std::runtime_error(failure);
  return std::move(*out);
}

// An endpoint bound inside `ns`.
inline std::shared_ptr<p2p::Endpoint> endpoint_in(const std::string& ns, p2p::EndpointConfig cfg) {
  return in_netns(ns, [&] {
    auto ep = p2p::Endpoint::bind(cfg);
    if (!ep) throw std::runtime_error("bind: " + ep.message());
    return *ep;
  });
}

// Accepts every incoming connection of `ep` and keeps it, answering each
// datagram with the same bytes.
inline rt::Task<void> echo_server(std::shared_ptr<p2p::Endpoint> ep) {
  auto ex = co_await asio::this_coro::executor;
  while (auto inc = co_await ep->accept()) {
    auto c = co_await inc->accept();
    if (!c) continue;
    rt::spawn(ex, [](p2p::Connection conn) -> rt::Task<void> {
      while (auto d = co_await conn.recv_datagram()) (void)conn.send_datagram(*d);
    }(*c));
  }
}

// echo_server on `rt` for as long as this lives. At the end the endpoint is
// closed and the server is waited for, so that it does not stay suspended
// in accept() holding the endpoint (and its network thread) when the
// runtime stops.
class EchoServer {
 public:
  EchoServer(rt::Runtime& rt, std::shared_ptr<p2p::Endpoint> ep)
      : rt_(rt), ep_(ep), task_(rt.spawn(echo_server(std::move(ep)))) {}
  ~EchoServer() {
    ep_->close();
    (void)rt_.block_on(task_.join());
  }
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

 private:
  rt::Runtime& rt_;
  std::shared_ptr<p2p::Endpoint> ep_;
  rt::JoinHandle<void> task_;
};

}  // namespace velmora::direct_test
