#pragma once
// Helpers for tests and benchmarks that run endpoints in namespaces:
// endpoints created inside a test's network namespace (their sockets and
// network thread live there), fresh keys, and accepting connections in the
// background.
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "p2p/endpoint.h"
#include "tests/support/loopback_endpoint.h"
#include "tests/support/netns.h"

namespace velmora::direct_test {

using test::fresh_key;
using test::in_netns;

inline const std::vector<std::string> kAlpns = {"velmora/vnet/0"};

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

// Accepts one connection of `ep`, keeps it in `*slot` (under `*mu`) and
// answers each of its datagrams with the same bytes.
inline rt::Task<void> accept_into(std::shared_ptr<p2p::Endpoint> ep, p2p::Connection* slot, std::mutex* mu) {
  auto inc = co_await ep->accept();
  if (!inc) co_return;
  auto c = co_await inc->accept();
  if (!c) co_return;
  {
    std::lock_guard lk(*mu);
    *slot = *c;
  }
  while (auto d = co_await c->recv_datagram()) (void)c->send_datagram(*d);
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
