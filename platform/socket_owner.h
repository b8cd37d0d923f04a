#pragma once
// Which user owns the other end of a loopback TCP connection: the process
// that accepted it (GetExtendedTcpTable on Windows; /proc/net/tcp and
// /proc/net/tcp6 on Linux).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/user.h"
#include "rt/result.h"

namespace velmora::platform::socket_owner {

// An address and port in the IPv6 form (IPv4 as ::ffff:a.b.c.d).
struct Endpoint {
  std::array<std::uint8_t, 16> addr{};
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
  bool any() const;  // the unspecified address, in either form
};

// "0100007F:B8A6" (IPv4) or 32 hex digits and a port (IPv6), as the kernel's
// TCP tables print them: the address words are native 32-bit numbers.
std::optional<Endpoint> parse_table_endpoint(std::string_view text);

// Looks through the texts of the kernel's TCP tables (a header line, then
// one socket a line) for the socket that accepted the connection whose
// ends are `ours` and `theirs`: its owner when it is listed, else the owner
// of the first listener on `theirs` (its address or the unspecified one).
std::optional<user::Id> find_accepting_owner(std::span<const std::string_view> tables, const Endpoint& ours,
                                             const Endpoint& theirs);

// The owner of the accepting side of the connected TCP socket `socket`.
// Errors: the OS message, or "владелец не найден".
Result<user::Id> accepting_owner(int socket);

}  // namespace velmora::platform::socket_owner
