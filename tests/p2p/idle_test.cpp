// Idle behaviour on the 30-second idle time-out: keep-alive holds a quiet
// connection open; a peer that vanishes is detected.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <poll.h>

#include "p2p/endpoint.h"
#include "p2p_fixture.h"
#include "rt/runtime.h"

using namespace std::chrono_literals;
using namespace velmora;
using namespace velmora::p2p;
using namespace velmora::p2p::testing;

namespace {

// Both cases run side by side to keep the test near the idle time-out.
TEST(Idle, KeepAliveHoldsQuietConnectionsAndVanishedPeersTimeOut) {
  rt::Runtime rt(4);
  auto ka = fresh_key(), kb = fresh_key(), kc = fresh_key(), kd = fresh_key();
  auto a = loopback_endpoint(ka), b = loopback_endpoint(kb);
  auto c = loopback_endpoint(kc), d = loopback_endpoint(kd);
  LoopbackLink quiet_link(addr_of(*a));
  LoopbackLink cut_link(addr_of(*c));

  auto [quiet, quiet_peer] = dial(rt, b, a, ka.public_key, quiet_link.addr());
  ASSERT_TRUE(quiet) << quiet.message();
  ASSERT_TRUE(quiet_peer && *quiet_peer);

  auto [doomed, doomed_peer] = dial(rt, d, c, kc.public_key, cut_link.addr());
  ASSERT_TRUE(doomed) << doomed.message();
  ASSERT_TRUE(doomed_peer && *doomed_peer);

  cut_link.cut();
  // Each side's idle timer last restarts either on the last packet it got
  // before the cut or on the first ack-eliciting packet it sends after that,
  // which may be the keep-alive 10 s later: so both sides time out between
  // 30 and 40 s after the cut. The deadline leaves room for a loaded machine;
  // what is checked is that they do time out, and how.
  const auto deadline = std::chrono::steady_clock::now() + 75s;
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  };
  auto lost = rt.block_on(rt::timeout(left(), doomed->closed()));
  ASSERT_TRUE(lost.has_value());
  EXPECT_EQ(lost->origin, CloseInfo::Origin::TimedOut);
  EXPECT_EQ(lost->text, "timed out");
  auto lost_peer = rt.block_on(rt::timeout(std::max(left(), std::chrono::milliseconds(0)), doomed_peer->value().closed()));
  ASSERT_TRUE(lost_peer.has_value());
  EXPECT_EQ(lost_peer->origin, CloseInfo::Origin::TimedOut);

  // By now the quiet connection has been idle for longer than 30 s.
  EXPECT_FALSE(quiet->close_info().has_value());
  EXPECT_FALSE(quiet_peer->value().close_info().has_value());
  ASSERT_TRUE(quiet->send_datagram(std::vector<std::uint8_t>(100, 1)));
  auto got = rt.block_on(rt::timeout(5s, quiet_peer->value().recv_datagram()));
  ASSERT_TRUE(got.has_value() && *got);
}

}  // namespace
