// A socket is read by the network thread while it is quiet and by its
// reader thread while it is busy: bursts of datagrams with pauses between
// them move the reading back and forth many times. Across every change the
// datagrams must arrive in the order sent (nothing read by both, nothing
// left behind in a batch nobody takes), and the reader must really have
// taken over and given back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "p2p/endpoint.h"
#include "p2p/engine.h"
#include "engine_endpoint.h"
#include "p2p_fixture.h"
#include "rt/runtime.h"
#include "tests/support/eventually.h"

using namespace std::chrono_literals;
using namespace velmora;
using namespace velmora::p2p;
using namespace velmora::p2p::testing;

namespace {

TEST(ReaderHandOver, BurstsAndPausesKeepTheOrderAcrossEveryChange) {
  rt::Runtime rt(2);
  auto ka = fresh_key(), kb = fresh_key();
  auto a = loopback_endpoint(ka);
  auto [eb, b] = engine_endpoint(kb);
  auto [out, in] = dial(rt, a, b, kb.public_key, addr_of(*b));
  ASSERT_TRUE(out) << out.message();
  ASSERT_TRUE(in && *in);
  const Connection ca = *out, cb = in->value();

  // Each datagram carries its number; what arrives must only ever go up
  // (loss is allowed, overtaking is not).
  std::atomic<std::uint64_t> received{0}, out_of_order{0}, last{0};
  cb.set_datagram_handler([&](std::span<std::vector<std::uint8_t>> batch) {
    for (const auto& d : batch) {
      std::uint64_t seq = 0;
      if (d.size() >= 8) std::memcpy(&seq, d.data(), 8);
      if (received > 0 && seq <= last) ++out_of_order;
      last = seq;
      ++received;
    }
  });

  constexpr int kBursts = 40;
  constexpr std::uint64_t kBurst = 1500;  // fills several input turns
  std::vector<std::uint8_t> d(1000);
  std::uint64_t sent = 0;
  for (int burst = 0; burst < kBursts; ++burst) {
    const std::uint64_t until = sent + kBurst;
    for (; sent < until; ++sent) {
      std::memcpy(d.data(), &sent, 8);
      (void)ca.send_datagram(d);  // a full queue refuses some: counted as lost below
    }
    // Longer than the reader waits on an empty socket before it gives it
    // back.
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(test::eventually([&] { return received + 2 * kBurst >= sent; }, 10s))
        << "the stream stopped at burst " << burst;
  }
  test::eventually([&] { return received >= sent; }, 3s);
  cb.set_datagram_handler({});

  std::printf("sent %llu, received %llu; reader took over %llu times, gave back %llu\n",
              static_cast<unsigned long long>(sent), static_cast<unsigned long long>(received.load()),
              static_cast<unsigned long long>(eb->reader_engagements()),
              static_cast<unsigned long long>(eb->reader_hand_backs()));
  EXPECT_EQ(out_of_order, 0u);
  // The send queue drops what the window cannot take at once: most, not
  // all, of each burst.
  EXPECT_GE(received * 2, sent) << received << " of " << sent;
  EXPECT_GE(eb->reader_engagements(), static_cast<std::uint64_t>(kBursts / 4));
  EXPECT_GE(eb->reader_hand_backs(), static_cast<std::uint64_t>(kBursts / 4));
  EXPECT_GT(eb->opened_off_thread.load(), 0u);
  EXPECT_FALSE(ca.close_info().has_value());
  EXPECT_FALSE(cb.close_info().has_value());
}

}  // namespace
