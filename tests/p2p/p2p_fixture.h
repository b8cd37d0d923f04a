#pragma once
// Helpers for endpoint tests: fresh keys, loopback endpoints, accepting one
// connection, and a UDP link on loopback that can be cut.
#include <poll.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "p2p/endpoint.h"
#include "rt/runtime.h"
#include "tests/support/loopback_endpoint.h"

namespace velmora::p2p::testing {

using velmora::test::addr_of;
using velmora::test::fresh_key;
using velmora::test::loopback_endpoint;

// Accepts one connection on `ep` and returns it (or the handshake error).
inline rt::Task<Result<Connection>> accept_one(std::shared_ptr<Endpoint> ep) {
  auto inc = co_await ep->accept();
  if (!inc) co_return Error("endpoint closed");
  co_return co_await inc->accept();
}

// `dialer` connects to `acceptor` (whose key is `key`) at `addr` on the
// tunnel's protocol while `acceptor` accepts: the dialler's end, and the
// acceptor's (left empty when the dial failed).
inline auto dial(rt::Runtime& rt, const std::shared_ptr<Endpoint>& dialer, std::shared_ptr<Endpoint> acceptor,
                 const PublicKey& key, asio::ip::udp::endpoint addr) {
  auto acc = rt.spawn(accept_one(std::move(acceptor)));
  auto out = rt.block_on(dialer->connect({key, {}, {addr}}, "velmora/vnet/0"));
  decltype(rt.block_on(acc.join())) in;
  if (out) in = rt.block_on(acc.join());
  return std::make_pair(std::move(out), std::move(in));
}

// A UDP relay on loopback between one client and one server. After cut() it
// drops everything, like a peer that has vanished; after cut_way_back() it
// drops only what the server sends, so the client hears nothing more; after
// lose_then_cut_way_out(n) it drops the client's next packet, passes the n
// after it and then drops whatever the client sends until restore_way_out().
// `after_pass`, when given, is shown every packet passed on (on the link's
// thread), with a way to send more the same way.
class LoopbackLink {
 public:
  using Send = std::function<void(std::span<const std::uint8_t>)>;
  using AfterPass = std::function<void(bool from_client, std::span<const std::uint8_t> pkt, const Send& send)>;
  explicit LoopbackLink(asio::ip::udp::endpoint server, AfterPass after_pass = {})
      : server_(server),
        sock_(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        after_pass_(std::move(after_pass)) {
    thread_ = std::thread([this] { run(); });
  }
  ~LoopbackLink() {
    stop_ = true;
    thread_.join();
  }
  LoopbackLink(const LoopbackLink&) = delete;
  LoopbackLink& operator=(const LoopbackLink&) = delete;
  asio::ip::udp::endpoint addr() const { return sock_.local_endpoint(); }
  void cut() { cut_ = true; }
  void cut_way_back() { cut_back_ = true; }
  void lose_then_cut_way_out(int pass) {
    pass_ = pass;
    lose_one_ = true;
  }
  void restore_way_out() { cut_out_ = false; }

 private:
  void run() {
    std::vector<std::uint8_t> buf(2048);
    asio::ip::udp::endpoint client;
    while (!stop_) {
      pollfd pfd{sock_.native_handle(), POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;  // wake up now and then to see stop_
      asio::ip::udp::endpoint from;
      std::error_code ec;
      const std::size_t n = sock_.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec || cut_) continue;
      const bool from_client = from != server_;
      if (!from_client) {
        if (cut_back_ || client.port() == 0) continue;
      } else {
        client = from;
        if (lose_one_.exchange(false) || cut_out_) continue;
        if (pass_ > 0 && --pass_ == 0) cut_out_ = true;
      }
      const asio::ip::udp::endpoint to = from_client ? server_ : client;
      sock_.send_to(asio::buffer(buf.data(), n), to, 0, ec);
      if (after_pass_) {
        after_pass_(from_client, {buf.data(), n}, [&](std::span<const std::uint8_t> more) {
          std::error_code ec2;
          sock_.send_to(asio::buffer(more.data(), more.size()), to, 0, ec2);
        });
      }
    }
  }
  asio::io_context io_;
  asio::ip::udp::endpoint server_;
  asio::ip::udp::socket sock_;
  AfterPass after_pass_;
  std::atomic<bool> stop_{false}, cut_{false}, cut_back_{false}, lose_one_{false}, cut_out_{false};
  std::atomic<int> pass_{0};
  std::thread thread_;
};

}  // namespace velmora::p2p::testing
