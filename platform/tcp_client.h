#pragma once
// A blocking TCP client connection with a time limit on every wait, and the
// system's reading of numeric address literals.
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/fd.h"
#include "rt/result.h"

namespace velmora::platform::tcp_client {

// "a.b.c.d" and IPv6 literals (without a scope) as the system's own parser
// reads them; nothing for anything else.
std::optional<asio::ip::address_v4> parse_ipv4_literal(const std::string& text);
std::optional<asio::ip::address_v6> parse_ipv6_literal(const std::string& text);

class Connection {
 public:
  // Connects to `to` within `timeout`. Errors are OS messages (a time-out
  // included).
  static Result<Connection> connect(const asio::ip::tcp::endpoint& to, std::chrono::milliseconds timeout);

  Connection(Connection&& other) noexcept = default;
  Connection& operator=(Connection&&) = delete;

  // Sends all of `data`, waiting at most `wait` each time there is no room.
  // Errors: OS messages, "failed to write whole buffer".
  Status send_all(std::string_view data, std::chrono::milliseconds wait);

  // Receives what has arrived into `buf`, waiting at most `wait` for it;
  // 0 at the end of the stream. Errors are OS messages.
  Result<std::size_t> receive_some(std::span<char> buf, std::chrono::milliseconds wait);

  // The socket, for look-ups such as socket_owner::accepting_owner.
  int native_handle() const { return fd_.get(); }

 private:
  explicit Connection(int fd) : fd_(fd) {}
  UniqueFd fd_;
};

}  // namespace velmora::platform::tcp_client
