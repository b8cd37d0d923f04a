#include "p2p/relay/probe_responder.h"

#include <array>
#include <cstdint>

#include "p2p/relay_probe.h"

namespace velmora::p2p::relay::server {

std::error_code ProbeResponder::bind(const asio::ip::udp::endpoint& at) {
  std::error_code ec;
  udp_.close(ec);
  udp_.open(at.protocol(), ec);
  if (ec) return ec;
  udp_.bind(at, ec);
  if (ec) return ec;
  udp_.non_blocking(true, ec);
  return {};
}

void ProbeResponder::close() {
  std::error_code ec;
  udp_.close(ec);
}

asio::awaitable<void> ProbeResponder::run() {
  std::array<std::uint8_t, 256> buf;
  asio::ip::udp::endpoint from;
  for (;;) {
    std::error_code ec;
    std::size_t n = co_await udp_.async_receive_from(asio::buffer(buf), from,
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !udp_.is_open()) co_return;
    if (ec) continue;
    auto id = p2p::relay::parse_probe_request({buf.data(), n});
    if (!id) continue;
    // The reply is no larger than the request: the probe cannot amplify traffic.
    const auto reply = p2p::relay::encode_probe_reply(*id, from);
    udp_.send_to(asio::buffer(reply), from, 0, ec);
  }
}

}  // namespace velmora::p2p::relay::server
