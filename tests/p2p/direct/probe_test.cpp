// Probe messages and multicast DNS records: round trips, and everything
// forged, damaged or foreign refused.
#include <gtest/gtest.h>

#include <functional>

#include "tests/support/netns_endpoint.h"
#include "p2p/mdns.h"
#include "p2p/path_wire.h"

namespace velmora::direct_test {
namespace {

using namespace std::chrono_literals;
using namespace p2p;
using asio::ip::make_address;
using asio::ip::udp;

TEST(ProbeMessages, EachTypeRoundTrips) {
  auto a = fresh_key(), b = fresh_key();
  auto box_a = paths::box_keys(a), box_b = paths::box_keys(b);
  paths::Cookie cookie;
  for (std::size_t i = 0; i < cookie.size(); ++i) cookie[i] = static_cast<std::uint8_t>(0xA0 + i);
  const std::vector<paths::Message> cases{
      {paths::MsgType::Probe, 1, {}, 77, {}, 0},
      {paths::MsgType::Probe, 2, {}, ~0ull, cookie, 0},
      {paths::MsgType::Reply, 0xfedcba9876543210ull, {udp::endpoint(make_address("203.0.113.7"), 41641)}, 1, {}, 0},
      {paths::MsgType::Reply, 7, {udp::endpoint(make_address("2001:db8::1"), 1)}, 2, {}, 0x0102030405060708ull},
      {paths::MsgType::Offer, 9, {}, 3, {}, 0},
      {paths::MsgType::Offer,
       9,
       {udp::endpoint(make_address("10.0.0.1"), 5000), udp::endpoint(make_address("2001:db8::2"), 65535)},
       4,
       {},
       0},
      {paths::MsgType::Challenge, 11, {}, 5, cookie, 0},
  };
  // Keys derived per message and keys kept per peer make the same boxes.
  paths::SharedKeys kept_a(box_a), kept_b(box_b);
  for (const auto& m : cases) {
    auto pkt = paths::seal(a, box_a, b.public_key, m);
    ASSERT_FALSE(pkt.empty());
    EXPECT_TRUE(paths::looks_like_probe(pkt));
    EXPECT_EQ(paths::sender_of(pkt), a.public_key);
    auto got = paths::open(box_b, a.public_key, pkt);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->type, m.type);
    EXPECT_EQ(got->txid, m.txid);
    EXPECT_EQ(got->addrs, m.addrs);
    EXPECT_EQ(got->seq, m.seq);
    EXPECT_EQ(got->cookie, m.cookie);
    EXPECT_EQ(got->rx, m.rx);

    ASSERT_TRUE(kept_a.with(b.public_key) && kept_b.with(a.public_key));
    auto got_kept = paths::open(*kept_b.with(a.public_key), a.public_key, pkt);
    ASSERT_TRUE(got_kept);
    EXPECT_EQ(got_kept->addrs, m.addrs);
    auto back = paths::open(box_b, a.public_key, paths::seal(a, *kept_a.with(b.public_key), m));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->txid, m.txid);
  }
  // A key that is no curve point has no shared key.
  PublicKey not_a_point{};
  not_a_point.fill(0xFF);
  EXPECT_EQ(kept_a.with(not_a_point), nullptr);
  EXPECT_TRUE(paths::seal(a, box_a, not_a_point, cases[0]).empty());
  // A challenge needs its cookie, a reply its observed address.
  EXPECT_TRUE(paths::seal(a, box_a, b.public_key, {paths::MsgType::Challenge, 1, {}, 1, {}, 0}).empty());
  EXPECT_TRUE(paths::seal(a, box_a, b.public_key, {paths::MsgType::Reply, 1, {}, 1, {}, 0}).empty());
}

// Each counter value is taken once; values far below the highest never.
TEST(ProbeMessages, ReplayWindowTakesEachValueOnce) {
  struct Step {
    std::uint64_t seq;
    bool taken;
  };
  const std::vector<Step> steps{
      {1000, true},  {1000, false},  // duplicate
      {1001, true},  {999, true},    // late but new
      {999, false},  {1100, true},   // a jump
      {1037, true},                  // 63 below the highest: still inside
      {1036, false},                 // 64 below: outside
      {1037, false}, {5000, true},  {1100, false}, {4999, true}, {4999, false},
  };
  paths::ReplayWindow w;
  for (const auto& s : steps) EXPECT_EQ(w.accept(s.seq), s.taken) << s.seq;
}

TEST(ProbeMessages, ForgedOrDamagedAreRefused) {
  auto a = fresh_key(), b = fresh_key(), c = fresh_key();
  auto box_b = paths::box_keys(b), box_c = paths::box_keys(c);
  paths::Message m{paths::MsgType::Reply, 5, {udp::endpoint(make_address("10.1.2.3"), 99)}, 8, {}, 3};
  const auto good = paths::seal(a, paths::box_keys(a), b.public_key, m);
  ASSERT_TRUE(paths::open(box_b, a.public_key, good));

  // Another recipient cannot open it.
  EXPECT_FALSE(paths::open(box_c, a.public_key, good));
  // A third node cannot claim to be a: its box does not open under a's key.
  auto forged = paths::seal(c, box_c, b.public_key, m);
  std::copy(a.public_key.begin(), a.public_key.end(), forged.begin() + 7);
  EXPECT_FALSE(paths::open(box_b, a.public_key, forged));
  // The sender field must be the expected key.
  EXPECT_FALSE(paths::open(box_b, c.public_key, good));
  // Any flipped byte after the header, and every truncation.
  for (std::size_t i = 7; i < good.size(); ++i) {
    auto bad = good;
    bad[i] ^= 0x01;
    EXPECT_FALSE(paths::open(box_b, a.public_key, bad)) << "byte " << i;
  }
  for (std::size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(paths::open(box_b, a.public_key, std::span(good).first(n))) << "length " << n;
  }
}

// A probe that does not open is dropped and shows in the endpoint's counter.
TEST(ProbeMessages, UnauthenticatedProbesAreCounted) {
  auto a = fresh_key(), b = fresh_key(), c = fresh_key();
  EndpointConfig cfg;
  cfg.key = b;
  cfg.alpns = kAlpns;
  cfg.bind_addrs = {udp::endpoint(make_address("127.0.0.1"), 0)};
  auto ep = Endpoint::bind(cfg);
  ASSERT_TRUE(ep);
  auto forged = paths::seal(c, paths::box_keys(c), b.public_key, {paths::MsgType::Probe, 1, {}, 1, {}, 0});
  std::copy(a.public_key.begin(), a.public_key.end(), forged.begin() + 7);
  asio::io_context io;
  udp::socket s(io, udp::endpoint(make_address("127.0.0.1"), 0));
  const auto before = (*ep)->stats().dropped_packets;
  for (int i = 0; i < 3; ++i) s.send_to(asio::buffer(forged), (*ep)->local_addrs().front());
  for (int i = 0; i < 100 && (*ep)->stats().dropped_packets < before + 3; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ((*ep)->stats().dropped_packets, before + 3);
  (*ep)->close();
}

TEST(MdnsRecords, AnnouncementRoundTripsUnderItsServiceOnly) {
  auto k = fresh_key();
  mdns::Announcement a{k.public_key, 41000, {make_address("10.77.0.1").to_v4(), make_address("10.8.0.1").to_v4()},
                       0x0123456789abcdefull, std::nullopt};
  mdns::sign(k, a);
  ASSERT_TRUE(a.sig);
  auto msg = mdns::encode_announcement("velmora", a);
  auto got = mdns::parse_announcements(msg, "velmora");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].key, k.public_key);
  EXPECT_EQ(got[0].port, 41000);
  EXPECT_EQ(got[0].addrs, a.addrs);
  EXPECT_EQ(got[0].fresh, a.fresh);
  EXPECT_EQ(got[0].sig, a.sig);
  EXPECT_TRUE(mdns::verify(got[0]));
  EXPECT_TRUE(mdns::parse_announcements(msg, "other").empty());
  EXPECT_FALSE(mdns::is_query_for(msg, "velmora"));
  // The records keep their names: the "key=" string among the TXT strings.
  const std::string text(msg.begin(), msg.end());
  EXPECT_NE(text.find("_velmora"), std::string::npos);
  EXPECT_NE(text.find("key="), std::string::npos);

  auto q = mdns::encode_query("velmora");
  EXPECT_TRUE(mdns::is_query_for(q, "velmora"));
  EXPECT_FALSE(mdns::is_query_for(q, "other"));
  EXPECT_TRUE(mdns::parse_announcements(q, "velmora").empty());

  for (std::size_t n = 0; n < msg.size(); ++n) {
    EXPECT_TRUE(mdns::parse_announcements(std::span(msg).first(n), "velmora").empty()) << "length " << n;
  }
}

// The signature covers key, port, every address and the freshness value;
// an unsigned announcement parses but does not verify.
TEST(MdnsRecords, SignatureCoversEverythingItSays) {
  auto k = fresh_key(), other = fresh_key();
  mdns::Announcement good{k.public_key, 41000, {make_address("10.77.0.1").to_v4()}, 5, std::nullopt};
  mdns::sign(k, good);
  ASSERT_TRUE(mdns::verify(good));
  std::vector<std::pair<const char*, std::function<void(mdns::Announcement&)>>> changes{
      {"port", [](mdns::Announcement& a) { a.port = 41001; }},
      {"address", [](mdns::Announcement& a) { a.addrs[0] = make_address("10.77.0.66").to_v4(); }},
      {"added address", [](mdns::Announcement& a) { a.addrs.push_back(make_address("10.77.0.66").to_v4()); }},
      {"no address", [](mdns::Announcement& a) { a.addrs.clear(); }},
      {"freshness", [](mdns::Announcement& a) { a.fresh = 6; }},
      {"key", [&](mdns::Announcement& a) { a.key = other.public_key; }},
      {"signature", [](mdns::Announcement& a) { (*a.sig)[10] ^= 1; }},
      {"unsigned", [](mdns::Announcement& a) { a.sig.reset(); }},
  };
  for (const auto& [what, change] : changes) {
    auto a = good;
    change(a);
    EXPECT_FALSE(mdns::verify(a)) << what;
    auto parsed = mdns::parse_announcements(mdns::encode_announcement("velmora", a), "velmora");
    ASSERT_EQ(parsed.size(), 1u) << what;
    EXPECT_FALSE(mdns::verify(parsed[0])) << what;
  }
  // Signed by another key than the one it announces.
  mdns::Announcement forged{k.public_key, 41000, {make_address("10.77.0.3").to_v4()}, 9, std::nullopt};
  mdns::sign(other, forged);
  EXPECT_FALSE(mdns::verify(forged));
}

TEST(MdnsRecords, CompressionLoopsAndBadPointersAreRefused) {
  // Header: a response with one answer whose owner name points at itself.
  std::vector<std::uint8_t> loop{0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0xC0, 12, 0, 12, 0, 1, 0, 0, 0, 120, 0, 0};
  EXPECT_TRUE(mdns::parse_announcements(loop, "velmora").empty());
  auto beyond = loop;
  beyond[13] = 200;  // points past the end
  EXPECT_TRUE(mdns::parse_announcements(beyond, "velmora").empty());
}

}  // namespace
}  // namespace velmora::direct_test
