// Control API on loopback.
//
//   ctlsrv_bench [--clients N] [--seconds S] [--rounds R] [--idle N]
//
// 1. `brief` round trips: N client threads (default 8), each opening one
//    connection per request, writing the request line and reading the reply
//    until the server closes, for R rounds of S seconds (default 3 of 5);
//    prints requests/s of each round and the median (target: at least 5,000
//    with 8 clients). The clients share the machine with the server, so a
//    busy machine lowers the figure.
// 2. Idle connections: opens --idle connections (default 1,000) that send
//    nothing, and samples the process's resident memory while the server
//    holds them until its 5-s read deadline closes them; prints the samples
//    (target: flat while they are held).
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "net/address.h"
#include "net/node_key.h"
#include "rt/runtime.h"
#include "vnet/control/api_server.h"
#include "vnet/control/control.h"
#include "vnet/adapter/tun.h"
#include "vnet/update/update.h"

using namespace velmora;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

PublicKey key_of(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(n);
  return velmora::net::node_key_from_secret(seed).public_key;
}

// A node with five participants, as `brief` sees it (rows made once, as
// the mesh keeps them ready).
class BenchMesh : public velmora::control::NodeOps {
 public:
  BenchMesh() : own_(key_of(1)) {
    for (std::uint8_t i = 2; i < 7; ++i) {
      core::api::PeerStatus p;
      p.id = velmora::net::key_to_hex(key_of(i));
      p.name = fmt::format("устройство {}", i);
      p.addr = velmora::net::addr_to_string(velmora::net::address_for_key(key_of(i)));
      p.path = i % 2 ? "direct" : "relay";
      rows_.push_back(std::move(p));
    }
  }
  PublicKey own_key() const override { return own_; }
  VirtualAddr own_addr() const override { return velmora::net::address_for_key(own_); }
  std::uint64_t send_err() const override { return 0; }
  std::uint64_t spoofed() const override { return 0; }
  Result<VirtualAddr> add_peer(const PublicKey& key, std::string) override {
    return velmora::net::address_for_key(key);
  }
  bool remove_peer(const PublicKey&) override { return false; }
  std::vector<velmora::core::SavedPeer> list_peers() const override { return {}; }
  std::vector<core::api::PeerStatus> peer_statuses() const override { return rows_; }
  std::optional<std::uint64_t> relay_limit() const override { return 256; }
  std::string create_invite_link() override { return {}; }
  Result<rt::Task<Result<VirtualAddr>>> start_join(std::string_view) override { return Error("нет"); }

 private:
  PublicKey own_;
  std::vector<core::api::PeerStatus> rows_;
};

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

int connect_to(const rt::TcpEndpoint& ep) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request; true when a whole reply line came back.
bool round_trip(const rt::TcpEndpoint& ep, const std::string& line) {
  const int fd = connect_to(ep);
  if (fd < 0) return false;
  bool ok = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
  std::string reply;
  char buf[2048];
  while (ok) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ok && !reply.empty() && reply.back() == '\n' && reply.rfind("{\"ok\":true", 0) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 8;
  int seconds = 5;
  int idle = 1000;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--clients") clients = std::atoi(argv[i + 1]);
    if (a == "--seconds") seconds = std::atoi(argv[i + 1]);
    if (a == "--idle") idle = std::atoi(argv[i + 1]);
    if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
  }
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);

  rt::Runtime runtime;
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("velmora-ctlsrv-bench-{}", ::getpid());
  velmora::control::CommandContext ctx;
  ctx.runtime = runtime.executor();
  ctx.adapter_name = "Velmora";
  ctx.relay_text = "выключен";
  ctx.data_dir = dir;
  ctx.started = Clock::now();
  ctx.adapter_state = std::make_shared<velmora::adapter::AdapterState>();
  ctx.mesh = std::make_shared<BenchMesh>();
  ctx.update_shelf = velmora::update::new_update_shelf(std::string("http://127.0.0.1:9"), dir);
  auto bound = velmora::control::bind_control_listener(runtime.executor(),
                                                       rt::TcpEndpoint(asio::ip::make_address("127.0.0.1"), 0));
  if (!bound) {
    fmt::print(stderr, "bind: {}\n", bound.message());
    return 1;
  }
  std::error_code ec;
  const auto ep = bound->local_endpoint(ec);
  auto listener = runtime.spawn(velmora::control::run_control_listener(std::move(bound).value(), std::string(64, 'a'),
                                                                       make_command_handler(ctx)));
  const std::string line = core::api::write_request_json(core::api::Request{"", core::api::cmd::Brief{}}) + "\n";

  // 1. Round trips.
  for (int i = 0; i < 200; ++i) round_trip(ep, line);  // warm-up
  std::vector<double> rates;
  for (int round = 0; round < rounds; ++round) {
    std::atomic<std::uint64_t> done{0}, failed{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&] {
        while (!stop.load(std::memory_order_relaxed)) {
          if (round_trip(ep, line)) {
            ++done;
          } else {
            ++failed;
          }
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (auto& t : threads) t.join();
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    rates.push_back(double(done.load()) / secs);
    fmt::print("brief round trips, round {}: {} clients, {:.1f} s, {} ok, {} failed, {:.0f} requests/s\n", round + 1,
               clients, secs, done.load(), failed.load(), rates.back());
  }
  std::sort(rates.begin(), rates.end());
  if (!rates.empty())
    fmt::print("brief round trips: median {:.0f} requests/s, best {:.0f} (target >= 5000 with 8 clients)\n",
               rates[rates.size() / 2], rates.back());

  // 2. Idle connections held open until the server's read deadline.
  std::this_thread::sleep_for(1s);
  const long before = rss_kib();
  std::vector<int> fds;
  for (int i = 0; i < idle; ++i) {
    const int fd = connect_to(ep);
    if (fd >= 0) fds.push_back(fd);
  }
  const auto opened = Clock::now();
  fmt::print("idle connections: {} open; resident memory before {} KiB\n", fds.size(), before);
  std::vector<long> samples;
  for (int i = 0; i <= 8; ++i) {
    std::this_thread::sleep_until(opened + i * 500ms);
    samples.push_back(rss_kib());
    fmt::print("  t={:.1f} s: {} KiB\n", i * 0.5, samples.back());
  }
  // The server closes them at its 5-s deadline.
  std::size_t closed = 0;
  for (int fd : fds) {
    pollfd p{fd, POLLIN, 0};
    char b;
    if (::poll(&p, 1, 10000) > 0 && ::recv(fd, &b, 1, 0) == 0) ++closed;
    ::close(fd);
  }
  long low = samples.front(), high = samples.front();
  for (long s : samples) {
    low = std::min(low, s);
    high = std::max(high, s);
  }
  fmt::print("  closed by the server without a reply: {}/{}; spread while held {} KiB; after {} KiB\n", closed,
             fds.size(), high - low, rss_kib());
  const bool ok_after = round_trip(ep, line);
  fmt::print("API answers afterwards: {}\n", ok_after ? "yes" : "no");
  listener.abort();
  runtime.shutdown(5s);
  std::filesystem::remove_all(dir, ec);
  return ok_after ? 0 : 1;
}
