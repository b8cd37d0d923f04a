// A hostile relay client for the tests: opens many connections to a relay
// from several loopback source addresses and holds them.
//
//   relay_flood PORT MODE FIRST_ADDR ADDRESSES PER_ADDRESS
//
// MODE "auth": each connection upgrades and authenticates with a key of its
// own, then stays silent. MODE "idle": each connection sends nothing at all.
// Sources are FIRST_ADDR and the addresses after it (127.0.0.2, 127.0.0.3,
// ...). Prints "held N closed M" once every connection has been tried and a
// short pause has let the relay close what it refuses or gives up, then holds
// what it has until standard input ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/p2p/relay/raw_session.h"
#include "tests/support/fresh_key.h"

namespace proto = velmora::p2p::relay;

namespace {

using velmora::test::raw_relay::read_until;
using velmora::test::raw_relay::send_all;

// Upgrade and authentication; true when the relay accepted the key.
bool authenticate(int fd) { return velmora::test::raw_relay::authenticate(fd).has_value(); }

int open_from(std::uint32_t source, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(source);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval t{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the relay has closed `fd` (or reset it).
bool closed_by_peer(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
  std::uint8_t b;
  return ::recv(fd, &b, 1, MSG_DONTWAIT | MSG_PEEK) <= 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: relay_flood PORT auth|idle FIRST_ADDR ADDRESSES PER_ADDRESS\n");
    return 2;
  }
  const auto port = std::uint16_t(std::atoi(argv[1]));
  const std::string mode = argv[2];
  in_addr first{};
  if (inet_pton(AF_INET, argv[3], &first) != 1 || (mode != "auth" && mode != "idle")) return 2;
  const int addresses = std::atoi(argv[4]), per_address = std::atoi(argv[5]);
  if (sodium_init() < 0) return 1;

  // Several threads, so that connections the relay leaves waiting do not hold up the rest.
  const int total = addresses * per_address;
  std::atomic<int> next{0}, closed{0};
  std::mutex mu;
  std::vector<int> held;
  std::vector<std::thread> workers;
  for (int t = 0; t < std::min(total, 8); ++t)
    workers.emplace_back([&] {
      for (int i; (i = next++) < total;) {
        const std::uint32_t source = ntohl(first.s_addr) + std::uint32_t(i / per_address);
        int fd = open_from(source, port);
        if (fd >= 0 && mode == "auth" && !authenticate(fd)) {
          ::close(fd);
          fd = -1;
        }
        if (fd < 0) {
          ++closed;
          continue;
        }
        std::lock_guard lock(mu);
        held.push_back(fd);
      }
    });
  for (auto& w : workers) w.join();
  // Count only what the relay still holds: it closes silent connections it
  // refuses, and, once full, gives up connections of the address that holds
  // the most to let others in (and that address may then get another in).
  {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::vector<int> open;
    for (int fd : held) {
      if (closed_by_peer(fd)) {
        ::close(fd);
        ++closed;
      } else {
        open.push_back(fd);
      }
    }
    held.swap(open);
  }
  std::printf("held %zu closed %d\n", held.size(), closed.load());
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  for (int fd : held) ::close(fd);
  return 0;
}
