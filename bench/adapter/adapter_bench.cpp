// Reads from the adapter into a counting sink while other threads keep the
// device busy with small UDP packets (sendmmsg) towards another address of
// the virtual network. items_per_second is packets per second through the
// adapter thread. The benchmark makes and removes its own namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vnet/adapter/tun.h"

namespace {

using namespace velmora;

int run(std::vector<std::string> argv) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void enter(const std::string& ns) {
  const int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
    std::perror("setns");
    std::abort();
  }
  close(fd);
}

struct Rig {
  std::string ns = "velm-adp-bench-" + std::to_string(getpid());
  std::shared_ptr<AdapterSessionSlot> slot = std::make_shared<AdapterSessionSlot>();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<AdapterState> state = std::make_shared<AdapterState>();
  std::atomic<std::uint64_t> packets{0};
  std::atomic<bool> senders_stop{false};
  std::thread adapter;
  std::vector<std::thread> senders;

  bool start() {
    if (run({"ip", "netns", "add", ns}) != 0) return false;
    AdapterRoute route;
    route.own_addr = {100, 64, 0, 1};
    route.route_outbound = [this](std::span<const std::uint8_t> p) {
      // The kernel's own IPv6 packets are not counted.
      if (!p.empty() && (p[0] >> 4) == 4) packets.fetch_add(1, std::memory_order_relaxed);
    };
    adapter = std::thread([this, route = std::move(route)]() mutable {
      enter(ns);
      run_adapter_loop("Velmora", ADAPTER_LIBRARY, std::move(route), slot, stop, state);
    });
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(state->mutex);
        if (state->up) break;
        if (!state->error.empty()) {
          std::fprintf(stderr, "adapter: %s\n", state->error.c_str());
          return false;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (int i = 0; i < 2; ++i) senders.emplace_back([this] { send_loop(); });
    return true;
  }

  void send_loop() {
    enter(ns);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    inet_pton(AF_INET, "100.64.0.2", &to.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return;
    char payload[64] = {};
    iovec iov{payload, sizeof payload};
    mmsghdr msgs[64] = {};
    for (auto& m : msgs) {
      m.msg_hdr.msg_iov = &iov;
      m.msg_hdr.msg_iovlen = 1;
    }
    while (!senders_stop.load(std::memory_order_relaxed)) sendmmsg(fd, msgs, 64, 0);
    close(fd);
  }

  ~Rig() {
    senders_stop = true;
    for (auto& t : senders) t.join();
    stop->store(true);
    shutdown_adapter_session(*slot);
    if (adapter.joinable()) adapter.join();
    run({"ip", "netns", "del", ns});
  }
};

Rig* g_rig = nullptr;

void BM_AdapterToCountingSink(benchmark::State& state) {
  constexpr std::uint64_t kBatch = 20000;
  for (auto _ : state) {
    const std::uint64_t start = g_rig->packets.load(std::memory_order_relaxed);
    while (g_rig->packets.load(std::memory_order_relaxed) - start < kBatch) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  state.SetItemsProcessed(std::int64_t(state.iterations() * kBatch));
}
BENCHMARK(BM_AdapterToCountingSink)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Rig rig;
  if (!rig.start()) return 1;
  g_rig = &rig;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
