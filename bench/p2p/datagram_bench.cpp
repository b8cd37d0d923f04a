// Datagram throughput between two QUIC endpoints on loopback: directly, and
// through a velmora-relay process (started here, no rate limit). One way:
// a plain thread sends 1150-byte datagrams as fast as the send queue takes
// them; the other side counts what arrives. Prints packets/s and Mbit/s.
//
//   p2p_datagram_bench [--seconds N] [--size BYTES] [--direct-only | --relay-only]
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "net/endpoint.h"
#include "rt/runtime.h"
#include "tests/support/fresh_key.h"

using namespace std::chrono_literals;
using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

using velmora::test::fresh_key;

// velmora-relay on 127.0.0.1 with an OS-chosen port; its URL from its first line.
struct Relay {
  pid_t pid = -1;
  std::string url;
  Relay() {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      execl(VELMORA_RELAY_BIN, VELMORA_RELAY_BIN, "--listen", "127.0.0.1:0", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    auto pos = line.find("http://");
    if (pos == std::string::npos) throw std::runtime_error("relay did not start: " + line);
    url = line.substr(pos);
  }
  ~Relay() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

rt::Task<Result<p2p::Connection>> accept_one(std::shared_ptr<p2p::Endpoint> ep) {
  auto inc = co_await ep->accept();
  if (!inc) co_return Error("endpoint closed");
  co_return co_await inc->accept();
}

rt::Task<void> count_datagrams(p2p::Connection c, std::atomic<std::uint64_t>& n, std::atomic<bool>& stop) {
  while (!stop) {
    auto d = co_await c.recv_datagram();
    if (!d) co_return;
    n.fetch_add(1, std::memory_order_relaxed);
  }
}

void run(const char* name, rt::Runtime& rt, const std::optional<std::string>& relay_url, bool direct, double seconds,
         std::size_t size) {
  auto opts = make_endpoint_options(relay_url);
  auto ka = fresh_key(), kb = fresh_key();
  const std::vector<std::string> alpns = {"velmora/vnet/0"};
  auto a = rt.block_on(bind_endpoint(ka, alpns, opts));
  auto b = rt.block_on(bind_endpoint(kb, alpns, opts));
  if (!a || !b) throw std::runtime_error("bind failed");
  auto acc = rt.spawn(accept_one(*a));
  auto target = peer_endpoint_addr(ka.public_key, opts);
  if (direct) {
    for (auto addr : (*a)->local_addrs()) {
      if (addr.address().is_v4()) target->direct_addrs.push_back({asio::ip::make_address("127.0.0.1"), addr.port()});
    }
  }
  auto conn = rt.block_on((*b)->connect(*target, "velmora/vnet/0"));
  if (!conn) throw std::runtime_error("connect: " + conn.message());
  auto peer = rt.block_on(acc.join());
  if (!peer || !*peer) throw std::runtime_error("accept failed");

  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> stop{false};
  auto counter = rt.spawn(count_datagrams(peer->value(), received, stop));
  std::vector<std::uint8_t> payload(size, 0x45);
  std::uint64_t sent = 0, refused = 0;
  auto start = Clock::now();
  auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::uint64_t at_start = 0;
  while (Clock::now() < end) {
    if (conn->send_datagram(payload)) {
      ++sent;
    } else {
      ++refused;
      std::this_thread::yield();
    }
  }
  auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(200ms);  // let the last ones land
  std::uint64_t got = received.load() - at_start;
  stop = true;
  counter.abort();
  double pps = static_cast<double>(got) / elapsed;
  fmt::print("{:<8} path={:<6} size={} sent={} received={} ({:.1f}%)  {:.0f} packets/s  {:.1f} Mbit/s\n", name,
             path_info(*conn).kind, size, sent, got, sent ? 100.0 * static_cast<double>(got) / static_cast<double>(sent) : 0.0,
             pps, pps * static_cast<double>(size) * 8 / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  double seconds = 3;
  std::size_t size = 1150;
  bool direct = true, relay = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) seconds = std::stod(argv[++i]);
    else if (a == "--size" && i + 1 < argc) size = std::stoul(argv[++i]);
    else if (a == "--direct-only") relay = false;
    else if (a == "--relay-only") direct = false;
    else {
      fmt::print(stderr, "usage: p2p_datagram_bench [--seconds N] [--size BYTES] [--direct-only | --relay-only]\n");
      return 2;
    }
  }
  setenv("DRAVIK_NO_LAN", "1", 1);
  try {
    rt::Runtime rt(4);
    if (direct) run("direct", rt, std::nullopt, true, seconds, size);
    if (relay) {
      Relay r;
      run("relay", rt, r.url, false, seconds, size);
    }
  } catch (const std::exception& e) {
    fmt::print(stderr, "error: {}\n", e.what());
    return 1;
  }
  return 0;
}
