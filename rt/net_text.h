#pragma once
// Network endpoints as text, as messages and URLs show them.
#include <asio/ip/tcp.hpp>

#include <string>

namespace velmora::rt {

// "127.0.0.1:47310", or "[::1]:47310" for IPv6.
std::string endpoint_text(const asio::ip::tcp::endpoint& ep);

}  // namespace velmora::rt
