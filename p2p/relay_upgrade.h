#pragma once
// The HTTP/1.1 upgrade that opens a relay session: the client sends
//     GET /relay HTTP/1.1 / Host: ... / Connection: Upgrade / Upgrade: velmora-relay
// and the server answers "101 Switching Protocols"; frames follow
// (p2p/relay_codec.h). Any other answer closes the connection.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "rt/result.h"

namespace velmora::p2p::relay {

inline constexpr std::size_t kMaxHttpHead = 8192;
inline constexpr std::string_view kRelayPath = "/relay";
inline constexpr std::string_view kUpgradeToken = "velmora-relay";

// Offset just past the empty line that ends an HTTP head, or 0 while incomplete.
std::size_t http_head_end(std::span<const std::uint8_t> buf);
// The client's request; `host` is the Host header value.
std::string upgrade_request(std::string_view host);
// Server side: 101 for a valid upgrade request, otherwise the status to answer with.
int check_upgrade_request(std::string_view head);
// The server's answer for `status` (101 keeps the connection, every other closes it).
std::string http_response(int status);
// Client side: ok for "101" with the upgrade token, otherwise why not.
Status check_upgrade_response(std::string_view head);

}  // namespace velmora::p2p::relay
