// Relay throughput on loopback: a velmora-relay process (no rate limit) and
// two RelayClients; client A sends 1150-byte packets to B as fast as its
// queue takes them (one way), then both send to each other (both ways).
//
//   relay_bench [--seconds N] [--size BYTES] [--url URL]
//
// With --url the benchmark uses an already running relay instead of
// starting one (it must be on loopback).
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "p2p/relay_client.h"
#include "tests/support/fresh_key.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using velmora::NodeKey;
using velmora::PublicKey;
using velmora::p2p::RelayClient;

namespace {

using velmora::test::fresh_key;

// Starts the relay; returns its pid and URL.
std::pair<pid_t, std::string> start_relay() {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) std::exit(1);
  std::string bin = VELMORA_RELAY_BIN, a1 = "--listen", a2 = "127.0.0.1:0", a3 = "--rate-limit", a4 = "0";
  char* argv[] = {bin.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    execv(argv[0], argv);
    _exit(127);
  }
  close(out[1]);
  std::string line;
  pollfd p{out[0], POLLIN, 0};
  while (line.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0) {
    char c[256];
    ssize_t n = read(out[0], c, sizeof c);
    if (n <= 0) break;
    line.append(c, std::size_t(n));
  }
  close(out[0]);
  const std::string prefix = "listening on ";
  if (line.rfind(prefix, 0) != 0) {
    fmt::print(stderr, "relay did not start\n");
    std::exit(1);
  }
  return {pid, line.substr(prefix.size(), line.find('\n') - prefix.size())};
}

struct Counter {
  std::atomic<std::uint64_t> packets{0}, bytes{0};
};

struct Peer {
  NodeKey key = fresh_key();
  Counter got;
  std::shared_ptr<RelayClient> client;
};

// Sends from each sender to its target until `until`; counts only what
// arrives after `from` (warm-up excluded).
void run_phase(const char* name, std::vector<std::pair<Peer*, Peer*>> flows, std::size_t size, double seconds) {
  std::vector<std::uint8_t> packet(size, 0x5a);
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (auto [from, to] : flows)
    senders.emplace_back([&, from, to] {
      while (!stop.load(std::memory_order_relaxed))
        if (!from->client->send(to->key.public_key, packet)) std::this_thread::sleep_for(20us);
    });
  std::this_thread::sleep_for(500ms);  // warm-up
  std::uint64_t p0 = 0, b0 = 0;
  for (auto [from, to] : flows) {
    p0 += to->got.packets;
    b0 += to->got.bytes;
  }
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  std::uint64_t p1 = 0, b1 = 0;
  for (auto [from, to] : flows) {
    p1 += to->got.packets;
    b1 += to->got.bytes;
  }
  const double dt = std::chrono::duration<double>(Clock::now() - t0).count();
  stop = true;
  for (auto& t : senders) t.join();
  const double pps = double(p1 - p0) / dt;
  const double mbit = double(b1 - b0) * 8 / dt / 1e6;
  fmt::print("{:<10} {:>5} B packets: {:>10.0f} packets/s {:>9.1f} Mbit/s (payload, all flows)\n", name, size, pps,
             mbit);
  std::this_thread::sleep_for(300ms);  // let the queues drain before the next phase
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5;
  std::size_t size = 1150;
  std::string url;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--seconds") seconds = std::atof(argv[i + 1]);
    else if (a == "--size") size = std::size_t(std::atol(argv[i + 1]));
    else if (a == "--url") url = argv[i + 1];
  }
  if (sodium_init() < 0 || size == 0 || size > RelayClient::kMaxPacket) return 2;
  pid_t relay = -1;
  if (url.empty()) std::tie(relay, url) = start_relay();

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });

  Peer a, b;
  for (Peer* p : {&a, &b}) {
    auto c = RelayClient::create(
        io, p->key, url,
        [p](const PublicKey&, std::span<const std::uint8_t> pkt) {
          p->got.packets.fetch_add(1, std::memory_order_relaxed);
          p->got.bytes.fetch_add(pkt.size(), std::memory_order_relaxed);
        });
    if (!c) {
      fmt::print(stderr, "{}\n", c.message());
      return 1;
    }
    p->client = *c;
    p->client->start();
  }
  if (!a.client->wait_online(10s) || !b.client->wait_online(10s)) {
    fmt::print(stderr, "clients did not come online: {}\n", a.client->last_error());
    return 1;
  }
  fmt::print("relay {}\n", url);
  run_phase("one way", {{&a, &b}}, size, seconds);
  run_phase("both ways", {{&a, &b}, {&b, &a}}, size, seconds);

  a.client->close();
  b.client->close();
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  if (relay > 0) {
    kill(relay, SIGTERM);
    waitpid(relay, nullptr, 0);
  }
  return 0;
}
