// BM_AdapterToCountingSink reads from the adapter into a counting sink while
// other threads keep the device busy with small UDP packets (sendmmsg)
// towards another address of the virtual network. items_per_second is
// packets per second through the adapter thread.
// BM_TcpThroughTwoAdapters: one TCP stream between two namespaces through
// two adapters (MTU 1150) joined by one forwarding thread that moves every
// packet from one session into the other, as a node pair does without the
// network in between. bytes_per_second is the stream's throughput.
// The benchmarks make and remove their own namespaces. The library is
// ADAPTER_LIBRARY, or the one that VELMORA_WINTUN_LIBRARY names (to compare
// two builds with one binary).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vnet/adapter/tun.h"

namespace {

using namespace velmora;

// Measures how fast packets pass through the adapter code inside throwaway network namespaces.
// Each rig is built by its start(), which makes namespaces with the ip tool, brings adapters up
// and launches traffic threads; its destructor takes all that down and copes with a start() that
// stopped halfway. The benchmark loop moves no packets itself: it sleeps until a relaxed atomic
// counter has grown by a fixed batch. A thread must call enter() before it opens a socket or
// creates an adapter, because both belong to the namespace the thread is in.
std::string library_path() {
  const char* env = std::getenv("VELMORA_WINTUN_LIBRARY");
  // A variable that is set but empty counts as unset.
  return env != nullptr && *env != '\0' ? env : ADAPTER_LIBRARY;
}

// Runs a command, found through PATH and without a shell, and waits for it. Returns its exit code,
// 127 when exec failed, or -1 when a signal ended it.
int run(std::vector<std::string> argv) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // _exit skips the atexit handlers and stdio buffers that the child inherited from the
    // benchmark.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Moves the calling thread alone into the namespace. Failure aborts, since going on would send the
// traffic through the wrong network.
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
  std::shared_ptr<velmora::adapter::AdapterSessionSlot> slot = std::make_shared<velmora::adapter::AdapterSessionSlot>();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<velmora::adapter::AdapterState> state = std::make_shared<velmora::adapter::AdapterState>();
  std::atomic<std::uint64_t> packets{0};
  std::atomic<bool> senders_stop{false};
  std::thread adapter;
  std::vector<std::thread> senders;

  bool start() {
    if (run({"ip", "netns", "add", ns}) != 0) return false;
    velmora::adapter::AdapterRoute route;
    route.own_addr = {100, 64, 0, 1};
    route.route_outbound = [this](std::span<const std::uint8_t> p) {
      // The kernel's own IPv6 packets are not counted.
      if (!p.empty() && (p[0] >> 4) == 4) packets.fetch_add(1, std::memory_order_relaxed);
    };
    adapter = std::thread([this, route = std::move(route)]() mutable {
      enter(ns);
      run_adapter_loop("Velmora", library_path(), std::move(route), slot, stop, state);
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
    // All 64 messages share one iovec, so a single system call sends 64 equal datagrams. Each is
    // 92 bytes as an IP packet: 64 of payload, 8 of UDP and 20 of IPv4 header.
    mmsghdr msgs[64] = {};
    for (auto& m : msgs) {
      m.msg_hdr.msg_iov = &iov;
      m.msg_hdr.msg_iovlen = 1;
    }
    while (!senders_stop.load(std::memory_order_relaxed)) sendmmsg(fd, msgs, 64, 0);
    close(fd);
  }

  // Stops the load first, then sets stop before shutting the session down, so that the flag is
  // already set when the loop notices the shutdown. The namespace goes last, when no thread is
  // left in it.
  ~Rig() {
    senders_stop = true;
    for (auto& t : senders) t.join();
    stop->store(true);
    shutdown_adapter_session(*slot);
    if (adapter.joinable()) adapter.join();
    run({"ip", "netns", "del", ns});
  }
};

void BM_AdapterToCountingSink(benchmark::State& state) {
  Rig rig;
  if (!rig.start()) {
    state.SkipWithError("no adapter");
    return;
  }
  constexpr std::uint64_t kBatch = 20000;
  for (auto _ : state) {
    const std::uint64_t start = rig.packets.load(std::memory_order_relaxed);
    while (rig.packets.load(std::memory_order_relaxed) - start < kBatch) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  state.SetItemsProcessed(std::int64_t(state.iterations() * kBatch));
}
// Real time is needed because the measuring thread mostly sleeps and uses hardly any CPU time.
BENCHMARK(BM_AdapterToCountingSink)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

struct TcpRig {
  std::string ns[2];
  std::shared_ptr<velmora::adapter::WintunLibrary> lib;
  WintunAdapterHandle adapter[2] = {};
  WintunSessionHandle session[2] = {};
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> bytes{0};
  std::thread forwarder, server, client;

  bool start() {
    ns[0] = "velm-adp-bench-a-" + std::to_string(getpid());
    ns[1] = "velm-adp-bench-b-" + std::to_string(getpid());
    auto loaded = velmora::adapter::WintunLibrary::load(library_path());
    if (!loaded) return false;
    lib = *loaded;
    for (int i = 0; i < 2; ++i) {
      if (run({"ip", "netns", "add", ns[i]}) != 0) return false;
      std::thread([&, i] {
        enter(ns[i]);
        adapter[i] = lib->CreateAdapter("vt0", "Velmora", nullptr);
      }).join();
      if (adapter[i] == nullptr) return false;
      const std::string addr = i == 0 ? "100.64.7.1/24" : "100.64.7.2/24";
      run({"ip", "-n", ns[i], "addr", "add", addr, "dev", "vt0"});
      run({"ip", "-n", ns[i], "link", "set", "dev", "vt0", "mtu", "1150"});
      session[i] = lib->StartSession(adapter[i], velmora::adapter::kAdapterRingCapacity);
      if (session[i] == nullptr) return false;
    }
    forwarder = std::thread([this] { forward(); });
    std::atomic<bool> listening{false};
    server = std::thread([this, &listening] {
      enter(ns[1]);
      const int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sin = address();
      bind(l, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
      listen(l, 1);
      listening = true;
      pollfd pfd{l, POLLIN, 0};
      if (poll(&pfd, 1, 10000) != 1) {
        close(l);
        return;
      }
      const int s = accept(l, nullptr, nullptr);
      close(l);
      timeval tv{1, 0};
      setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::vector<char> buf(1 << 17);
      ssize_t n;
      while (!stop.load(std::memory_order_relaxed)) {
        if ((n = recv(s, buf.data(), buf.size(), 0)) > 0) {
          bytes.fetch_add(std::uint64_t(n), std::memory_order_relaxed);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          break;
        }
      }
      close(s);
    });
    while (!listening.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    client = std::thread([this] {
      enter(ns[0]);
      const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      timeval tv{1, 0};
      setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      sockaddr_in sin = address();
      if (connect(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0) {
        std::vector<char> buf(1 << 17, 'x');
        while (!stop.load(std::memory_order_relaxed)) {
          if (send(s, buf.data(), buf.size(), MSG_NOSIGNAL) < 0 && errno != EAGAIN && errno != EINTR) break;
        }
      }
      close(s);
    });
    return true;
  }

  static sockaddr_in address() {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(5301);
    inet_pton(AF_INET, "100.64.7.2", &sin.sin_addr);
    return sin;
  }

  void forward() {
    pollfd fds[2] = {{lib->GetReadWaitEvent(session[0]), POLLIN, 0}, {lib->GetReadWaitEvent(session[1]), POLLIN, 0}};
    while (!stop.load(std::memory_order_relaxed)) {
      // The 50 ms limit lets the loop see stop when no packets arrive.
      if (poll(fds, 2, 50) <= 0) continue;
      for (int side = 0; side < 2; ++side) {
        // At most 64 packets per side and turn, so the data stream cannot hold up the
        // acknowledgements going the other way.
        for (int i = 0; i < 64; ++i) {
          std::uint32_t size = 0;
          std::uint8_t* p = lib->ReceivePacket(session[side], &size);
          if (p == nullptr) break;
          // Without room on the other side the packet is dropped, and TCP sends it again.
          if (std::uint8_t* room = lib->AllocateSendPacket(session[1 - side], size)) {
            std::memcpy(room, p, size);
            lib->SendPacket(session[1 - side], room);
          }
          // Released only after the copy, because p points into the session's own memory.
          lib->ReleaseReceivePacket(session[side], p);
        }
      }
    }
  }

  // The threads are joined before the sessions end, since forward() still uses them, and each
  // session ends before its adapter closes. The null and empty checks cover a start() that failed
  // early.
  ~TcpRig() {
    stop = true;
    for (auto* t : {&client, &server, &forwarder}) {
      if (t->joinable()) t->join();
    }
    for (int i = 0; i < 2; ++i) {
      if (session[i] != nullptr) lib->EndSession(session[i]);
      if (adapter[i] != nullptr) lib->CloseAdapter(adapter[i]);
      if (!ns[i].empty()) run({"ip", "netns", "del", ns[i]});
    }
  }
};

void BM_TcpThroughTwoAdapters(benchmark::State& state) {
  TcpRig rig;
  if (!rig.start()) {
    state.SkipWithError("no adapters");
    return;
  }
  constexpr std::uint64_t kBatch = 64u << 20;
  std::uint64_t total = 0;
  for (auto _ : state) {
    const std::uint64_t start = rig.bytes.load(std::memory_order_relaxed);
    std::uint64_t now = start;
    while ((now = rig.bytes.load(std::memory_order_relaxed)) - start < kBatch) {
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    // Adds what really arrived, including bytes beyond the 64 MiB batch that came in during the
    // last sleep.
    total += now - start;
  }
  state.SetBytesProcessed(std::int64_t(total));
}
BENCHMARK(BM_TcpThroughTwoAdapters)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(5.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
