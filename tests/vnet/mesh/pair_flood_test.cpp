// Pairing under attack: stallers (pair_staller, run as an unprivileged user)
// hold pairing connections to an inviting node, directly from several
// loopback addresses or through a real relay, dialling again whenever the
// node lets one go, while ten genuine devices in a row join it by invite
// link. The slots of pairing exchanges must never be the stallers' alone.
//
// Also the sharing of slots itself, on PairingSlots.
#include <gtest/gtest.h>

#include <csignal>

#include "tests/p2p/relay/relay_harness.h"
#include "tests/support/programs.h"
#include "net/node_key.h"
#include "pair_fixture.h"
#include "pair_world.h"
#include "vnet/mesh/pair_slots.h"

using namespace velmora;
using namespace velmora::pair_test;

namespace {

using Clock = std::chrono::steady_clock;

velmora::mesh::PairingSource direct(const char* ip) {
  p2p::ConnOrigin o;
  o.kind = p2p::PathKind::Direct;
  o.addr = asio::ip::udp::endpoint(asio::ip::make_address(ip), 4000);
  return velmora::mesh::pairing_source(o);
}
velmora::mesh::PairingSource via_relay() {
  p2p::ConnOrigin o;
  o.kind = p2p::PathKind::Relay;
  return velmora::mesh::pairing_source(o);
}

// Sources: an IPv6 address counts by its /64, the relay as one source.
TEST(PairingSlots, SourcesAreAddressesOrTheRelay) {
  EXPECT_EQ(direct("2001:db8:1:2::1"), direct("2001:db8:1:2:ffff::9"));
  EXPECT_NE(direct("2001:db8:1:2::1"), direct("2001:db8:1:3::1"));
  EXPECT_NE(direct("10.0.0.1"), direct("10.0.0.2"));
  EXPECT_EQ(via_relay(), via_relay());
  EXPECT_NE(via_relay(), direct("0.0.0.0"));
}

// Which exchange gives way when every reading slot is taken: the oldest of
// the source that holds the most; the newcomer always gets in.
TEST(PairingSlots, TheSourceHoldingTheMostGivesWay) {
  struct Case {
    const char* what;
    std::vector<velmora::mesh::PairingSource> held;  // oldest first, filling all 4 slots
    velmora::mesh::PairingSource newcomer;
    std::size_t stopped;  // index into held
  };
  const auto a = direct("10.0.0.1"), b = direct("10.0.0.2"), c = direct("10.0.0.3"), r = via_relay();
  const std::vector<Case> cases = {
      {"one source holds all: its oldest", {a, a, a, a}, b, 0},
      {"the newcomer's own source holds all", {r, r, r, r}, r, 0},
      {"the largest source, not the oldest exchange", {b, a, a, c}, c, 1},
      {"equals: the oldest of them", {a, b, b, a}, c, 0},
      {"all different: the oldest", {c, a, b, r}, r, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    velmora::mesh::PairingSlots slots(4, 4);
    std::vector<velmora::mesh::PairingSlots::Lease> held;
    for (const auto& s : k.held) held.push_back(slots.open(s));
    for (const auto& l : held) EXPECT_FALSE(l.stop().is_set());
    auto newcomer = slots.open(k.newcomer);
    EXPECT_FALSE(newcomer.stop().is_set());
    for (std::size_t i = 0; i < held.size(); ++i) EXPECT_EQ(held[i].stop().is_set(), i == k.stopped) << i;
    EXPECT_EQ(slots.reading(), 4u);
    EXPECT_EQ(slots.displaced(), 1u);
  }
}

// An exchange whose request is in leaves the reading slots (it is never
// stopped for a new reader); answered ones give way oldest first; a lease
// gives its slot back when it goes.
TEST(PairingSlots, AnsweredExchangesHaveSlotsOfTheirOwn) {
  const auto a = direct("10.0.0.1");
  velmora::mesh::PairingSlots slots(2, 2);
  std::vector<velmora::mesh::PairingSlots::Lease> answered;
  for (int i = 0; i < 2; ++i) {
    answered.push_back(slots.open(a));
    answered.back().answered();
  }
  EXPECT_EQ(slots.reading(), 0u);
  EXPECT_EQ(slots.answered(), 2u);
  std::vector<velmora::mesh::PairingSlots::Lease> readers;
  for (int i = 0; i < 3; ++i) readers.push_back(slots.open(a));
  EXPECT_TRUE(readers[0].stop().is_set());
  EXPECT_FALSE(answered[0].stop().is_set() || answered[1].stop().is_set());
  readers[1].answered();  // a third answered one: the oldest answered gives way
  EXPECT_TRUE(answered[0].stop().is_set());
  EXPECT_FALSE(answered[1].stop().is_set());
  readers[0].answered();  // stopped already: no slot to move
  EXPECT_EQ(slots.reading(), 1u);
  EXPECT_EQ(slots.answered(), 2u);
  readers.pop_back();
  EXPECT_EQ(slots.reading(), 0u);
  answered.clear();
  EXPECT_EQ(slots.answered(), 1u);
}

// ---------------------------------------------------------------------------
// Attacks on real nodes


// pair_staller as nobody, attacking `to` for at most a minute.
std::unique_ptr<e2e::Process> staller(const e2e::TempDir& dir, const std::string& name, const Node& to, int count,
                                      std::vector<std::string> where) {
  std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", STALLER_PROGRAM,
                                   "--key", velmora::net::key_to_hex(to.key.public_key), "--count", std::to_string(count),
                                   "--seconds", "60"};
  argv.insert(argv.end(), where.begin(), where.end());
  auto p = std::make_unique<e2e::Process>(argv, dir.sub(name + ".log"));
  if (!p->wait_log("started", 30s)) ADD_FAILURE() << name << ": " << p->log();
  return p;
}

struct Attack {
  const char* name;
  const char* what;
  int addresses;      // direct stallers: one process per loopback address from 127.0.0.2 on
  int per_address;
  int relayed;        // stallers through the relay
};

class PairingFlood : public ::testing::TestWithParam<Attack> {};

TEST_P(PairingFlood, GenuineJoinsSucceedWhileStallersHoldConnections) {
  const Attack& at = GetParam();
  rt::Runtime& rt = world().rt;
  const std::string relay = world().relay.url();
  Node a(rt, relay, "Сервер");
  const auto port = std::to_string(a.ep->local_addrs().front().port());

  e2e::TempDir dir;
  std::vector<std::unique_ptr<e2e::Process>> attackers;
  for (int i = 0; i < at.addresses; ++i) {
    const std::string from = "127.0.0." + std::to_string(2 + i);
    attackers.push_back(staller(dir, "direct" + std::to_string(i), a, at.per_address,
                                {"--to", "127.0.0.1:" + port, "--from", from}));
  }
  if (at.relayed > 0) attackers.push_back(staller(dir, "relayed", a, at.relayed, {"--relay", relay}));
  const unsigned stallers = at.addresses * at.per_address + at.relayed;

  const auto displaced_before = a.m->pairing.displaced();

  int joined = 0;
  double slowest = 0;
  for (int i = 0; i < 10; ++i) {
    // Spread over two request waits and more: stallers that the node let go
    // of at the end of their wait come back too.
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(velmora::mesh::kPairRequestWait) / 5);
    Node b(rt, relay, "Гость " + std::to_string(i));
    // Each join starts while the stallers hold every reading slot (those
    // that the last join or the request wait took from them they win back
    // within the endpoint's limits on new handshakes).
    ASSERT_TRUE(eventually([&] { return a.m->pairing.reading() >= std::min(stallers, velmora::mesh::kMaxPairingExchanges); }, 15s))
        << "join " << i << ": reading slots held: " << a.m->pairing.reading();
    auto invite = velmora::mesh::parse_invite_link(build_invite_link(create_invite(*a.m)));
    ASSERT_TRUE(invite) << invite.message();
    const auto start = Clock::now();
    auto got = rt.block_on(join_by_invite(b.m, *invite));
    slowest = std::max(slowest, std::chrono::duration<double>(Clock::now() - start).count());
    EXPECT_TRUE(got) << "join " << i << ": " << got.message();
    if (got) {
      EXPECT_EQ(*got, a.m->own_addr);
      EXPECT_TRUE(is_member(*a.m, b.key.public_key)) << "join " << i;
      ++joined;
    }
  }
  EXPECT_EQ(joined, 10);
  const auto displaced = a.m->pairing.displaced() - displaced_before;
  EXPECT_GE(displaced, 10u);  // genuine joiners took their slots from stallers

  std::string tally;
  for (auto& p : attackers) {
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait_exit(20s), 0) << p->log();
    const std::string log = p->log();
    const auto at_tally = log.find("dialled");
    ASSERT_NE(at_tally, std::string::npos) << log;
    tally += " [" + log.substr(at_tally) + "]";
    std::erase(tally, '\n');
  }
  std::printf("%s: %d/10 joined, slowest %.2f s; %llu stallers displaced meanwhile;%s\n", at.what, joined, slowest, static_cast<unsigned long long>(displaced), tally.c_str());
}

INSTANTIATE_TEST_SUITE_P(Attacks, PairingFlood,
                         ::testing::Values(Attack{"Direct16", "16 direct from 4 addresses", 4, 4, 0},
                                           Attack{"Direct64", "64 direct from 4 addresses", 4, 16, 0},
                                           Attack{"Relayed16", "16 through the relay", 0, 0, 16}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
