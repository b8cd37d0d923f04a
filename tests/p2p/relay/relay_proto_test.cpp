// Relay wire format: frames, the HTTP upgrade, the UDP probe, relay URLs.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "p2p/relay_client.h"
#include "p2p/relay_channel.h"
#include "p2p/relay_codec.h"
#include "p2p/relay_probe.h"
#include "p2p/relay_queue.h"
#include "p2p/relay_upgrade.h"

namespace velmora::p2p::relay {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<std::uint8_t> header(std::uint8_t type, std::uint32_t len) {
  return {type, std::uint8_t(len >> 24), std::uint8_t(len >> 16), std::uint8_t(len >> 8), std::uint8_t(len)};
}

PublicKey key_of(std::uint8_t b) {
  PublicKey k;
  k.fill(b);
  return k;
}

TEST(RelayFrameTest, EveryTypeAtItsBoundsRoundTrips) {
  struct Case {
    FrameType type;
    std::size_t body;
  };
  const std::vector<Case> cases = {
      {FrameType::kChallenge, 33}, {FrameType::kAuth, 96},       {FrameType::kAccepted, 0},
      {FrameType::kRefused, 0},    {FrameType::kRefused, 512},   {FrameType::kSendPacket, 33},
      {FrameType::kSendPacket, kMaxFrameBody},                    {FrameType::kRecvPacket, 33},
      {FrameType::kRecvPacket, kMaxFrameBody},                    {FrameType::kPeerGone, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.type) * 1000000 + int(c.body));
    std::vector<std::uint8_t> body(c.body);
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = std::uint8_t(i * 7);
    std::vector<std::uint8_t> wire;
    append_frame(wire, c.type, body);
    ASSERT_EQ(wire.size(), kFrameHeaderSize + c.body);
    // Every proper prefix asks for more; the whole is one frame.
    for (std::size_t cut : {std::size_t(0), std::size_t(1), std::size_t(4), std::size_t(5), wire.size() - 1}) {
      if (cut >= wire.size()) continue;
      EXPECT_EQ(parse_frame(std::span(wire).first(cut)).state, ParseState::kNeedMore) << cut;
    }
    wire.push_back(0x99);  // the start of whatever follows is not part of it
    auto r = parse_frame(wire);
    ASSERT_EQ(r.state, ParseState::kFrame);
    EXPECT_EQ(r.frame.type, c.type);
    EXPECT_EQ(r.size, kFrameHeaderSize + c.body);
    EXPECT_TRUE(std::equal(body.begin(), body.end(), r.frame.body.begin(), r.frame.body.end()));
  }
}

TEST(RelayFrameTest, MalformedIsDecidedFromTheHeaderAlone) {
  struct Case {
    std::uint8_t type;
    std::uint32_t len;
  };
  const std::vector<Case> cases = {
      {0, 0},     {8, 0},          {255, 10},       {1, 32},        {1, 34},       {2, 95},
      {2, 97},    {3, 1},          {4, 513},        {5, 32},        {5, 65568},    {6, 0},
      {6, 65568}, {7, 31},         {7, 33},         {5, 0xffffffff}, {4, 0x80000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.len));
    auto r = parse_frame(header(c.type, c.len));  // no body bytes at all
    EXPECT_EQ(r.state, ParseState::kMalformed);
    EXPECT_NE(r.error, nullptr);
  }
}

TEST(RelayFrameTest, ReaderSplitsAStreamCutAnywhere) {
  // A stream of keyed frames of assorted sizes, fed in random pieces.
  std::vector<std::uint8_t> wire;
  std::vector<std::size_t> sizes;
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    std::size_t n = i % 50 == 0 ? kMaxPacketSize : 1 + rng() % 2000;
    sizes.push_back(n);
    std::vector<std::uint8_t> p(n, std::uint8_t(i));
    append_keyed_frame(wire, FrameType::kRecvPacket, key_of(std::uint8_t(i)), p);
  }
  FrameReader reader;
  std::size_t off = 0, seen = 0;
  while (off < wire.size() || reader.unread().size() > 0) {
    for (;;) {
      auto r = reader.next();
      if (r.state != ParseState::kFrame) {
        ASSERT_EQ(r.state, ParseState::kNeedMore);
        break;
      }
      ASSERT_LT(seen, sizes.size());
      EXPECT_EQ(r.frame.key(), key_of(std::uint8_t(seen)));
      ASSERT_EQ(r.frame.payload().size(), sizes[seen]);
      EXPECT_EQ(r.frame.payload()[sizes[seen] - 1], std::uint8_t(seen));
      ++seen;
    }
    if (off == wire.size()) break;
    auto space = reader.space();
    ASSERT_FALSE(space.empty());
    // Once its header is in, the whole frame in progress fits.
    if (reader.unread().size() >= kFrameHeaderSize) {
      ASSERT_GE(reader.unread().size() + space.size(), keyed_frame_size(sizes[seen]));
    }
    ASSERT_LE(reader.capacity(), 2 * kMaxFrameSize);
    std::size_t n = std::min<std::size_t>({space.size(), wire.size() - off, 1 + rng() % 9000});
    std::copy_n(wire.begin() + long(off), n, space.begin());
    reader.commit(n);
    off += n;
  }
  EXPECT_EQ(seen, sizes.size());
  EXPECT_TRUE(reader.unread().empty());
}

TEST(RelayFrameTest, ReaderHoldsNoBufferWhileEmptyAndKeepsItsLimit) {
  FrameReader reader(9000);
  EXPECT_EQ(reader.capacity(), 0u);
  reader.release();
  EXPECT_EQ(reader.capacity(), 0u);

  std::vector<std::uint8_t> wire;
  append_keyed_frame(wire, FrameType::kSendPacket, key_of(1), std::vector<std::uint8_t>(100, 7));
  auto space = reader.space();
  ASSERT_GE(space.size(), wire.size());
  std::copy(wire.begin(), wire.end() - 1, space.begin());
  reader.commit(wire.size() - 1);
  reader.release();  // a frame is half in: nothing is dropped
  EXPECT_EQ(reader.unread().size(), wire.size() - 1);
  EXPECT_EQ(reader.next().state, ParseState::kNeedMore);
  space = reader.space();
  space[0] = wire.back();
  reader.commit(1);
  auto r = reader.next();
  ASSERT_EQ(r.state, ParseState::kFrame);
  EXPECT_EQ(r.frame.payload().size(), 100u);
  reader.release();
  EXPECT_EQ(reader.capacity(), 0u);

  // A frame larger than the limit: the buffer stops at the limit, then has no room.
  wire.clear();
  append_keyed_frame(wire, FrameType::kSendPacket, key_of(2), std::vector<std::uint8_t>(20000, 1));
  std::size_t fed = 0;
  for (;;) {
    space = reader.space();
    ASSERT_LE(reader.capacity(), 9000u);
    if (space.empty()) break;
    const std::size_t n = std::min(space.size(), wire.size() - fed);
    std::copy_n(wire.begin() + long(fed), n, space.begin());
    reader.commit(n);
    fed += n;
  }
  EXPECT_EQ(fed, 9000u);
  EXPECT_EQ(reader.next().state, ParseState::kNeedMore);
}

TEST(RelayQueueBudgetTest, SharesShrinkAsItFillsAndEmptyQueuesAlwaysGetIn) {
  constexpr std::size_t kTotal = 6144;  // chunks: 96 MiB
  QueueBudget budget(kTotal * kChunkSize, 1024 * 1024);
  const std::size_t max_share = budget.share(0);
  EXPECT_GE(max_share * kChunkSize, 1024u * 1024);
  EXPECT_LE(max_share * kChunkSize, 1024u * 1024 + 2 * kChunkSize);

  // One queue alone stops at its most, and gives it all back.
  std::size_t held = 0;
  while (budget.take(held, 1, false)) ++held;
  EXPECT_EQ(held, max_share);
  budget.give(held);
  EXPECT_EQ(budget.used_bytes(), 0u);

  // Many queues that fill at once, a chunk each in turn: each stops at a part
  // of what is left, and a good part stays free.
  for (std::size_t queues : {64u, 576u, 3840u}) {
    SCOPED_TRACE(queues);
    std::vector<std::size_t> q(queues, 0);
    for (bool any = true; any;) {
      any = false;
      for (auto& h : q)
        if (budget.take(h, 1, false)) ++h, any = true;
    }
    const std::size_t used = budget.used_bytes() / kChunkSize;
    const std::size_t free = kTotal - used;
    EXPECT_GE(free, QueueBudget::kShareDivisor * kTotal / (queues + QueueBudget::kShareDivisor) / 2) << used;
    for (auto h : q) EXPECT_LE(h, max_share);
    // A queue that holds nothing gets a chunk (a whole frame: up to five).
    EXPECT_TRUE(budget.take(0, 5, false));
    budget.give(5);
    // Control messages go past the shares, into a reserve, and no further.
    std::size_t control = 0;
    while (budget.take(1000, 1, true)) ++control;
    EXPECT_EQ(used + control, kTotal + kTotal / 16);
    EXPECT_FALSE(budget.take(0, 1, false));  // nothing free at all
    budget.give(control);
    for (auto h : q) budget.give(h);
    EXPECT_EQ(budget.used_bytes(), 0u);
  }
}

// A channel on a real loopback connection whose peer reads when told.
struct ChannelOnLoopback {
  ChannelOnLoopback(std::shared_ptr<QueueBudget> budget) : work(asio::make_work_guard(io)) {
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    peer.open(asio::ip::tcp::v4());
    peer.set_option(asio::socket_base::receive_buffer_size(4096));
    peer.connect(acceptor.local_endpoint());
    asio::ip::tcp::socket server(io);
    acceptor.accept(server);
    server.set_option(asio::socket_base::send_buffer_size(4096));
    ch = std::make_shared<Channel>(io, std::move(server), 1024 * 1024, std::move(budget));
    EXPECT_TRUE(ch->prepare());
    thread = std::thread([this] { io.run(); });
  }
  ~ChannelOnLoopback() {
    ch.reset();
    work.reset();
    io.stop();
    thread.join();
  }
  // Reads what the peer has been sent until `frames` whole frames came.
  std::vector<std::vector<std::uint8_t>> read_frames(std::size_t frames) {
    std::vector<std::vector<std::uint8_t>> got;
    std::vector<std::uint8_t> buf;
    std::uint8_t tmp[65536];
    while (got.size() < frames) {
      asio::error_code ec;
      const std::size_t n = peer.read_some(asio::buffer(tmp), ec);
      if (ec) break;
      buf.insert(buf.end(), tmp, tmp + n);
      for (;;) {
        auto r = parse_frame(buf);
        if (r.state != ParseState::kFrame) {
          EXPECT_NE(r.state, ParseState::kMalformed);
          break;
        }
        got.emplace_back(r.frame.payload().begin(), r.frame.payload().end());
        buf.erase(buf.begin(), buf.begin() + long(r.size));
      }
    }
    return got;
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  asio::ip::tcp::socket peer{io};
  std::shared_ptr<Channel> ch;
  std::thread thread;
};

template <class P>
bool soon(P&& p) {
  for (int i = 0; i < 1000; ++i) {
    if (p()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(RelayChannelTest, QueueHoldsOnlyWhatIsUnwrittenAndGivesEveryChunkBack) {
  auto budget = std::make_shared<QueueBudget>(96 * 1024 * 1024, 1024 * 1024);
  ChannelOnLoopback c(budget);
  // Frames of every size across chunk edges, until the queue is full: the
  // peer does not read yet.
  std::mt19937 rng(7);
  std::vector<std::vector<std::uint8_t>> sent;
  for (int i = 0; i < 400; ++i) {
    std::vector<std::uint8_t> p(std::uniform_int_distribution<std::size_t>(1, kMaxPacketSize)(rng));
    for (auto& b : p) b = std::uint8_t(rng());
    const auto r = c.ch->push_keyed_frame(FrameType::kRecvPacket, key_of(3), p);
    if (r == Channel::Push::kFull) break;
    ASSERT_EQ(r, Channel::Push::kOk);
    sent.push_back(std::move(p));
  }
  ASSERT_LT(sent.size(), 400u) << "the queue never filled";
  // Once the writer has stopped: at most the limit waits, in no more chunks
  // than it needs, and the budget counts exactly those.
  std::size_t chunks = 0;
  ASSERT_TRUE(soon([&] {
    const auto before = c.ch->queue_state();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return c.ch->queue_state().written == before.written;
  }));
  const auto q = c.ch->queue_state();
  chunks = c.ch->queue_chunks();
  EXPECT_LE(q.queued, 1024u * 1024);
  EXPECT_GE(q.queued, 1024u * 1024 / 2);
  EXPECT_LE(chunks, q.queued / kChunkSize + 2);
  EXPECT_EQ(budget->used_bytes(), chunks * kChunkSize);

  // The peer reads: everything arrives whole and in order, and the queue,
  // drained, holds no chunk.
  const auto got = c.read_frames(sent.size());
  ASSERT_EQ(got.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(got[i], sent[i]) << i;
  EXPECT_TRUE(soon([&] { return c.ch->queue_chunks() == 0 && budget->used_bytes() == 0; }));
  EXPECT_EQ(c.ch->queue_state().queued, 0u);

  // What is still queued when the channel goes is given back too.
  const std::vector<std::uint8_t> p(60000, 1);
  while (c.ch->push_keyed_frame(FrameType::kRecvPacket, key_of(3), p) == Channel::Push::kOk) {
  }
  EXPECT_GT(budget->used_bytes(), 0u);
  asio::post(c.ch->strand(), [ch = c.ch] { ch->close_now(); });
  EXPECT_TRUE(soon([&] { return budget->used_bytes() == 0; }));
  EXPECT_EQ(c.ch->push_keyed_frame(FrameType::kRecvPacket, key_of(3), p), Channel::Push::kClosed);
}

TEST(RelayHttpTest, UpgradeRequests) {
  const std::vector<std::pair<std::string, int>> cases = {
      {upgrade_request("relay.example:8443"), 101},
      {"GET /relay HTTP/1.1\r\nupgrade: WebSocket, Velmora-Relay\r\n\r\n", 101},
      {"GET /relay HTTP/1.0\r\nUpgrade:velmora-relay\r\n\r\n", 101},
      {"GET / HTTP/1.1\r\nUpgrade: velmora-relay\r\n\r\n", 404},
      {"GET /relay/x HTTP/1.1\r\nUpgrade: velmora-relay\r\n\r\n", 404},
      {"PUT /relay HTTP/1.1\r\nUpgrade: velmora-relay\r\n\r\n", 405},
      {"GET /relay HTTP/1.1\r\nConnection: Upgrade\r\n\r\n", 426},
      {"GET /relay HTTP/1.1\r\nUpgrade: velmora-relayx\r\n\r\n", 426},
      {"GET /relay HTTP/2.0\r\nUpgrade: velmora-relay\r\n\r\n", 505},
      {"GET /relay\r\n\r\n", 400},
      {"GET /relay HTTP/1.1\r\nno colon here\r\n\r\n", 400},
      {"\r\n\r\n", 400},
  };
  for (const auto& [head, status] : cases) EXPECT_EQ(check_upgrade_request(head), status) << head;
}

TEST(RelayHttpTest, UpgradeResponses) {
  EXPECT_TRUE(check_upgrade_response(http_response(101)));
  const std::vector<std::pair<std::string, std::string>> bad = {
      {http_response(404), "404 Not Found"},
      {"HTTP/1.1 1010 Nope\r\nUpgrade: velmora-relay\r\n\r\n", "1010"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", "another protocol"},
      {"SSH-2.0-OpenSSH\x01\r\n\r\n", "SSH-2.0-OpenSSH?"},
  };
  for (const auto& [head, why] : bad) {
    auto s = check_upgrade_response(head);
    ASSERT_FALSE(s) << head;
    EXPECT_NE(s.message().find(why), std::string::npos) << s.message();
  }
  EXPECT_EQ(http_head_end(bytes("HTTP/1.1 101 X\r\n\r\nrest")), 18u);
  EXPECT_EQ(http_head_end(bytes("HTTP/1.1 101 X\r\n\r")), 0u);
}

TEST(RelayProbeTest, RequestAndReplyRoundTrip) {
  const ProbeId id = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
  auto req = encode_probe_request(id);
  EXPECT_EQ(req[0] & 0x40, 0) << "never mistaken for a QUIC packet";
  ASSERT_EQ(parse_probe_request(req), id);
  EXPECT_FALSE(parse_probe_reply(req));

  const std::vector<std::pair<std::string, std::string>> addrs = {
      {"203.0.113.7", "203.0.113.7"}, {"2001:db8::1", "2001:db8::1"}, {"::ffff:198.51.100.2", "198.51.100.2"}};
  for (const auto& [in, out] : addrs) {
    auto rep = encode_probe_reply(id, {asio::ip::make_address(in), 40123});
    auto parsed = parse_probe_reply(rep);
    ASSERT_TRUE(parsed) << in;
    EXPECT_EQ(parsed->id, id);
    EXPECT_EQ(parsed->observed.address().to_string(), out);
    EXPECT_EQ(parsed->observed.port(), 40123);
    EXPECT_FALSE(parse_probe_request(rep));
  }
  auto longer = std::vector<std::uint8_t>(req.begin(), req.end());
  longer.push_back(0);
  EXPECT_FALSE(parse_probe_request(longer));
  auto bad_family = encode_probe_reply(id, {asio::ip::make_address("10.0.0.1"), 1});
  bad_family[18] = 5;
  EXPECT_FALSE(parse_probe_reply(bad_family));
}

TEST(RelayUrlTest, Accepted) {
  struct Case {
    std::string url, scheme, host;
    std::uint16_t port;
    std::string authority;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:4000", "http", "127.0.0.1", 4000, "127.0.0.1:4000"},
      {"http://127.0.0.1:4000/", "http", "127.0.0.1", 4000, "127.0.0.1:4000"},
      {"HTTPS://Relay.Example.NET", "https", "relay.example.net", 443, "relay.example.net"},
      {"https://relay.example.net:8443/", "https", "relay.example.net", 8443, "relay.example.net:8443"},
      {"http://[::1]:4000", "http", "::1", 4000, "[::1]:4000"},
      {"http://localhost", "http", "localhost", 80, "localhost"},
  };
  for (const auto& c : cases) {
    auto u = p2p::parse_relay_url(c.url);
    ASSERT_TRUE(u) << c.url << ": " << u.message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->authority(), c.authority);
  }
}

TEST(RelayUrlTest, RefusedWithTheReason) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "empty"},
      {"relay.example.net", "no scheme"},
      {"ftp://relay.example.net", "not supported"},
      {"https://", "no host"},
      {"https://relay.example.net/relay", "path"},
      {"https://relay.example.net?x=1", "query"},
      {"https://user@relay.example.net", "user information"},
      {"http://127.0.0.1:0", "port"},
      {"http://127.0.0.1:65536", "port"},
      {"http://127.0.0.1:", "port"},
      {"http://127.0.0.1:12a", "port"},
      {"http://::1:4000", "brackets"},
      {"http://[::1", "unclosed"},
      {"http://[nonsense]:1", "not an IPv6 address"},
      {"http://rel ay:1", "not a valid host name"},
      {"http://rel\x01" "ay:1", "not a valid host name"},
  };
  for (const auto& [url, why] : cases) {
    auto u = p2p::parse_relay_url(url);
    ASSERT_FALSE(u) << url;
    EXPECT_NE(u.message().find(why), std::string::npos) << url << ": " << u.message();
    EXPECT_EQ(u.message().find('\x01'), std::string::npos);
  }
}

}  // namespace
}  // namespace velmora::p2p::relay
