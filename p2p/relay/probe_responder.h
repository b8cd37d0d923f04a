#pragma once
// Answers UDP address probes (p2p/relay_probe.h) on the relay's port number:
// each request gets a reply of the same size carrying the address it came
// from, so the probe cannot amplify traffic.
#include <asio.hpp>

#include <system_error>

namespace velmora::p2p::relay::server {

class ProbeResponder {
 public:
  explicit ProbeResponder(asio::io_context& io) : udp_(io) {}

  // Opens the socket bound to `at` (closing an earlier one first).
  std::error_code bind(const asio::ip::udp::endpoint& at);
  // Answers probes until close().
  asio::awaitable<void> run();
  // On the io_context's thread, or before run().
  void close();

 private:
  asio::ip::udp::socket udp_;
};

}  // namespace velmora::p2p::relay::server
