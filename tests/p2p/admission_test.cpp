// Admission of new handshakes, driven with a clock of the test's own.
#include "p2p/admission.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using velmora::PublicKey;
using velmora::p2p::Admission;
using velmora::p2p::AdmissionLimits;
using velmora::p2p::Verdict;

namespace {

const Admission::Time t0 = Admission::Time{} + 1000s;
const auto ip = [](const char* s) { return asio::ip::make_address(s); };

PublicKey key(std::uint8_t n) {
  PublicKey k{};
  k.fill(n);
  return k;
}

AdmissionLimits small() {
  AdmissionLimits l;
  l.max_pending = 10;
  l.reserved = 4;
  l.retry_from = 3;
  l.source_rate = 2;
  l.source_burst = 4;
  l.key_rate = 1;
  l.key_burst = 2;
  l.table_size = 3;
  l.known_size = 2;
  l.known_for = 60s;
  return l;
}

// The cap, its reserved share and the Retry threshold, for unknown and
// known sources, direct and relayed (no rate limit plays in).
TEST(Admission, PendingCapReservedShareAndRetryThreshold) {
  auto l = small();
  l.source_burst = l.key_burst = 100;  // the known peer comes back several times
  Admission a(l);
  a.remember(ip("10.0.0.9"), t0);
  a.remember(key(9), t0);
  struct Case {
    std::size_t pending;
    bool known, validated;
    Verdict direct, relayed;
  };
  const Case cases[] = {
      {0, false, false, Verdict::Accept, Verdict::Accept},
      {2, false, false, Verdict::Accept, Verdict::Accept},
      {3, false, false, Verdict::Retry, Verdict::Accept},       // from here on, prove the address
      {3, false, true, Verdict::Accept, Verdict::Accept},
      {3, true, false, Verdict::Retry, Verdict::Accept},        // a known address can be forged too
      {5, false, true, Verdict::Accept, Verdict::Accept},
      {6, false, true, Verdict::RefuseFull, Verdict::RefuseFull},  // the last 4 slots: known peers only
      {6, false, false, Verdict::RefuseFull, Verdict::RefuseFull},
      {6, true, true, Verdict::Accept, Verdict::Accept},
      {9, true, false, Verdict::Retry, Verdict::Accept},
      {9, true, true, Verdict::Accept, Verdict::Accept},
      {10, true, true, Verdict::RefuseFull, Verdict::RefuseFull},
      {500, true, true, Verdict::RefuseFull, Verdict::RefuseFull},
  };
  std::uint8_t n = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "pending " << c.pending << " known " << c.known << " validated " << c.validated);
    const auto src = c.known ? ip("10.0.0.9") : ip(("10.1.0." + std::to_string(n)).c_str());
    const auto k = c.known ? key(9) : key(n);
    ++n;
    EXPECT_EQ(a.direct(src, c.validated, c.pending, t0), c.direct);
    EXPECT_EQ(a.relayed(k, c.pending, t0), c.relayed);
  }
}

TEST(Admission, TokenBucketPerSourceAddress) {
  Admission a(small());
  auto take = [&](const char* s, Admission::Time t) { return a.direct(ip(s), true, 0, t); };
  for (int i = 0; i < 4; ++i) EXPECT_EQ(take("192.0.2.1", t0), Verdict::Accept) << i;  // the burst
  EXPECT_EQ(take("192.0.2.1", t0), Verdict::RefuseRate);
  EXPECT_EQ(a.direct(ip("192.0.2.1"), false, 0, t0), Verdict::Retry);  // unproven: a Retry, never a refusal
  EXPECT_EQ(take("192.0.2.2", t0), Verdict::Accept);  // another address has its own bucket
  // 2 per second: one more after half a second, not two.
  EXPECT_EQ(take("192.0.2.1", t0 + 500ms), Verdict::Accept);
  EXPECT_EQ(take("192.0.2.1", t0 + 500ms), Verdict::RefuseRate);
  // Refills up to the burst, never beyond.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(take("192.0.2.1", t0 + 100s), Verdict::Accept) << i;
  EXPECT_EQ(take("192.0.2.1", t0 + 100s), Verdict::RefuseRate);
  // A clock that goes back gives nothing.
  EXPECT_EQ(take("192.0.2.1", t0), Verdict::RefuseRate);

  // IPv6 sources are counted per /64; an IPv4-mapped address is its IPv4 one.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(take(("2001:db8:1:2::" + std::to_string(i + 1)).c_str(), t0), Verdict::Accept) << i;
  }
  EXPECT_EQ(take("2001:db8:1:2:ffff::1", t0), Verdict::RefuseRate);
  EXPECT_EQ(take("2001:db8:1:3::1", t0), Verdict::Accept);
  EXPECT_EQ(take("::ffff:192.0.2.2", t0), Verdict::Accept);
  EXPECT_EQ(take("::ffff:192.0.2.1", t0 + 100s), Verdict::Accept);
  EXPECT_EQ(Admission::source_key(ip("::ffff:192.0.2.1")), Admission::source_key(ip("192.0.2.1")));
}

TEST(Admission, TokenBucketPerRelayedKey) {
  Admission a(small());
  EXPECT_EQ(a.relayed(key(1), 0, t0), Verdict::Accept);
  EXPECT_EQ(a.relayed(key(1), 0, t0), Verdict::Accept);
  EXPECT_EQ(a.relayed(key(1), 0, t0), Verdict::RefuseRate);
  EXPECT_EQ(a.relayed(key(2), 0, t0), Verdict::Accept);
  EXPECT_EQ(a.relayed(key(1), 0, t0 + 1s), Verdict::Accept);
  EXPECT_EQ(a.relayed(key(1), 0, t0 + 1s), Verdict::RefuseRate);
  // Keys and addresses are separate tables.
  EXPECT_EQ(a.direct(ip("192.0.2.1"), true, 0, t0 + 1s), Verdict::Accept);
}

// Handshakes in progress from one source or key are capped, whatever its
// bucket still holds; each one that ends makes room again. Unproven ones
// (a forged source address, perhaps) never count against proven ones.
TEST(Admission, HandshakesInProgressPerSourceAndKey) {
  auto l = small();
  l.source_pending = 2;
  l.key_pending = 1;
  l.source_burst = l.key_burst = 100;
  Admission a(l);
  const auto src = ip("192.0.2.1");
  a.started(src, true);
  EXPECT_EQ(a.direct(src, true, 1, t0), Verdict::Accept);
  a.started(src, true);
  EXPECT_EQ(a.direct(src, true, 2, t0), Verdict::RefuseRate);
  EXPECT_EQ(a.direct(ip("::ffff:192.0.2.1"), true, 2, t0), Verdict::RefuseRate);  // the same source
  EXPECT_EQ(a.direct(src, false, 2, t0), Verdict::Retry);
  EXPECT_EQ(a.direct(ip("192.0.2.2"), true, 2, t0), Verdict::Accept);
  a.ended(src, true);
  EXPECT_EQ(a.direct(src, true, 1, t0), Verdict::Accept);
  a.ended(src, true);
  a.ended(src, true);  // more ends than starts change nothing
  EXPECT_EQ(a.direct(src, false, 0, t0), Verdict::Accept);

  // Unproven attempts from the source fill its share: the next unproven one
  // gets a Retry, a proven one still gets in.
  a.started(src, false);
  a.started(src, false);
  EXPECT_EQ(a.direct(src, false, 2, t0), Verdict::Retry);
  EXPECT_EQ(a.direct(src, true, 2, t0), Verdict::Accept);
  a.started(src, true);
  a.started(src, true);
  EXPECT_EQ(a.direct(src, true, 4, t0), Verdict::RefuseRate);

  a.started(key(1));
  EXPECT_EQ(a.relayed(key(1), 3, t0), Verdict::RefuseRate);
  EXPECT_EQ(a.relayed(key(2), 3, t0), Verdict::Accept);
  a.ended(key(1));
  EXPECT_EQ(a.relayed(key(1), 2, t0), Verdict::Accept);
}

// Tables stay within their size: the least recently used entry goes first.
TEST(Admission, TablesAreBounded) {
  Admission a(small());  // 3 buckets per table, 2 known peers per table
  auto drain = [&](const char* s) {
    while (a.direct(ip(s), true, 0, t0) == Verdict::Accept) {
    }
  };
  drain("192.0.2.1");
  drain("192.0.2.2");
  drain("192.0.2.3");
  EXPECT_EQ(a.direct(ip("192.0.2.1"), true, 0, t0), Verdict::RefuseRate);  // used last: now the newest
  EXPECT_EQ(a.direct(ip("192.0.2.4"), true, 0, t0), Verdict::Accept);      // pushes .2 out
  EXPECT_EQ(a.direct(ip("192.0.2.2"), true, 0, t0), Verdict::Accept);      // forgotten: a fresh bucket
  EXPECT_EQ(a.direct(ip("192.0.2.1"), true, 0, t0), Verdict::RefuseRate);  // still tracked

  a.remember(key(1), t0);
  a.remember(key(2), t0);
  a.remember(key(1), t0 + 1s);
  a.remember(key(3), t0 + 1s);  // pushes key 2 out
  EXPECT_TRUE(a.known(key(1), t0 + 1s));
  EXPECT_FALSE(a.known(key(2), t0 + 1s));
  EXPECT_TRUE(a.known(key(3), t0 + 1s));
}

TEST(Admission, KnownPeersAreForgottenAfterAWhile) {
  Admission a(small());
  a.remember(ip("192.0.2.7"), t0);
  a.remember(key(7), t0);
  EXPECT_TRUE(a.known(ip("192.0.2.7"), t0 + 60s));
  EXPECT_TRUE(a.known(key(7), t0 + 60s));
  EXPECT_FALSE(a.known(ip("192.0.2.8"), t0));
  EXPECT_FALSE(a.known(ip("192.0.2.7"), t0 + 61s));
  EXPECT_FALSE(a.known(key(7), t0 + 61s));
  // Seen again: known again, from then on.
  a.remember(key(7), t0 + 100s);
  EXPECT_TRUE(a.known(key(7), t0 + 150s));
  EXPECT_EQ(a.relayed(key(8), 7, t0 + 150s), Verdict::RefuseFull);
  EXPECT_EQ(a.relayed(key(7), 7, t0 + 150s), Verdict::Accept);
}

}  // namespace
