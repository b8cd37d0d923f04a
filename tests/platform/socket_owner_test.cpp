// The kernel TCP table reader behind the control client's owner check.
#include "platform/socket_owner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::platform::socket_owner {
namespace {

// Builds the IPv4-mapped form ::ffff:a.b.c.d, so addresses from both tables share one 16-byte
// layout and can be compared directly.
Endpoint v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  Endpoint e;
  e.addr[10] = e.addr[11] = 0xff;
  e.addr[12] = a;
  e.addr[13] = b;
  e.addr[14] = c;
  e.addr[15] = d;
  e.port = port;
  return e;
}

Endpoint v6_loopback(std::uint16_t port) {
  Endpoint e;
  e.addr[15] = 1;
  e.port = port;
  return e;
}

// Column titles that open a table. The tests put them before the rows, so the reader has to get
// past a line that is no socket.
constexpr const char* kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// One table line: the fields the reader uses, in the kernel's layout.
std::string row(const char* local, const char* remote, const char* state, unsigned uid) {
  // State "0A" is a listening socket and "01" an established one. The uid is the field that the
  // owner lookup returns.
  return std::string("   0: ") + local + " " + remote + " " + state + " 00000000:00000000 00:00000000 00000000 " +
         std::to_string(uid) + "        0 12345 1 0000000000000000 100 0 0 10 0\n";
}

TEST(SocketOwner, TableEndpointsAsTheKernelPrintsThem) {
  // Native 32-bit words: 127.0.0.1 reads "0100007F" on this little-endian machine.
  EXPECT_EQ(parse_table_endpoint("0100007F:B8A6"), v4(127, 0, 0, 1, 0xB8A6));
  EXPECT_EQ(parse_table_endpoint("0100007f:b8a6"), v4(127, 0, 0, 1, 0xB8A6));
  // Each 32-bit word is byte-swapped on its own, so the last word "01000000" gives the bytes 0, 0,
  // 0, 1. The port is a plain hex number and is not swapped: 0016 is 22.
  EXPECT_EQ(parse_table_endpoint("00000000000000000000000001000000:0016"), v6_loopback(22));
  EXPECT_TRUE(parse_table_endpoint("00000000:0000")->any());
  EXPECT_TRUE(parse_table_endpoint("00000000000000000000000000000000:0050")->any());
  for (const char* bad : {"", "0100007F", "0100007:B8A6", "0100007FF:B8A6", "0100007G:B8A6", "0100007F:",
                          "0100007F:12345", "0100007F:12G4", ":0050"}) {
    // An address needs exactly 8 or 32 digits, so 7 and 9 fail, as do a non-hex digit and a
    // missing, empty or five-digit port.
    EXPECT_FALSE(parse_table_endpoint(bad)) << bad;
  }
}

TEST(SocketOwner, AcceptedSocketWinsOverListenersAndBadLinesAreSkipped) {
  const Endpoint ours = v4(127, 0, 0, 1, 0xC000);
  const Endpoint theirs = v4(127, 0, 0, 1, 0x1F90);
  // The accepted socket is seen from the server's side: its local end is `theirs` and its remote
  // end is `ours`. It belongs to uid 0 and the listener to uid 1000, so the expected 0 shows which
  // row was used, even with a garbage line between them.
  const std::string tcp = std::string(kHeader) + row("00000000:1F90", "00000000:0000", "0A", 1000) +
                          "   1: garbage line\n" + row("0100007F:1F90", "0100007F:C000", "01", 0);
  const std::string tcp6 = kHeader;
  // The views point into the two strings above, which have to outlive the lookup.
  const std::string_view tables[] = {tcp, tcp6};
  EXPECT_EQ(find_accepting_owner(tables, ours, theirs), 0u);
}

TEST(SocketOwner, ListenerOnTheAddressOrAnyAddressWhenTheAcceptedSocketIsMissing) {
  const Endpoint ours = v4(127, 0, 0, 1, 0xC000);
  const Endpoint theirs = v4(127, 0, 0, 2, 0x1F90);
  struct Case {
    std::string tcp, tcp6;
    std::optional<user::Id> owner;
  } cases[] = {
      // the first matching listener counts
      {row("0200007F:1F90", "00000000:0000", "0A", 1001) + row("00000000:1F90", "00000000:0000", "0A", 1002), "",
       1001},
      // an IPv6 socket listening on every address
      {"", row("00000000000000000000000000000000:1F90", "00000000000000000000000000000000:0000", "0A", 1003), 1003},
      // wrong port, another address, or not listening
      {row("0200007F:1F91", "00000000:0000", "0A", 1) + row("0300007F:1F90", "00000000:0000", "0A", 2) +
           row("0200007F:1F90", "00000000:0000", "01", 3),
       "", std::nullopt},
  };
  for (const auto& c : cases) {
    // An empty case string leaves a table with nothing but its header.
    const std::string tcp = kHeader + c.tcp;
    const std::string tcp6 = kHeader + c.tcp6;
    const std::string_view tables[] = {tcp, tcp6};
    EXPECT_EQ(find_accepting_owner(tables, ours, theirs), c.owner) << c.tcp << c.tcp6;
  }
}

}  // namespace
}  // namespace velmora::platform::socket_owner
