// The send guard (hold, tail probe, anchor, stall), driven flush by flush
// with a clock of the test's own.
#include "p2p/send_guard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using velmora::p2p::SendGuard;
using Step = SendGuard::Step;
using Time = SendGuard::Time;

namespace {

constexpr Time kMs = 1'000'000;
constexpr Time kNever = SendGuard::kNever;
constexpr Time kPto = 100 * kMs;
constexpr Time kTail = 30 * kMs;  // two round trips

SendGuard::Rules rules() { return {2400, 5000 * kMs, 2 * kMs}; }

// One flush of an established connection: what it saw, and what the guard
// must answer.
struct Flush {
  Time at_ms;
  bool held, sent;  // datagrams waited for room / went out
  bool ping;        // the flush sends a PING
  Step step;
  Time next_ms;  // the next probe (kNever: none)
  int probes = -1;  // probes so far, checked when >= 0
};

// Runs the flushes in order on one guard; returns how often the timing was read.
int run(SendGuard& g, const std::vector<Flush>& flushes, SendGuard::Timing timing = {kPto, kTail}) {
  int reads = 0;
  for (const Flush& f : flushes) {
    SCOPED_TRACE("flush at " + std::to_string(f.at_ms) + " ms");
    const Time now = f.at_ms * kMs;
    const auto start = g.begin(now, false, true);
    EXPECT_EQ(start.ping, f.ping);
    g.end_writes();
    const auto out = g.after_flush(f.held, f.sent, start.held_probe, now, [&] {
      ++reads;
      return timing;
    });
    EXPECT_EQ(out.step, f.step);
    EXPECT_EQ(g.next_probe(), f.next_ms == kNever ? kNever : f.next_ms * kMs);
    EXPECT_EQ(g.holding(), f.next_ms != kNever);
    if (f.probes >= 0) {
      EXPECT_EQ(out.probes, f.probes);
    }
  }
  return reads;
}

// Held back for good: a tail probe after two round trips, then one every
// probe time-out, backing off to eight of them and counted from when the
// flush came (not when the probe was due); the queue is dropped from the
// second probe on; the stall limit gives up.
TEST(SendGuard, HeldBackProbesBackOffDropAndStall) {
  SendGuard g(rules());
  const int reads = run(g, {
                               {0, false, true, false, Step::Sending, kNever},
                               {5, true, false, false, Step::Held, 35, 0},
                               {20, true, false, false, Step::Waiting, 35, 0},  // not due yet
                               {35, true, false, true, Step::Waiting, 135, 1},  // the tail probe: no drop
                               {150, true, false, true, Step::Drop, 350, 2},    // late flush: from 150
                               {350, true, false, true, Step::Drop, 750, 3},
                               {750, true, false, true, Step::Drop, 1550, 4},
                               {1550, true, false, true, Step::Drop, 2350, 5},  // eight time-outs at most
                               {2350, true, false, true, Step::Drop, 3150, 6},
                               {3150, true, false, true, Step::Drop, 3950, 7},
                               {3950, true, false, true, Step::Drop, 4750, 8},
                               {4750, true, false, true, Step::Drop, 5550, 9},  // held 4745 ms: not yet
                               {5005, true, false, false, Step::Waiting, 5550, 9},
                               {5550, true, false, true, Step::Stalled, 5550, 10},
                           });
  // Read at the first hold and at each probe, never while sending or waiting.
  EXPECT_EQ(reads, 1 + 10);
}

// Room again ends the hold, whatever the flush saw about the window once
// datagrams went out; the next hold starts afresh with a tail probe.
TEST(SendGuard, ResumeClearsTheHold) {
  SendGuard g(rules());
  run(g, {
             {0, true, false, false, Step::Held, 30},
             {30, true, false, true, Step::Waiting, 130, 1},
             {130, true, false, true, Step::Drop, 330, 2},
             {200, true, true, false, Step::Resumed, kNever, 2},  // sent while the window filled again
             {210, false, false, false, Step::Sending, kNever},
             {220, true, false, false, Step::Held, 250, 0},
             {230, false, false, false, Step::Resumed, kNever, 0},  // nothing waits: not held
         });
  const auto out = g.resume(300 * kMs);
  EXPECT_EQ(out.step, Step::Sending);
}

// The first probe: two round trips, within [minimum, probe time-out].
TEST(SendGuard, TailProbeIsClamped) {
  struct Case {
    Time tail, pto, want;
  };
  const Case cases[] = {
      {30 * kMs, 100 * kMs, 30 * kMs},
      {0, 100 * kMs, 2 * kMs},           // a loopback round trip: the minimum
      {500 * kMs, 100 * kMs, 100 * kMs},  // a jittery path: no later than a time-out
      {0, 1 * kMs, 2 * kMs},             // a time-out below the minimum
  };
  for (const auto& c : cases) {
    SendGuard g(rules());
    const Time now = 1000 * kMs;
    EXPECT_EQ(g.hold(now, {c.pto, c.tail}).step, Step::Held);
    EXPECT_EQ(g.next_probe(), now + c.want) << c.tail << " " << c.pto;
  }
}

// A PING asked for from outside goes with the next flush of an established
// connection, and its packets go through the relay too, until the flush has
// written them.
TEST(SendGuard, AskedPingAndRelayFlag) {
  struct Case {
    bool asked, established, ping;
  };
  const Case cases[] = {
      {true, true, true},
      {true, false, false},  // no PING while handshaking; the relay flag all the same
      {false, true, false},
  };
  for (const auto& c : cases) {
    SendGuard g(rules());
    const auto start = g.begin(0, c.asked, c.established);
    EXPECT_EQ(start.ping, c.ping);
    EXPECT_FALSE(start.held_probe);
    EXPECT_EQ(g.via_relay(), c.asked);
    g.end_writes();
    EXPECT_FALSE(g.via_relay());
  }
  // A held connection's probe is no relay PING.
  SendGuard g(rules());
  g.hold(0, {kPto, kTail});
  const auto start = g.begin(kTail, false, true);
  EXPECT_TRUE(start.ping);
  EXPECT_TRUE(start.held_probe);
  EXPECT_FALSE(g.via_relay());
}

// An anchor once a window's worth of datagram packets went out without one;
// stream data or an anchor written starts the count again.
TEST(SendGuard, AnchorAfterAWindowOfBarePackets) {
  SendGuard g(rules());
  EXPECT_FALSE(g.anchor_due());
  g.wrote_datagram(1200);
  EXPECT_FALSE(g.anchor_due());
  g.wrote_datagram(1199);
  EXPECT_FALSE(g.anchor_due());
  g.wrote_datagram(1);
  EXPECT_TRUE(g.anchor_due());
  g.anchor_written();
  EXPECT_FALSE(g.anchor_due());
  g.wrote_datagram(2000);
  g.wrote_stream_data();  // arms the probe time-out itself
  g.wrote_datagram(1200);
  EXPECT_FALSE(g.anchor_due());
  // An anchor that could not be written (no room, no stream credit): the
  // next flush is due one again.
  g.wrote_datagram(1200);
  EXPECT_TRUE(g.anchor_due());
  g.wrote_datagram(1200);
  EXPECT_TRUE(g.anchor_due());
}

}  // namespace
