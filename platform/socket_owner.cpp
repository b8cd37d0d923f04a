// Linux backend: the socket's two ends, looked up in /proc/net/tcp{,6}.
#include "platform/socket_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "rt/ascii.h"

namespace velmora::platform::socket_owner {
namespace {

// `ipv4` (4 bytes, network order) as an IPv4-mapped IPv6 address, the form
// every endpoint is compared in.
void set_mapped_ipv4(Endpoint& e, const void* ipv4) {
  e.addr = {};
  e.addr[10] = e.addr[11] = 0xff;
  std::memcpy(e.addr.data() + 12, ipv4, 4);
}

// Brings either address family to the 16-byte form, so an IPv4 end can be compared with rows of
// both tables. The port is turned to host order, as parse_table_endpoint gives it.
std::optional<Endpoint> endpoint_of(const sockaddr_storage& ss) {
  Endpoint e;
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    set_mapped_ipv4(e, &a.sin_addr);
    e.port = ntohs(a.sin_port);
    return e;
  }
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    std::memcpy(e.addr.data(), &a.sin6_addr, 16);
    e.port = ntohs(a.sin6_port);
    return e;
  }
  return std::nullopt;
}

}  // namespace

bool Endpoint::any() const {
  static const std::array<std::uint8_t, 16> zero{};
  static const std::array<std::uint8_t, 16> mapped_zero{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
  return addr == zero || addr == mapped_zero;
}

std::optional<Endpoint> parse_table_endpoint(std::string_view s) {
  auto colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view hex = s.substr(0, colon);
  // Eight digits are one 32-bit word (IPv4), 32 digits are four words (IPv6); other lengths are
  // refused before any digit is read.
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  Endpoint e;
  std::array<std::uint8_t, 16> raw{};
  for (std::size_t w = 0; w < hex.size() / 8; ++w) {
    std::uint32_t word = 0;
    for (char c : hex.substr(w * 8, 8)) {
      const int d = ascii::hex_digit(c);
      if (d < 0) return std::nullopt;
      word = (word << 4) | static_cast<std::uint32_t>(d);
    }
    std::memcpy(raw.data() + 4 * w, &word, 4);
  }
  if (hex.size() == 8) {
    set_mapped_ipv4(e, raw.data());
  } else {
    e.addr = raw;
  }
  unsigned long port = 0;
  std::string_view ps = s.substr(colon + 1);
  // Four hex digits at most keep the value within 16 bits. The port is printed as a plain number,
  // so no byte swap follows: "B8A6" is 47270.
  if (ps.empty() || ps.size() > 4) return std::nullopt;
  for (char c : ps) {
    const int d = ascii::hex_digit(c);
    if (d < 0) return std::nullopt;
    port = port * 16 + static_cast<unsigned long>(d);
  }
  e.port = static_cast<std::uint16_t>(port);
  return e;
}

std::optional<user::Id> find_accepting_owner(std::span<const std::string_view> tables, const Endpoint& ours,
                                             const Endpoint& theirs) {
  std::optional<user::Id> listener;
  for (std::string_view table : tables) {
    std::istringstream in{std::string(table)};
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, loc, rem, st, queues, timer, retr;
      unsigned long uid = 0;
      // The two queue sizes share one field and so do the timer's two values, which makes the uid
      // the eighth. A line too short to reach it is skipped.
      if (!(fields >> sl >> loc >> rem >> st >> queues >> timer >> retr >> uid)) continue;
      auto l = parse_table_endpoint(loc);
      auto r = parse_table_endpoint(rem);
      if (!l || !r) continue;
      // The socket that accepted our connection: exact, and what we talk to.
      if (*l == theirs && *r == ours) return static_cast<user::Id>(uid);
      // State "0A" is LISTEN. The first match is only remembered, because an exact match on a
      // later line or in the second table must still win.
      if (st == "0A" && l->port == theirs.port && (l->addr == theirs.addr || l->any()) && !listener)
        listener = static_cast<user::Id>(uid);
    }
  }
  return listener;
}

Result<user::Id> accepting_owner(int socket) {
  sockaddr_storage local{}, peer{};
  socklen_t llen = sizeof local, plen = sizeof peer;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &llen) != 0 ||
      ::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &plen) != 0)
    return Error(os_error_text(errno));
  auto ours = endpoint_of(local);
  auto theirs = endpoint_of(peer);
  if (!ours || !theirs) return Error("владелец не найден");

  // The views in `tables` point into these strings, so the strings must stay alive and unchanged
  // during the search.
  std::string texts[2];
  const char* files[2] = {"/proc/net/tcp", "/proc/net/tcp6"};
  for (int i = 0; i < 2; ++i) {
    std::ifstream in(files[i]);
    std::ostringstream all;
    // Files in /proc report no useful size, so the text is read to its end. A table that cannot be
    // opened leaves an empty text, which simply has no rows.
    all << in.rdbuf();
    texts[i] = std::move(all).str();
  }
  const std::string_view tables[2] = {texts[0], texts[1]};
  if (auto owner = find_accepting_owner(tables, *ours, *theirs)) return *owner;
  return Error("владелец не найден");
}

}  // namespace velmora::platform::socket_owner
