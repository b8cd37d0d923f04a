// How the endpoint's network thread schedules sends, seen through the
// engine's turn events: what a turn queues leaves at its end in one batch,
// the pacing deadline counts from when packets left, and what a turn's last
// flush could not write still leaves without another event coming.
#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "p2p/endpoint.h"
#include "p2p/engine.h"
#include "engine_endpoint.h"
#include "p2p_fixture.h"
#include "rt/runtime.h"

using namespace std::chrono_literals;
using namespace velmora;
using namespace velmora::p2p;
using namespace velmora::p2p::testing;
using Engine = velmora::p2p::detail::Engine;
using TurnEvent = Engine::TurnEvent;

namespace {

// One entry per turn event of an engine, and marks the test adds from the
// network thread (a read watch's callback) to tell before from after.
struct Trace {
  enum Kind { Udp, Drain, ExpiryPosted, Timer, Mark, Posted, Written, Paced, DrainIdle };
  struct Entry {
    Kind kind;
    std::size_t n;
  };
  std::mutex mu;
  std::vector<Entry> entries;
  // Run once, on the network thread, when a drain next stands down idle.
  std::function<void()> on_drain_idle;  // guarded by mu

  void add(Kind k, std::size_t n = 0) {
    std::lock_guard lk(mu);
    entries.push_back({k, n});
  }
  // The scheduling after the first mark (packets written and pacing left out).
  std::vector<Entry> since_mark() {
    std::lock_guard lk(mu);
    std::vector<Entry> out;
    bool marked = false;
    for (const auto& e : entries) {
      if (marked && e.kind != Written && e.kind != Paced) out.push_back(e);
      if (e.kind == Mark) marked = true;
    }
    return out;
  }
  std::size_t count(Kind k) {
    std::lock_guard lk(mu);
    return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [k](const Entry& e) { return e.kind == k; }));
  }
  void clear() {
    std::lock_guard lk(mu);
    entries.clear();
  }
};

// An endpoint on 127.0.0.1 whose engine reports its turn events to `trace`.
std::shared_ptr<Endpoint> traced_endpoint(const NodeKey& key, Trace& trace, std::size_t max_pkts_per_flush = 0,
                                          std::shared_ptr<Engine>* engine = nullptr) {
  auto [e, ep] = engine_endpoint(key, [&trace, max_pkts_per_flush](Engine& en) {
    en.turn_hook = [&trace](TurnEvent ev, std::size_t n) {
      switch (ev) {
        case TurnEvent::UdpBatch: return trace.add(Trace::Udp, n);
        case TurnEvent::DrainTurn: return trace.add(Trace::Drain);
        case TurnEvent::ExpiryPosted: return trace.add(Trace::ExpiryPosted);
        case TurnEvent::TimerTurn: return trace.add(Trace::Timer);
        case TurnEvent::PacketWritten: return trace.add(Trace::Written, n);
        case TurnEvent::PacedFrom: return trace.add(Trace::Paced, n);
        case TurnEvent::DrainIdle: {
          std::function<void()> action;
          {
            std::lock_guard lk(trace.mu);
            action = std::exchange(trace.on_drain_idle, nullptr);
          }
          trace.add(Trace::DrainIdle);
          if (action) action();
          return;
        }
      }
    };
    if (max_pkts_per_flush > 0) en.max_pkts_per_flush = max_pkts_per_flush;
  });
  if (engine) *engine = e;
  return ep;
}

struct Link {
  std::shared_ptr<Endpoint> sender, receiver;
  Connection out, in;  // the sender's and the receiver's handle
};

// `sender` dials `receiver` at `addr` (the receiver's own, or a relay).
Link connect(rt::Runtime& rt, std::shared_ptr<Endpoint> sender, std::shared_ptr<Endpoint> receiver,
             const PublicKey& receiver_key, asio::ip::udp::endpoint addr) {
  Link l{std::move(sender), std::move(receiver), {}, {}};
  auto acc = rt.spawn(accept_one(l.receiver));
  auto c = rt.block_on(l.sender->connect({receiver_key, {}, {addr}}, "velmora/vnet/0"));
  if (!c) throw std::runtime_error("connect: " + c.message());
  auto s = rt.block_on(acc.join());
  if (!s || !*s) throw std::runtime_error("accept failed");
  l.out = *c;
  l.in = s->value();
  // One exchange, so that the handshake's packets are settled.
  if (!l.out.send_datagram(std::vector<std::uint8_t>(10, 1))) throw std::runtime_error("send");
  auto d = rt.block_on(rt::timeout(10s, l.in.recv_datagram()));
  if (!d || !*d) throw std::runtime_error("first datagram lost");
  return l;
}

// A read watch on an event descriptor whose callback, on the network
// thread, marks the trace and sends `count` datagrams of `size` bytes.
// A read watch on an event descriptor whose callback, on the network
// thread, marks the trace, sends `count` datagrams of `size` bytes and
// posts a marker of its own behind them.
struct SendingWatch {
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  std::shared_ptr<ReadWatch> watch;

  SendingWatch(Endpoint& ep, Engine& engine, Connection conn, Trace& trace, int count, std::size_t size) {
    auto w = ep.watch_readable(fd, [this, &engine, conn, &trace, count, size] {
      std::uint64_t v = 0;
      if (::read(fd, &v, sizeof v) != sizeof v) return ReadAgain::OnArrival;
      trace.add(Trace::Mark);
      for (int i = 0; i < count; ++i) {
        EXPECT_TRUE(conn.send_datagram(std::vector<std::uint8_t>(size, static_cast<std::uint8_t>(i))));
      }
      asio::post(engine.io, [&trace] { trace.add(Trace::Posted); });
      return ReadAgain::OnArrival;
    });
    if (!w) throw std::runtime_error(w.message());
    watch = *w;
  }
  ~SendingWatch() {
    watch->cancel();
    ::close(fd);
  }
  void fire() {
    std::uint64_t one = 1;
    ASSERT_EQ(::write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  }
};

std::string describe(const std::vector<Trace::Entry>& es) {
  static const char* names[] = {"udp", "drain", "expiry-posted", "timer", "mark", "posted", "written", "paced", "drain-idle"};
  std::string out;
  for (const auto& e : es) {
    if (e.kind == Trace::Written || e.kind == Trace::Paced) continue;
    out += names[e.kind];
    if (e.kind == Trace::Udp) out += "(" + std::to_string(e.n) + ")";
    out += " ";
  }
  return out;
}

void receive_all(rt::Runtime& rt, Connection& in, int count, std::size_t size) {
  for (int i = 0; i < count; ++i) {
    auto d = rt.block_on(rt::timeout(10s, in.recv_datagram()));
    ASSERT_TRUE(d && *d) << "datagram " << i;
    EXPECT_EQ(**d, std::vector<std::uint8_t>(size, static_cast<std::uint8_t>(i)));
  }
}

// Datagrams sent from inside a turn (a read watch, as the adapter's) join
// the flush at its end: one batch, before the thread runs anything posted
// after them, and no drain of their own.
TEST(Turns, WhatATurnQueuesLeavesAtItsEndInOneBatch) {
  rt::Runtime rt(4);
  Trace ta, tb;
  auto ka = fresh_key(), kb = fresh_key();
  std::shared_ptr<Engine> ea;
  auto a = traced_endpoint(ka, ta, 0, &ea);
  auto b = traced_endpoint(kb, tb);
  auto l = connect(rt, a, b, kb.public_key, addr_of(*b));

  constexpr int kCount = 8;
  SendingWatch w(*a, *ea, l.out, ta, kCount, 300);
  w.fire();
  receive_all(rt, l.in, kCount, 300);

  // The turn's batch carries every datagram and comes before the work
  // posted after them; no drain runs for them.
  auto after = ta.since_mark();
  const auto trace = describe(after);
  auto batch = std::find_if(after.begin(), after.end(), [](const auto& e) { return e.kind == Trace::Udp; });
  auto posted = std::find_if(after.begin(), after.end(), [](const auto& e) { return e.kind == Trace::Posted; });
  ASSERT_NE(batch, after.end()) << trace;
  EXPECT_GE(batch->n, static_cast<std::size_t>(kCount)) << trace;
  EXPECT_LT(batch - after.begin(), posted - after.begin()) << trace;
  EXPECT_EQ(std::count_if(after.begin(), after.end(), [](const auto& e) { return e.kind == Trace::Drain; }), 0) << trace;
}

// After a flush, the next packet may go one pacing interval after the
// flush's packets left, not after the flush began: counted from then, a
// small packet's interval has usually passed already, and the deadline
// would come due at once and cost the thread another turn per packet.
TEST(Turns, PacingCountsFromWhenPacketsLeft) {
  rt::Runtime rt(4);
  Trace ta, tb;
  auto ka = fresh_key(), kb = fresh_key();
  std::shared_ptr<Engine> ea;
  auto a = traced_endpoint(ka, ta, 0, &ea);
  auto b = traced_endpoint(kb, tb);
  auto l = connect(rt, a, b, kb.public_key, addr_of(*b));

  // Single datagrams from another thread (each flushed by a drain) and a
  // burst from a read watch (flushed at the end of its turn).
  constexpr int kCount = 20;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(l.out.send_datagram(std::vector<std::uint8_t>(1100, static_cast<std::uint8_t>(i))));
    auto d = rt.block_on(rt::timeout(10s, l.in.recv_datagram()));
    ASSERT_TRUE(d && *d) << i;
  }
  SendingWatch w(*a, *ea, l.out, ta, kCount, 1100);
  w.fire();
  receive_all(rt, l.in, kCount, 1100);

  std::lock_guard lk(ta.mu);
  std::size_t paced = 0, written = 0;
  std::size_t last_written = 0;
  for (const auto& e : ta.entries) {
    if (e.kind == Trace::Written) {
      ++written;
      last_written = std::max(last_written, e.n);
    } else if (e.kind == Trace::Paced) {
      ++paced;
      EXPECT_GE(e.n, last_written) << "pacing counted from before a packet of the flush left";
    }
  }
  EXPECT_GE(written, static_cast<std::size_t>(2 * kCount));
  EXPECT_GT(paced, 0u);
}

// A turn's last flush that stops at its packet limit with more queued kicks
// the connection into a drain of its own: the rest leaves although nothing
// else happens (the way back is cut: no acknowledgement comes in).
TEST(Turns, WhatTheLastFlushLeftGoesOutInDrains) {
  rt::Runtime rt(4);
  Trace ta, tb;
  auto ka = fresh_key(), kb = fresh_key();
  std::shared_ptr<Engine> ea;
  auto a = traced_endpoint(ka, ta, /*max_pkts_per_flush=*/2, &ea);
  auto b = traced_endpoint(kb, tb);
  LoopbackLink link(addr_of(*b));
  auto l = connect(rt, a, b, kb.public_key, link.addr());
  link.cut_way_back();
  std::this_thread::sleep_for(50ms);  // what was on its way back is gone

  constexpr int kCount = 8;
  SendingWatch w(*a, *ea, l.out, ta, kCount, 200);
  w.fire();
  receive_all(rt, l.in, kCount, 200);

  auto after = ta.since_mark();
  std::size_t in_drains = 0, packets = 0;
  std::optional<Trace::Kind> first_own_turn;  // after the turn's batch
  bool turn_batch = false;
  std::optional<Trace::Kind> sender;  // the turn of its own a batch belongs to
  for (const auto& e : after) {
    if (e.kind == Trace::Drain || e.kind == Trace::Timer) {
      sender = e.kind;
      if (turn_batch && !first_own_turn) first_own_turn = e.kind;
    }
    if (e.kind != Trace::Udp) continue;
    turn_batch = true;
    packets += e.n;
    if (sender == Trace::Drain) in_drains += e.n;
  }
  const auto trace = describe(after);
  EXPECT_GE(packets, static_cast<std::size_t>(kCount)) << trace;
  // Right after the turn: its drain, not a timer that happens to be due.
  EXPECT_EQ(first_own_turn, Trace::Drain) << trace;
  EXPECT_GE(in_drains, 2u) << trace;
}

// A datagram queued just as a drain stands down (it found the drain still
// scheduled and asked for nothing) gets a drain all the same, instead of
// waiting for the next acknowledgement or timer (here: the probe time-out,
// since the way back is cut).
TEST(Turns, ADatagramQueuedAsADrainStandsDownIsSent) {
  rt::Runtime rt(4);
  Trace ta, tb;
  auto ka = fresh_key(), kb = fresh_key();
  auto a = traced_endpoint(ka, ta);
  auto b = traced_endpoint(kb, tb);
  // Nothing comes back (no acknowledgement could send it instead).
  LoopbackLink link(addr_of(*b));
  auto l = connect(rt, a, b, kb.public_key, link.addr());
  link.cut_way_back();
  std::this_thread::sleep_for(50ms);  // what was on its way back is gone

  const std::vector<std::uint8_t> late(500, 0x5a);
  {
    std::lock_guard lk(ta.mu);
    ta.on_drain_idle = [&] {
      // On the network thread, between the drain's look at the queue and
      // its standing down: as a sending thread would at that moment.
      ta.add(Trace::Mark);
      EXPECT_TRUE(l.out.send_datagram(late));
    };
  }
  ASSERT_TRUE(l.out.send_datagram(std::vector<std::uint8_t>(500, 1)));
  auto first = rt.block_on(rt::timeout(10s, l.in.recv_datagram()));
  ASSERT_TRUE(first && *first);
  auto second = rt.block_on(rt::timeout(10s, l.in.recv_datagram()));
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**second, late);

  // It left in a drain of its own, not on a later acknowledgement or timer.
  auto after = ta.since_mark();
  const auto trace = describe(after);
  std::optional<Trace::Kind> sender;
  bool sent = false;
  for (const auto& e : after) {
    if (e.kind == Trace::Drain || e.kind == Trace::Timer) sender = e.kind;
    if (e.kind == Trace::Udp) {
      sent = true;
      break;
    }
  }
  EXPECT_TRUE(sent) << trace;
  EXPECT_EQ(sender, Trace::Drain) << trace;
}

}  // namespace
