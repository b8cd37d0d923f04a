// Relay wire format: frames, the HTTP upgrade, the UDP probe, relay URLs.
#include <gtest/gtest.h>

#include <random>

#include "p2p/relay_client.h"
#include "p2p/relay_proto.h"

namespace velmora::p2p::relay {
namespace {

// Checks the relay's wire formats as pure functions on byte strings, with no socket or process
// involved. What the encoders build goes back through the matching parser, and hand-written bad
// input has to be refused with a usable reason. The frame tests start with single frames and then
// feed a FrameReader through its cycle of next(), space() and commit(), where complete frames must
// be taken out before more bytes are asked for. The HTTP, probe and URL tests are tables of input
// and expected result, so a new rule usually needs only a new row.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Builds only the five header bytes: the type, then the length with its highest byte first.
// header(5, 65568) gives 05 00 01 00 20, which lets a test announce a body it never supplies.
std::vector<std::uint8_t> header(std::uint8_t type, std::uint32_t len) {
  return {type, std::uint8_t(len >> 24), std::uint8_t(len >> 16), std::uint8_t(len >> 8), std::uint8_t(len)};
}

// A key made of one repeated byte, so a frame's number can be read back from its key. Numbers wrap
// at 256: frames 0 and 256 share a key.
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
    // Packs type and body size into one number for the failure message: type 5 with a 33-byte body
    // shows as 5000033. Body sizes stay below a million, so the two parts never overlap.
    SCOPED_TRACE(int(c.type) * 1000000 + int(c.body));
    std::vector<std::uint8_t> body(c.body);
    // As 7 is odd, the values repeat only after 256 bytes, so a body returned shifted by a few
    // bytes would not compare equal.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = std::uint8_t(i * 7);
    std::vector<std::uint8_t> wire;
    append_frame(wire, c.type, body);
    ASSERT_EQ(wire.size(), kFrameHeaderSize + c.body);
    // Every proper prefix asks for more; the whole is one frame.
    for (std::size_t cut : {std::size_t(0), std::size_t(1), std::size_t(4), std::size_t(5), wire.size() - 1}) {
      // With an empty body the frame is just its five header bytes, and a cut at 5 would be the
      // whole frame, not a prefix.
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
  // Fixed-size types are tried one byte to either side of their size, such as 32 and 34 around 33.
  // 65568 is one more than a 32-byte key plus the largest packet of 65535. The last two lengths
  // would turn negative in a signed 32-bit integer.
  const std::vector<Case> cases = {
      {0, 0},     {8, 0},          {255, 10},       {1, 32},        {1, 34},       {2, 95},
      {2, 97},    {3, 1},          {4, 513},        {5, 32},        {5, 65568},    {6, 0},
      {6, 65568}, {7, 31},         {7, 33},         {5, 0xffffffff}, {4, 0x80000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.len));
    auto r = parse_frame(header(c.type, c.len));  // no body bytes at all
    // An answer of kNeedMore would be wrong here: a caller would go on waiting for a body that can
    // never make the frame valid.
    EXPECT_EQ(r.state, ParseState::kMalformed);
    EXPECT_NE(r.error, nullptr);
  }
}

TEST(RelayFrameTest, ReaderSplitsAStreamCutAnywhere) {
  // A stream of keyed frames of assorted sizes, fed in random pieces.
  std::vector<std::uint8_t> wire;
  std::vector<std::size_t> sizes;
  // The fixed seed gives the same sizes and cuts on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    // Frames 0, 50, 100 and so on have the largest size, the others 1 to 2000 bytes. Zero is left
    // out because a packet frame without payload is malformed, and the check below reads the last
    // payload byte.
    std::size_t n = i % 50 == 0 ? kMaxPacketSize : 1 + rng() % 2000;
    sizes.push_back(n);
    std::vector<std::uint8_t> p(n, std::uint8_t(i));
    append_keyed_frame(wire, FrameType::kRecvPacket, key_of(std::uint8_t(i)), p);
  }
  FrameReader reader;
  std::size_t off = 0, seen = 0;
  // Each pass first takes out the complete frames and then feeds one more piece.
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
    // Once all input is fed, leftover bytes can never become a frame. Leaving here lets the final
    // checks report them instead of looping forever.
    if (off == wire.size()) break;
    auto space = reader.space();
    ASSERT_FALSE(space.empty());
    // Once its header is in, the whole frame in progress fits.
    if (reader.unread().size() >= kFrameHeaderSize) {
      // sizes[seen] belongs to the frame in progress, since `seen` counts the frames already taken
      // out.
      ASSERT_GE(reader.unread().size() + space.size(), keyed_frame_size(sizes[seen]));
    }
    ASSERT_LE(reader.capacity(), 2 * kMaxFrameSize);
    // The piece is limited by the free space, the remaining input and a random 1 to 9000 bytes.
    // None of the three can be zero here, so each pass makes progress, and cuts can fall inside a
    // header or a key.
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
  // The frame is 5 + 32 + 100 = 137 bytes long; 136 go in now and the last one is held back.
  std::copy(wire.begin(), wire.end() - 1, space.begin());
  reader.commit(wire.size() - 1);
  reader.release();  // a frame is half in: nothing is dropped
  EXPECT_EQ(reader.unread().size(), wire.size() - 1);
  EXPECT_EQ(reader.next().state, ParseState::kNeedMore);
  // The earlier span still begins at the first byte of the frame. Writing through it would
  // overwrite the type, so the free space has to be asked for again after commit().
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
  // This frame takes 20037 bytes, so a 9000-byte buffer can never hold it.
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
  // The reader reports no error for a frame that cannot fit. The caller has to notice that space()
  // is empty while next() still wants more.
  EXPECT_EQ(reader.next().state, ParseState::kNeedMore);
}

TEST(RelayHttpTest, UpgradeRequests) {
  // Header names and the protocol name match in either case, the space after the colon is
  // optional, and the protocol may stand in a comma-separated list. It must match as a whole word,
  // though: "velmora-relayx" gets 426.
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
  // "1010" begins with 101, so comparing only the first three digits would let it through. The
  // control byte in the last row must come out as "?" in the message.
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
  // "HTTP/1.1 101 X" has 14 characters and the blank line ends 4 later, at 18, which is where
  // "rest" starts. Zero means the head is not complete yet.
  EXPECT_EQ(http_head_end(bytes("HTTP/1.1 101 X\r\n\r\nrest")), 18u);
  EXPECT_EQ(http_head_end(bytes("HTTP/1.1 101 X\r\n\r")), 0u);
}

TEST(RelayProbeTest, RequestAndReplyRoundTrip) {
  const ProbeId id = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
  auto req = encode_probe_request(id);
  EXPECT_EQ(req[0] & 0x40, 0) << "never mistaken for a QUIC packet";
  ASSERT_EQ(parse_probe_request(req), id);
  EXPECT_FALSE(parse_probe_reply(req));

  // An IPv4 address in its IPv6-mapped form has to come back as plain IPv4.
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
  // One changed byte makes an otherwise valid reply unreadable.
  bad_family[18] = 5;
  EXPECT_FALSE(parse_probe_reply(bad_family));
}

TEST(RelayUrlTest, Accepted) {
  struct Case {
    std::string url, scheme, host;
    std::uint16_t port;
    std::string authority;
  };
  // Scheme and host come out in lower case, and a missing port becomes 80 or 443. authority()
  // leaves out a port the URL did not give and keeps the brackets around an IPv6 address, while
  // `host` drops them.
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
    // A control byte from the URL must not be copied into the message.
    EXPECT_EQ(u.message().find('\x01'), std::string::npos);
  }
}

}  // namespace
}  // namespace velmora::p2p::relay
