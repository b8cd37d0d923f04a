// The path manager without sockets: a fake host records what it sends, a
// fake clock drives it, and two managers talk through a fake network.
#include "p2p/path_manager.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "tests/support/fresh_key.h"

namespace velmora::p2p::paths {
namespace {

using namespace std::chrono_literals;
using asio::ip::make_address;
using asio::ip::udp;

udp::endpoint ep(const char* a, std::uint16_t port) { return {make_address(a), port}; }

PacketPath direct(const udp::endpoint& to) {
  PacketPath p;
  p.kind = PathKind::Direct;
  p.addr = to;
  return p;
}

PacketPath relayed(const PublicKey& peer) {
  PacketPath p;
  p.kind = PathKind::Relay;
  p.relay_peer = peer;
  return p;
}

struct FakeConn {
  PublicKey peer{};
  PacketPath path;
  ConnPaths st;
  std::uint64_t dgrams = 0;
  int acks = 0;
  std::optional<std::chrono::nanoseconds> rtt;
};

// A connection that starts through the relay.
FakeConn on_relay(const PublicKey& peer) {
  FakeConn c;
  c.peer = peer;
  c.path = relayed(peer);
  return c;
}

// A packet the manager handed to the host: Direct to an address, or Relay
// to a peer's key.
struct Sent {
  PacketPath via;
  std::vector<std::uint8_t> pkt;
};

class FakeHost : public PathHost {
 public:
  std::map<std::uint64_t, FakeConn> conns;
  std::vector<Sent> sent;
  bool relay = true, online = true;
  std::vector<udp::endpoint> local, lan;
  int drops = 0;
  std::vector<PublicKey> seen;
  std::vector<std::uint64_t> closed;

  void send_udp(const udp::endpoint& to, std::span<const std::uint8_t> pkt) override {
    sent.push_back({direct(to), {pkt.begin(), pkt.end()}});
  }
  void send_relay(const PublicKey& to, std::span<const std::uint8_t> pkt) override {
    if (relay) sent.push_back({relayed(to), {pkt.begin(), pkt.end()}});
  }
  bool has_relay() const override { return relay; }
  bool relay_online() const override { return relay && online; }
  void connections(std::vector<PathLink>& out) override {
    for (auto& [serial, c] : conns) out.push_back({serial, c.peer, &c.st});
  }
  void connections_of(const PublicKey& peer, std::vector<PathLink>& out) override {
    for (auto& [serial, c] : conns) {
      if (c.peer == peer) out.push_back({serial, c.peer, &c.st});
    }
  }
  bool holds_peer(const PublicKey& peer) const override {
    for (const auto& [_, c] : conns) {
      if (c.peer == peer) return true;
    }
    return false;
  }
  PacketPath path_of(std::uint64_t serial) const override { return conns.at(serial).path; }
  void set_path(std::uint64_t serial, const PacketPath& p, std::optional<std::chrono::nanoseconds> rtt) override {
    conns.at(serial).path = p;
    if (rtt) conns.at(serial).rtt = rtt;
  }
  std::uint64_t datagrams_moved(std::uint64_t serial) const override { return conns.at(serial).dgrams; }
  void ask_ack(std::uint64_t serial) override { ++conns.at(serial).acks; }
  void close_unreachable(std::uint64_t serial) override {
    closed.push_back(serial);
    conns.erase(serial);
  }
  std::vector<udp::endpoint> local_addresses() override { return local; }
  std::vector<udp::endpoint> lan_addresses(const PublicKey&) override { return lan; }
  void peer_seen(const PublicKey& peer) override { seen.push_back(peer); }
  void count_drop() override { ++drops; }
};

struct Node {
  explicit Node(udp::endpoint at) : addr(at) {}
  NodeKey key = test::fresh_key();
  udp::endpoint addr;  // where its packets come from, and where it receives
  FakeHost host;
  PathManager mgr{host, PathConfig{key, {}, 1000}};
  FakeConn& conn() { return host.conns.at(1); }
};

// The message inside a packet that `from` sent to `to`.
std::optional<Message> open_as(const Node& to, const Node& from, const Sent& s) {
  return open(box_keys(to.key), from.key.public_key, s.pkt);
}

// ---- one manager answering probes that the test makes by hand ----

struct Answerer {
  Answerer() { a.host.conns[1] = on_relay(b.key.public_key); }

  // A probe from b, as b's manager would seal it (b's counter goes up).
  std::vector<std::uint8_t> probe(std::optional<Cookie> cookie = {}, std::uint64_t txid = 7) {
    Message m;
    m.type = MsgType::Probe;
    m.txid = txid;
    m.seq = ++seq;
    m.cookie = cookie;
    return seal(b.key, box_keys(b.key), a.key.public_key, m);
  }
  // What a answered, forgotten after.
  std::vector<Message> answers() {
    std::vector<Message> out;
    for (const auto& s : a.host.sent) {
      if (auto m = open_as(b, a, s)) out.push_back(*m);
    }
    a.host.sent.clear();
    return out;
  }
  // Offers `addr` to a as b's candidate.
  void offer(const udp::endpoint& addr) {
    Message m;
    m.type = MsgType::Offer;
    m.seq = ++seq;
    m.addrs = {addr};
    ASSERT_TRUE(a.mgr.on_packet(seal(b.key, box_keys(b.key), a.key.public_key, m), relayed(b.key.public_key), now));
  }
  // The cookie of a challenge that a sent to a probe from `from`.
  Cookie challenge_for(const udp::endpoint& from) {
    EXPECT_TRUE(a.mgr.on_packet(probe(), direct(from), now));
    auto got = answers();
    if (got.size() != 1 || got[0].type != MsgType::Challenge || !got[0].cookie) {
      ADD_FAILURE() << "no challenge";
      return {};
    }
    return *got[0].cookie;
  }

  Clock::time_point now = Clock::time_point{} + 100h;
  Node a{ep("192.0.2.1", 1001)}, b{ep("198.51.100.2", 2002)};
  std::uint64_t seq = 5000;
};

TEST(ProbeAnswers, ReplyOnlyToOfferedSourcesOrToTheCookieOfOurChallenge) {
  const auto offered = ep("198.51.100.2", 2002), unknown = ep("203.0.113.9", 3003), other = ep("203.0.113.10", 3003);
  enum class Cookies { None, Ours, OfOtherSource, Forged, Stale };
  struct Case {
    const char* name;
    udp::endpoint from;
    Cookies cookie;
    MsgType answer;
  };
  const Case cases[] = {
      {"offered source", offered, Cookies::None, MsgType::Reply},
      {"unknown source", unknown, Cookies::None, MsgType::Challenge},
      {"unknown source with our cookie", unknown, Cookies::Ours, MsgType::Reply},
      {"cookie given to another source", unknown, Cookies::OfOtherSource, MsgType::Challenge},
      {"forged cookie", unknown, Cookies::Forged, MsgType::Challenge},
      {"cookie older than two slots", unknown, Cookies::Stale, MsgType::Challenge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh node each time: no challenge of an earlier case in the way.
    Answerer t;
    t.offer(offered);
    std::optional<Cookie> cookie;
    switch (c.cookie) {
      case Cookies::None:
        break;
      case Cookies::Ours:
        cookie = t.challenge_for(c.from);
        t.now += 1s;
        break;
      case Cookies::OfOtherSource:
        cookie = t.challenge_for(other);
        break;
      case Cookies::Forged:
        cookie = Cookie{};
        cookie->fill(0x5A);
        break;
      case Cookies::Stale:
        cookie = t.challenge_for(c.from);
        t.now += 2 * kCookieSlot;
        break;
    }
    t.a.host.conns[1].st.count_rx(c.from);
    t.a.host.conns[1].st.count_rx(c.from);
    EXPECT_TRUE(t.a.mgr.on_packet(t.probe(cookie, 42), direct(c.from), t.now));
    auto got = t.answers();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, c.answer);
    EXPECT_EQ(got[0].txid, 42u);
    if (c.answer == MsgType::Reply) {
      // It tells the prober where it was seen from, and how many of its
      // connection's packets came from there; the source becomes a candidate.
      EXPECT_EQ(got[0].addrs, std::vector<udp::endpoint>{c.from});
      EXPECT_EQ(got[0].rx, 2u);
      EXPECT_TRUE(t.a.host.conns[1].st.find(c.from));
      EXPECT_EQ(t.a.host.seen.size(), 1u);
    } else {
      EXPECT_TRUE(t.a.host.seen.empty());
    }
  }
}

TEST(ProbeAnswers, ReplayedOrVeryOldMessagesAndStrangersGetNothing) {
  Answerer t;
  t.offer(t.b.addr);
  const auto first = t.probe();
  ASSERT_TRUE(t.a.mgr.on_packet(first, direct(t.b.addr), t.now));
  ASSERT_EQ(t.answers().size(), 1u);
  // The same packet again, from the same or another source.
  EXPECT_TRUE(t.a.mgr.on_packet(first, direct(t.b.addr), t.now));
  EXPECT_TRUE(t.a.mgr.on_packet(first, direct(ep("203.0.113.9", 1)), t.now));
  EXPECT_TRUE(t.answers().empty());
  EXPECT_EQ(t.a.host.drops, 2);
  // Out of order within the window counts; far below the highest does not.
  const auto late = t.probe();
  t.seq += kReplayWindow + 10;
  ASSERT_TRUE(t.a.mgr.on_packet(t.probe(), direct(t.b.addr), t.now));
  EXPECT_TRUE(t.a.mgr.on_packet(late, direct(t.b.addr), t.now));
  EXPECT_EQ(t.answers().size(), 1u);
  t.seq -= 5;
  ASSERT_TRUE(t.a.mgr.on_packet(t.probe(), direct(t.b.addr), t.now));
  EXPECT_EQ(t.answers().size(), 1u);
  // A probe through the relay proves no path; the relay must name the
  // sealed sender; a key with no connection is not ours to answer.
  EXPECT_TRUE(t.a.mgr.on_packet(t.probe(), relayed(t.b.key.public_key), t.now));
  EXPECT_FALSE(t.a.mgr.on_packet(t.probe(), relayed(t.a.key.public_key), t.now));
  t.a.host.conns.clear();
  EXPECT_FALSE(t.a.mgr.on_packet(t.probe(), direct(t.b.addr), t.now));
  EXPECT_TRUE(t.answers().empty());
}

TEST(ProbeAnswers, ChallengesAtMostOneASecondPerSourceAndAFewDozenInAll) {
  Answerer t;
  const auto src = ep("203.0.113.9", 3003);
  auto challenges = [&] {
    int n = 0;
    for (const auto& m : t.answers()) n += m.type == MsgType::Challenge;
    return n;
  };
  for (int i = 0; i < 5; ++i) t.a.mgr.on_packet(t.probe(), direct(src), t.now + i * 100ms);
  EXPECT_EQ(challenges(), 1);
  t.now += 1s;
  t.a.mgr.on_packet(t.probe(), direct(src), t.now);
  EXPECT_EQ(challenges(), 1);
  // A burst from many sources: the bucket's worth, then its refill rate.
  t.now += 10s;
  for (int i = 0; i < 500; ++i) {
    t.a.mgr.on_packet(t.probe(), direct(ep("10.9.0.1", static_cast<std::uint16_t>(1000 + i))), t.now);
  }
  EXPECT_EQ(challenges(), static_cast<int>(kMaxChallengesPerSecond));
  t.now += 500ms;
  for (int i = 0; i < 500; ++i) {
    t.a.mgr.on_packet(t.probe(), direct(ep("10.9.1.1", static_cast<std::uint16_t>(1000 + i))), t.now);
  }
  EXPECT_EQ(challenges(), static_cast<int>(kMaxChallengesPerSecond / 2));
  EXPECT_GE(t.a.host.drops, 1000 - 3 * static_cast<int>(kMaxChallengesPerSecond / 2));
}

TEST(PathChoice, TheValidatedPathWithTheLeastRoundTripThenTheRelay) {
  Answerer t;
  const auto slow = ep("198.51.100.2", 2002), fast = ep("198.51.100.3", 2003);
  t.offer(fast);
  t.offer(slow);
  t.a.mgr.tick(t.now);
  std::map<udp::endpoint, std::uint64_t> txids;
  for (const auto& s : t.a.host.sent) {
    if (auto m = open_as(t.b, t.a, s); m && m->type == MsgType::Probe) txids[s.via.addr] = m->txid;
  }
  t.a.host.sent.clear();
  ASSERT_EQ(txids.size(), 2u);
  auto reply = [&](const udp::endpoint& from, std::uint64_t txid) {
    Message m;
    m.type = MsgType::Reply;
    m.txid = txid;
    m.seq = ++t.seq;
    m.addrs = {t.a.addr};
    return t.a.mgr.on_packet(seal(t.b.key, box_keys(t.b.key), t.a.key.public_key, m), direct(from), t.now);
  };
  // A reply that answers no probe of ours, or comes from elsewhere, counts
  // for nothing.
  EXPECT_TRUE(reply(slow, txids[fast]));
  EXPECT_TRUE(reply(slow, 12345));
  EXPECT_EQ(t.a.host.conns[1].path.kind, PathKind::Relay);
  EXPECT_EQ(t.a.host.drops, 2);
  t.now += 10ms;
  ASSERT_TRUE(reply(fast, txids[fast]));
  EXPECT_EQ(t.a.host.conns[1].path.addr, fast);
  t.now += 40ms;
  ASSERT_TRUE(reply(slow, txids[slow]));
  t.a.mgr.tick(t.now);
  EXPECT_EQ(t.a.host.conns[1].path.addr, fast);
  EXPECT_EQ(t.a.host.conns[1].rtt, std::chrono::nanoseconds(10ms));
  // No reply for longer than a path lives: the relay.
  t.now += kPathLifetime + kTick;
  t.a.mgr.tick(t.now);
  EXPECT_EQ(t.a.host.conns[1].path.kind, PathKind::Relay);
}

// ---- two managers over a fake network ----

struct World {
  World() {
    a.host.conns[1] = on_relay(b.key.public_key);
    b.host.conns[1] = on_relay(a.key.public_key);
    a.host.local = {a.addr};
    b.host.local = {b.addr};
  }

  // Hands every packet sent to where it is addressed, answers included.
  // Direct packets between the two go through while `direct_up`.
  void deliver() {
    for (int round = 0; round < 8 && (!a.host.sent.empty() || !b.host.sent.empty()); ++round) {
      auto from_a = std::exchange(a.host.sent, {});
      auto from_b = std::exchange(b.host.sent, {});
      carry(a, b, from_a);
      carry(b, a, from_b);
    }
  }
  void carry(Node& from, Node& to, const std::vector<Sent>& pkts) {
    for (const auto& s : pkts) {
      if (s.via.kind == PathKind::Relay) {
        if (from.host.relay_online() && s.via.relay_peer == to.key.public_key) {
          to.mgr.on_packet(s.pkt, relayed(from.key.public_key), now);
        }
      } else if (direct_up && s.via.addr == to.addr) {
        if (auto m = open_as(to, from, s); m && m->type == MsgType::Probe) ++probes[&from == &a];
        to.mgr.on_packet(s.pkt, direct(from.addr), now);
      }
    }
  }
  // Probe rounds for `d`. While a connection's path is direct, it sends on
  // it; its packets arrive (counted by the peer) while `carries`.
  void run_for(Clock::duration d) {
    for (auto end = now + d; now < end;) {
      now += kTick;
      for (auto [self, peer] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
        if (!self->host.conns.contains(1) || self->conn().path.kind != PathKind::Direct) continue;
        self->conn().st.sent_direct = true;
        if (carries && direct_up && peer->host.conns.contains(1)) peer->conn().st.count_rx(self->addr);
      }
      a.mgr.tick(now);
      b.mgr.tick(now);
      deliver();
    }
  }
  // Runs until `pred` holds, for at most `limit`; true when it did.
  bool run_until(const std::function<bool()>& pred, Clock::duration limit = 30s) {
    for (auto end = now + limit; now < end; run_for(kTick)) {
      if (pred()) return true;
    }
    return pred();
  }
  static bool on_direct(Node& n, const Node& to) {
    return n.conn().path.kind == PathKind::Direct && n.conn().path.addr == to.addr;
  }

  Clock::time_point now = Clock::time_point{} + 100h;
  Node a{ep("192.0.2.1", 1001)}, b{ep("198.51.100.2", 2002)};
  bool direct_up = true, carries = true;
  int probes[2] = {0, 0};  // direct probes delivered: [1] a's to b, [0] b's to a
};

TEST(PathWorld, ProbesTakeADirectPathAndTheRelayIsTheFallback) {
  World w;
  ASSERT_TRUE(w.run_until([&] { return w.on_direct(w.a, w.b) && w.on_direct(w.b, w.a); }, 5s));
  EXPECT_TRUE(w.a.conn().rtt.has_value());
  EXPECT_GE(w.a.conn().acks, 1);  // the new path is tried with a PING at once
  EXPECT_EQ(w.a.host.drops + w.b.host.drops, 0);
  // Our address as the peer saw it is offered from then on.
  EXPECT_EQ(w.a.mgr.own_candidates(w.now), std::vector<udp::endpoint>{w.a.addr});
  // The direct link breaks: back to the relay once replies are older than
  // a path lives, after asking the connection for an acknowledgement.
  w.direct_up = false;
  const int acks = w.a.conn().acks;
  w.run_for(kPathLifetime - 500ms);
  EXPECT_TRUE(w.on_direct(w.a, w.b));
  w.run_for(1s);
  EXPECT_EQ(w.a.conn().path.kind, PathKind::Relay);
  EXPECT_GT(w.a.conn().acks, acks);
  // Without a relay a path that went quiet is kept: there is nowhere else.
  w.direct_up = true;
  ASSERT_TRUE(w.run_until([&] { return w.on_direct(w.a, w.b); }));
  w.a.host.relay = false;
  w.direct_up = false;
  w.run_for(10s);
  EXPECT_TRUE(w.on_direct(w.a, w.b));
}

TEST(PathWorld, AnUnofferedAddressIsReachedThroughAChallenge) {
  World w;
  // b sits behind a NAT that it does not know of: it offers nothing, and
  // its probes reach a from an address a never heard of.
  w.b.host.local.clear();
  ASSERT_TRUE(w.run_until([&] { return w.on_direct(w.a, w.b) && w.on_direct(w.b, w.a); }, 10s));
  // The challenge round cost no drops, and a learnt b's address from it.
  EXPECT_EQ(w.a.host.drops + w.b.host.drops, 0);
  EXPECT_TRUE(w.a.conn().st.find(w.b.addr));
}

TEST(PathWorld, APathThatCarriesOnlyProbesIsLeftAndWaitsItsBackOff) {
  struct Case {
    const char* name;
    bool carries;
  };
  for (const Case c : {Case{"packets arrive", true}, Case{"only probes arrive", false}}) {
    SCOPED_TRACE(c.name);
    World w;
    w.carries = c.carries;
    ASSERT_TRUE(w.run_until([&] { return w.on_direct(w.a, w.b); }, 5s));
    const auto taken = w.now;
    // Not before kCarryTimeout, whatever the replies say.
    w.run_for(kCarryTimeout - 2 * kTick);
    EXPECT_TRUE(w.on_direct(w.a, w.b));
    w.run_for(3s);
    if (c.carries) {
      EXPECT_TRUE(w.on_direct(w.a, w.b));
      w.run_for(60s);
      EXPECT_TRUE(w.on_direct(w.a, w.b));
      continue;
    }
    EXPECT_EQ(w.a.conn().path.kind, PathKind::Relay);
    const Candidate* k = w.a.conn().st.find(w.b.addr);
    ASSERT_TRUE(k);
    ASSERT_TRUE(k->backoff_until);
    EXPECT_GE(*k->backoff_until - taken, kBackoff);
    EXPECT_LE(*k->backoff_until - taken, kBackoff + 10s);
    // Kept (the peer offers it again) but not taken, not even probed,
    // while the back-off lasts.
    const int probes = w.probes[1];
    w.run_for(kBackoff - 20s);
    EXPECT_EQ(w.a.conn().path.kind, PathKind::Relay);
    EXPECT_TRUE(w.a.conn().st.find(w.b.addr));
    EXPECT_EQ(w.probes[1], probes);
    // Then tried again; failing again doubles the wait.
    ASSERT_TRUE(w.run_until([&] { return w.on_direct(w.a, w.b); }, 40s));
    ASSERT_TRUE(w.run_until([&] { return w.a.conn().path.kind == PathKind::Relay; }, 20s));
    k = w.a.conn().st.find(w.b.addr);
    ASSERT_TRUE(k && k->backoff_until);
    EXPECT_GE(*k->backoff_until - w.now, 2 * kBackoff - 1s);
  }
}

TEST(PathWorld, CandidatesExpireUnlessOfferedAgainOrAnswering) {
  World w;
  // Addresses of a that never answer: one offered once, one that b's
  // LAN discovery named.
  const auto dead = ep("192.0.2.99", 9), lan = ep("192.0.2.98", 8);
  w.b.host.lan = {lan};
  Message m;
  m.type = MsgType::Offer;
  m.seq = 1u << 30;
  m.addrs = {dead};
  w.b.mgr.on_packet(seal(w.a.key, box_keys(w.a.key), w.b.key.public_key, m), relayed(w.a.key.public_key), w.now);
  ASSERT_TRUE(w.b.conn().st.find(dead));
  ASSERT_TRUE(w.run_until([&] { return w.on_direct(w.b, w.a) && w.b.conn().st.find(lan); }, 5s));
  w.run_for(kCandidateTtl - 2s);
  EXPECT_TRUE(w.b.conn().st.find(dead));
  EXPECT_TRUE(w.b.conn().st.find(lan));
  w.run_for(3s);
  EXPECT_FALSE(w.b.conn().st.find(dead));
  EXPECT_FALSE(w.b.conn().st.find(lan));
  // The offered and answering address stays, and so does the path.
  w.run_for(60s);
  EXPECT_TRUE(w.b.conn().st.find(w.a.addr));
  EXPECT_TRUE(w.on_direct(w.b, w.a));
}

TEST(PathWorld, APeerThatLeftTheRelayIsAskedForAnAcknowledgementForAWhile) {
  World w;
  ASSERT_TRUE(w.run_until([&] { return w.on_direct(w.a, w.b); }, 5s));
  w.run_for(5s);
  const int acks = w.a.conn().acks;
  w.a.mgr.peer_left_relay(w.b.key.public_key, w.now);
  w.run_for(kOverdueWindow + 5s);
  // Once a probe interval within the window, then no more.
  const int asked = w.a.conn().acks - acks;
  EXPECT_GE(asked, 14);
  EXPECT_LE(asked, 16);
  w.run_for(10s);
  EXPECT_EQ(w.a.conn().acks - acks, asked);
}

TEST(PathWorld, LosingTheRelayEndsOnlyTheConnectionsItCarried) {
  World w;
  ASSERT_TRUE(w.run_until([&] { return w.on_direct(w.a, w.b); }, 5s));
  // A second peer of a's, reachable only through the relay.
  Node c{ep("203.0.113.3", 3003)};
  w.a.host.conns[2] = on_relay(c.key.public_key);
  w.a.host.online = false;
  w.run_for(kRelayLostGrace - kTick);
  EXPECT_TRUE(w.a.host.closed.empty());
  w.run_for(2 * kTick);
  EXPECT_EQ(w.a.host.closed, std::vector<std::uint64_t>{2});
  w.run_for(10s);
  EXPECT_TRUE(w.on_direct(w.a, w.b));
  EXPECT_EQ(w.a.host.closed.size(), 1u);
}

}  // namespace
}  // namespace velmora::p2p::paths
