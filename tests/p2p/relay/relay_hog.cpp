// A hostile relay client for the tests: sessions that take what the relay
// queues for them and do not read it, fed by senders of its own.
//
//   relay_hog PORT FIRST_ADDR ADDRESSES PER_ADDRESS SLOW SENDERS MBYTES_PER_S SECONDS
//
// From FIRST_ADDR and the addresses after it (127.0.0.2, 127.0.0.3, ...),
// PER_ADDRESS sessions each that never read; from the next address, SLOW
// sessions that read 4 KB every 20 s; from the one after, SENDERS sessions
// that send the largest packets to all of those, round robin, MBYTES_PER_S
// MB/s in all (they read and drop what they get). Every session sends a
// keep-alive every 10 s. A session the relay closes comes back with a new
// key a moment later. Prints "ready N" once the sessions that take are up
// (N of them), then runs until standard input ends or SECONDS have passed,
// and prints "closed N" with how many sessions the relay closed.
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

#include "p2p/relay_codec.h"
#include "tests/p2p/relay/raw_session.h"
#include "tests/support/fresh_key.h"

namespace proto = velmora::p2p::relay;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

std::atomic<bool> g_stop{false};

using velmora::test::raw_relay::read_until;
using velmora::test::raw_relay::send_all;

// Connects from `source` and authenticates with a fresh key; -1 on failure.
int open_session(std::uint32_t source, std::uint16_t port, velmora::PublicKey& key_out) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(source);
  timeval t{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  const auto key = velmora::test::raw_relay::authenticate(fd);
  if (!key) {
    ::close(fd);
    return -1;
  }
  key_out = *key;
  return fd;
}

std::vector<std::uint8_t> keep_alive(const velmora::PublicKey& key) {
  std::vector<std::uint8_t> f;
  proto::append_keyed_frame(f, proto::FrameType::kSendPacket, key, std::vector<std::uint8_t>{0});
  return f;
}

// The keys the senders send to: one slot per taking session.
struct Targets {
  std::mutex mu;
  std::vector<velmora::PublicKey> keys;
  std::vector<bool> live;
};

bool closed_by_peer(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

// One session that takes: never reads (or, `slow`, reads 4 KB every 20 s),
// sends a keep-alive every 10 s, and comes back when the relay closes it.
void taker(std::uint32_t source, std::uint16_t port, bool slow, std::size_t slot, Targets& targets,
           std::atomic<int>& up, std::atomic<int>& closed) {
  bool counted = false;
  while (!g_stop) {
    velmora::PublicKey key{};
    int fd = open_session(source, port, key);
    if (fd < 0) {
      std::this_thread::sleep_for(500ms);
      continue;
    }
    {
      std::lock_guard lock(targets.mu);
      targets.keys[slot] = key;
      targets.live[slot] = true;
    }
    if (!counted) {
      counted = true;
      ++up;
    }
    const auto ka = keep_alive(key);
    auto next_ka = Clock::now() + 10s, next_read = Clock::now() + 20s;
    bool gone = false;
    while (!g_stop && !gone) {
      std::this_thread::sleep_for(200ms);
      const auto now = Clock::now();
      if (closed_by_peer(fd)) gone = true;
      if (!gone && now >= next_ka) {
        ssize_t n = ::send(fd, ka.data(), ka.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN) gone = true;
        next_ka = now + 10s;
      }
      if (!gone && slow && now >= next_read) {
        std::uint8_t b[4096];
        if (::recv(fd, b, sizeof b, MSG_DONTWAIT) == 0) gone = true;
        next_read = now + 20s;
      }
    }
    {
      std::lock_guard lock(targets.mu);
      targets.live[slot] = false;
    }
    ::close(fd);
    if (gone) {
      ++closed;
      std::this_thread::sleep_for(200ms);
    }
  }
}

// One sender: the largest packets to every live target in turn, `rate`
// bytes a second; a reader beside it drops what comes back.
void sender(std::uint32_t source, std::uint16_t port, double rate, Targets& targets) {
  std::vector<std::uint8_t> payload(proto::kMaxPacketSize, 0x6b);
  std::vector<std::uint8_t> frame;
  while (!g_stop) {
    velmora::PublicKey key{};
    int fd = open_session(source, port, key);
    if (fd < 0) {
      std::this_thread::sleep_for(500ms);
      continue;
    }
    std::thread reader([fd] {
      std::vector<std::uint8_t> b(65536);
      while (!g_stop) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) < 0) return;
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return;
        if ((p.revents & POLLIN) && ::recv(fd, b.data(), b.size(), MSG_DONTWAIT) == 0) return;
      }
    });
    const auto start = Clock::now();
    double sent = 0;
    std::size_t next = 0;
    auto next_ka = start + 10s;
    const auto ka = keep_alive(key);
    std::vector<velmora::PublicKey> live;
    auto refreshed = Clock::time_point{};
    bool ok = true;
    while (!g_stop && ok) {
      const auto now = Clock::now();
      if (now - refreshed >= 100ms) {
        std::lock_guard lock(targets.mu);
        live.clear();
        for (std::size_t i = 0; i < targets.keys.size(); ++i)
          if (targets.live[i]) live.push_back(targets.keys[i]);
        refreshed = now;
      }
      if (now >= next_ka) {
        ok = send_all(fd, ka);
        next_ka = now + 10s;
      }
      const double allowed = rate * std::chrono::duration<double>(now - start).count();
      if (live.empty() || sent >= allowed) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      frame.clear();
      proto::append_keyed_frame(frame, proto::FrameType::kSendPacket, live[next++ % live.size()], payload);
      ok = send_all(fd, frame);
      sent += double(frame.size());
    }
    ::shutdown(fd, SHUT_RDWR);
    reader.join();
    ::close(fd);
    if (!ok) std::this_thread::sleep_for(200ms);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9) {
    std::fprintf(stderr,
                 "usage: relay_hog PORT FIRST_ADDR ADDRESSES PER_ADDRESS SLOW SENDERS MBYTES_PER_S SECONDS\n");
    return 2;
  }
  const auto port = std::uint16_t(std::atoi(argv[1]));
  in_addr first{};
  if (inet_pton(AF_INET, argv[2], &first) != 1) return 2;
  const int addresses = std::atoi(argv[3]), per_address = std::atoi(argv[4]), slow = std::atoi(argv[5]),
            senders = std::atoi(argv[6]);
  const double rate = std::atof(argv[7]) * 1e6;
  const int seconds = std::atoi(argv[8]);
  if (addresses < 0 || per_address < 0 || slow < 0 || senders < 1 || rate <= 0 || seconds < 1 || seconds > 600)
    return 2;
  if (sodium_init() < 0) return 1;

  const std::uint32_t base = ntohl(first.s_addr);
  const std::size_t takers = std::size_t(addresses * per_address + slow);
  Targets targets;
  targets.keys.resize(takers);
  targets.live.assign(takers, false);
  std::atomic<int> up{0}, closed{0};
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < takers; ++i) {
    const bool is_slow = i >= std::size_t(addresses * per_address);
    const std::uint32_t source = is_slow ? base + std::uint32_t(addresses) : base + std::uint32_t(i / per_address);
    threads.emplace_back(taker, source, port, is_slow, i, std::ref(targets), std::ref(up), std::ref(closed));
  }
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (up < int(takers) && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  for (int i = 0; i < senders; ++i)
    threads.emplace_back(sender, base + std::uint32_t(addresses) + 1, port, rate / senders, std::ref(targets));
  std::printf("ready %d\n", up.load());
  std::fflush(stdout);

  // Until standard input ends or the time is up.
  std::thread([] {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    g_stop = true;
  }).detach();
  while (!g_stop && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
  g_stop = true;
  for (auto& t : threads) t.join();
  std::printf("closed %d\n", closed.load());
  std::fflush(stdout);
  return 0;
}
