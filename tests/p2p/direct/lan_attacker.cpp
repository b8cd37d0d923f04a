// The hostile host on a test's LAN, run as an unprivileged user inside the
// test's namespace: replays captured packets from its own address, and
// forges or floods multicast DNS. Bounded in rate and time; prints
// "sent <n>" when done.
//
//   lan_attacker replay <file> <to ip> <to port> <seconds> <per second>
//       (packets as hex lines in the file, sent round robin)
//   lan_attacker mdns-forge <own ip> <key hex> <port> <seconds> <per second>
//       (announcements of that key at the attacker's address: unsigned, and
//       with a signature by a key of its own)
//   lan_attacker mdns-keys <own ip> <seconds> <per second>
//       (announcements of fresh random keys, each signed by its own key)
//   lan_attacker mdns-queries <own ip> <seconds> <per second>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "p2p/mdns.h"
#include "rt/ascii.h"

namespace {

using Clock = std::chrono::steady_clock;
using velmora::NodeKey;
using velmora::PublicKey;
namespace mdns = velmora::p2p::mdns;

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: see the comment at the top of lan_attacker.cpp\n");
  std::exit(2);
}

sockaddr_in addr_of(const std::string& ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) usage();
  return a;
}

// Sends what `next` makes, `per_s` a second for `seconds`, in bursts every
// 10 ms.
template <class F>
std::uint64_t paced(int fd, const sockaddr_in& to, double seconds, double per_s, F next) {
  std::uint64_t sent = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (auto t = start; t < end; t += std::chrono::milliseconds(10)) {
    std::this_thread::sleep_until(t);
    const double due = per_s * std::chrono::duration<double>(t - start + std::chrono::milliseconds(10)).count();
    while (static_cast<double>(sent) < due) {
      std::vector<std::uint8_t> pkt = next(sent);
      if (::sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) >= 0) {
        ++sent;
      } else {
        break;  // the socket buffer is full: the next burst
      }
    }
  }
  return sent;
}

int multicast_socket(const std::string& own_ip) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  in_addr a{};
  ::inet_pton(AF_INET, own_ip.c_str(), &a);
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a);
  unsigned char loop = 0;
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
  return fd;
}

NodeKey random_key() {
  NodeKey k;
  randombytes_buf(k.secret.data(), k.secret.size());
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(k.public_key.data(), sk, k.secret.data());
  return k;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || sodium_init() < 0) usage();
  const std::string mode = argv[1];
  const auto group = addr_of("224.0.0.251", velmora::p2p::kMdnsPort);
  std::uint64_t sent = 0;
  if (mode == "replay" && argc == 7) {
    std::vector<std::vector<std::uint8_t>> pkts;
    std::ifstream in(argv[2]);
    for (std::string line; std::getline(in, line);) {
      std::vector<std::uint8_t> p(line.size() / 2);
      if (!p.empty() && velmora::ascii::unhex(line, p)) pkts.push_back(std::move(p));
    }
    if (pkts.empty()) usage();
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sent = paced(fd, addr_of(argv[3], static_cast<std::uint16_t>(std::atoi(argv[4]))), std::atof(argv[5]),
                 std::atof(argv[6]), [&](std::uint64_t i) { return pkts[i % pkts.size()]; });
  } else if (mode == "mdns-forge" && argc == 7) {
    PublicKey victim{};
    if (!velmora::ascii::unhex(argv[3], victim)) usage();
    int fd = multicast_socket(argv[2]);
    in_addr own{};
    ::inet_pton(AF_INET, argv[2], &own);
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &own, 4);
    const NodeKey mine = random_key();
    std::uint64_t fresh = ~0ull >> 1;
    sent = paced(fd, group, std::atof(argv[5]), std::atof(argv[6]), [&](std::uint64_t i) {
      mdns::Announcement a{victim, static_cast<std::uint16_t>(std::atoi(argv[4])), {asio::ip::address_v4(b)}, ++fresh,
                           std::nullopt};
      if (i % 2 == 1) mdns::sign(mine, a);  // a signature, by the wrong key
      return mdns::encode_announcement("velmora", a);
    });
  } else if (mode == "mdns-keys" && argc == 5) {
    int fd = multicast_socket(argv[2]);
    in_addr own{};
    ::inet_pton(AF_INET, argv[2], &own);
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &own, 4);
    sent = paced(fd, group, std::atof(argv[3]), std::atof(argv[4]), [&](std::uint64_t i) {
      const NodeKey k = random_key();
      mdns::Announcement a{k.public_key, static_cast<std::uint16_t>(1024 + i % 60000), {asio::ip::address_v4(b)}, i + 1,
                           std::nullopt};
      mdns::sign(k, a);
      return mdns::encode_announcement("velmora", a);
    });
  } else if (mode == "mdns-queries" && argc == 5) {
    int fd = multicast_socket(argv[2]);
    const auto q = mdns::encode_query("velmora");
    sent = paced(fd, group, std::atof(argv[3]), std::atof(argv[4]), [&](std::uint64_t) { return q; });
  } else {
    usage();
  }
  std::printf("sent %llu\n", static_cast<unsigned long long>(sent));
  return 0;
}
