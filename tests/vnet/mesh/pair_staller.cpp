// An attacker on the pairing protocol, for the pairing flood tests: it holds
// `count` pairing connections to one node, each from an endpoint of its own
// with a fresh random key. Each opens the pairing stream, writes the start of
// a request and stalls; when the node lets one go, it dials again (after
// 20 ms), until the time is up or SIGTERM comes.
//
//   pair_staller --key HEX --count N --seconds S (--to IP:PORT [--from IP] | --relay URL)
//
// Prints "started" once every endpoint is ready (and online at the relay),
// and "dialled D, held H, released R" at the end: D dials, H of them got as
// far as the stalled request, R of those the node let go.
#include <signal.h>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/node_key.h"
#include "p2p/endpoint.h"
#include "rt/runtime.h"
#include "tests/support/fresh_key.h"

using namespace velmora;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Counters {
  std::atomic<long> dialled{0}, held{0}, released{0};
};

rt::Task<void> hold(std::shared_ptr<p2p::Endpoint> ep, p2p::DialTarget to, Clock::time_point until, Counters& n) {
  static const std::string partial = R"({"secret":")";
  while (Clock::now() < until) {
    ++n.dialled;
    auto connecting = rt::timeout(5s, ep->connect(to, "velmora/pair/0"));
    auto conn = co_await std::move(connecting);
    if (conn && *conn) {
      p2p::Connection c = **conn;
      auto opening = c.open_bi();
      auto s = co_await std::move(opening);
      if (s) {
        auto writing = rt::timeout(2s, s->write_all({reinterpret_cast<const std::uint8_t*>(partial.data()),
                                                     partial.size()}));
        auto wrote = co_await std::move(writing);
        if (wrote && *wrote) {
          ++n.held;
          auto left = until - Clock::now();
          auto closing = rt::timeout(std::chrono::duration_cast<rt::Duration>(left), c.closed());
          auto closed = co_await std::move(closing);
          if (closed) ++n.released;
        }
      }
      c.close(0, "");
    }
    auto pausing = rt::sleep(20ms);
    co_await std::move(pausing);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // SIGTERM ends the attack early (waited for on a thread of its own).
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);

  std::string key_hex, to, from = "127.0.0.1";
  std::optional<std::string> relay;
  long count = 16;
  double seconds = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--key") key_hex = v;
    else if (a == "--to") to = v;
    else if (a == "--from") from = v;
    else if (a == "--relay") relay = v;
    else if (a == "--count") count = std::atol(v.c_str());
    else if (a == "--seconds") seconds = std::atof(v.c_str());
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  auto key = velmora::net::parse_public_key(key_hex);
  if (!key || (to.empty() == !relay) || count < 1 || count > 512 || seconds <= 0 || seconds > 300) {
    std::fprintf(stderr, "usage: pair_staller --key HEX --count N --seconds S (--to IP:PORT [--from IP] | --relay URL)\n");
    return 2;
  }
  p2p::DialTarget target;
  target.key = *key;
  if (relay) {
    target.relay_url = relay;
  } else {
    auto colon = to.rfind(':');
    target.direct_addrs = {asio::ip::udp::endpoint(asio::ip::make_address(to.substr(0, colon)),
                                                   static_cast<std::uint16_t>(std::atoi(to.c_str() + colon + 1)))};
  }

  rt::Runtime rt(2);
  std::vector<std::shared_ptr<p2p::Endpoint>> eps;
  for (long i = 0; i < count; ++i) {
    p2p::EndpointConfig cfg;
    cfg.key = test::fresh_key();
    cfg.alpns = {"velmora/pair/0"};
    cfg.relay_url = relay;
    cfg.bind_addrs = {asio::ip::udp::endpoint(asio::ip::make_address(from), 0)};
    auto ep = p2p::Endpoint::bind(std::move(cfg));
    if (!ep) {
      std::fprintf(stderr, "bind: %s\n", ep.message().c_str());
      return 1;
    }
    eps.push_back(*ep);
  }
  if (relay) {
    const auto limit = Clock::now() + 20s;
    for (auto& ep : eps) {
      while (!ep->relay_online() && Clock::now() < limit) std::this_thread::sleep_for(20ms);
    }
  }
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  Counters n;
  std::vector<rt::JoinHandle<void>> tasks;
  for (auto& ep : eps) tasks.push_back(rt.spawn(hold(ep, target, until, n)));
  std::printf("started\n");
  std::fflush(stdout);
  std::thread([term, tasks] {
    int sig = 0;
    sigwait(&term, &sig);
    for (auto& t : tasks) t.abort();
  }).detach();
  for (auto& t : tasks) (void)rt.block_on(t.join());
  std::printf("dialled %ld, held %ld, released %ld\n", n.dialled.load(), n.held.load(), n.released.load());
  for (auto& ep : eps) ep->close();
  return 0;
}
