// A connection that carries only datagrams loses the tail of what it sent
// just as its congestion window shrinks below what is in flight: not even a
// PING fits in the window then, and the datagrams carry nothing that ngtcp2
// would resend. The connection must still find out that the tail is lost and
// go on sending once the path works again, instead of waiting until it is
// given up as stalled.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "p2p/endpoint.h"
#include "p2p/engine.h"
#include "engine_endpoint.h"
#include "p2p_fixture.h"
#include "rt/runtime.h"

using namespace std::chrono_literals;
using namespace velmora;
using namespace velmora::p2p;
using namespace velmora::p2p::testing;

namespace {

// An endpoint on 127.0.0.1 whose connections use `cc`.
std::shared_ptr<Endpoint> endpoint_with(const NodeKey& key, ngtcp2_cc_algo cc) {
  return engine_endpoint(key, [cc](detail::Engine& e) { e.cc_algo = cc; }).ep;
}

// Reno halves the window on a loss that the acknowledgements report, while
// everything sent since is still in flight: the shrink on demand. (The
// tunnel's BBR shrinks its window below what is in flight when it probes
// for the round-trip time, every ten seconds.)
TEST(TailLoss, ATailLostBehindAShrunkWindowIsFoundAndSendingGoesOn) {
  rt::Runtime rt(2);
  auto ka = fresh_key(), kb = fresh_key();
  auto sender = endpoint_with(ka, NGTCP2_CC_ALGO_RENO);
  auto receiver = loopback_endpoint(kb);
  LoopbackLink link(addr_of(*receiver));

  auto [out, in] = dial(rt, sender, receiver, kb.public_key, link.addr());
  ASSERT_TRUE(out) << out.message();
  ASSERT_TRUE(in && *in);

  std::atomic<std::uint64_t> received{0};
  in->value().set_datagram_handler(
      [&](std::span<std::vector<std::uint8_t>> batch) { received.fetch_add(batch.size()); });

  // As fast as the connection takes them: its window, not the sender, limits.
  std::atomic<bool> stop{false};
  std::thread pump([&] {
    const std::vector<std::uint8_t> dgram(1000, 7);
    while (!stop) {
      if (!out->send_datagram(dgram)) std::this_thread::sleep_for(100us);
    }
  });
  auto wait_for = [&](std::uint64_t count, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (received.load() < count && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    return received.load() >= count;
  };

  EXPECT_TRUE(wait_for(3000, 10000ms)) << "no bulk flow to begin with";
  link.lose_then_cut_way_out(20);
  std::this_thread::sleep_for(500ms);
  const std::uint64_t before = received.load();
  link.restore_way_out();
  // ngtcp2's probe time-out backs off while the way is cut; the next probe
  // after the restore finds the path within about a second on a loaded
  // machine. A stalled connection would only be given up five seconds on.
  EXPECT_TRUE(wait_for(before + 1000, 4000ms)) << "nothing sent after the path came back";
  EXPECT_FALSE(out->close_info().has_value()) << out->close_info()->text;
  // What the sender did to get there opened no stream for the application.
  auto stream = rt.block_on(rt::timeout(300ms, in->value().accept_bi()));
  EXPECT_FALSE(stream.has_value()) << "a stream the sender never wrote to was handed over";

  stop = true;
  pump.join();
  sender->close();
  receiver->close();
}

}  // namespace
