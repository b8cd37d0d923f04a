// The relay server program and the relay client, end to end on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numeric>

#include "p2p/relay_client.h"
#include "p2p/relay_probe.h"
#include "p2p/relay_upgrade.h"
#include "relay_harness.h"

namespace velmora::test {
namespace {

namespace proto = p2p::relay;
using p2p::RelayClient;

std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::uint8_t((i * 131 + seed * 7919) >> 3);
  return v;
}

// What a node's handlers recorded. Shared with the handlers, which may still
// be finishing on an io thread while the Node goes away.
struct Record {
  Waiter w;
  std::vector<std::pair<PublicKey, std::vector<std::uint8_t>>> got;
  std::vector<PublicKey> gone;
  std::vector<bool> changes;
};

// One node: a key and a started RelayClient recording what it gets.
struct Node {
  Node(asio::io_context& io, const std::string& url, NodeKey k = random_key()) : key(k) {
    auto c = RelayClient::create(
        io, key, url,
        [r = rec](const PublicKey& from, std::span<const std::uint8_t> p) {
          r->w.update([&] { r->got.emplace_back(from, std::vector<std::uint8_t>(p.begin(), p.end())); });
        },
        [r = rec](const PublicKey& peer) { r->w.update([&] { r->gone.push_back(peer); }); });
    if (!c) throw std::runtime_error(c.message());
    client = *c;
    client->on_online_change([r = rec](bool on) { r->w.update([&] { r->changes.push_back(on); }); });
    client->start();
  }
  ~Node() { client->close(); }
  std::size_t received() {
    std::lock_guard lock(w.mutex());
    return got.size();
  }
  bool wait_received(std::size_t n, std::chrono::milliseconds limit = kEventLimit) {
    return w.wait([&] { return got.size() >= n; }, limit);
  }
  bool wait_gone(const PublicKey& k) {
    return w.wait([&] { return std::find(gone.begin(), gone.end(), k) != gone.end(); });
  }
  // The online changes once at least `n` have been recorded: the callback
  // runs just after online() flips, so wait_online() alone does not mean it
  // has run.
  std::vector<bool> changes_after(std::size_t n) {
    w.wait([&] { return changes.size() >= n; });
    std::lock_guard lock(w.mutex());
    return changes;
  }

  std::shared_ptr<Record> rec = std::make_shared<Record>();
  Waiter& w = rec->w;
  std::vector<std::pair<PublicKey, std::vector<std::uint8_t>>>& got = rec->got;
  std::vector<PublicKey>& gone = rec->gone;
  std::vector<bool>& changes = rec->changes;
  NodeKey key;
  std::shared_ptr<RelayClient> client;
};

TEST(RelayTest, TwoClientsExchangePacketsBothWays) {
  RelayProcess relay;
  IoThreads io;
  Node a(io.io, relay.url()), b(io.io, relay.url());
  EXPECT_FALSE(a.client->send(b.key.public_key, pattern(10, 0))) << "not online yet";
  ASSERT_TRUE(a.client->wait_online(kEventLimit)) << a.client->last_error();
  ASSERT_TRUE(b.client->wait_online(kEventLimit)) << b.client->last_error();

  EXPECT_FALSE(a.client->send(b.key.public_key, {}));
  EXPECT_FALSE(a.client->send(b.key.public_key, pattern(65536, 0)));

  // Sizes from 1 byte to the largest packet, in order, both ways. The relay
  // drops what does not fit a slow receiver's queue (2 MiB), so only a few
  // rounds (84 KB each) are in flight at once.
  const std::vector<std::size_t> sizes = {1, 37, 1150, 1200, 16384, 65535};
  constexpr int kRounds = 50;
  constexpr int kInFlight = 4;
  for (int r = 0; r < kRounds; ++r) {
    if (r >= kInFlight) {
      const std::size_t done = std::size_t(r - kInFlight) * sizes.size();
      ASSERT_TRUE(b.wait_received(done)) << "round " << r;
      ASSERT_TRUE(a.wait_received(done)) << "round " << r;
    }
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      ASSERT_TRUE(a.client->send(b.key.public_key, pattern(sizes[i], std::uint32_t(r * 10 + i))));
      ASSERT_TRUE(b.client->send(a.key.public_key, pattern(sizes[i], std::uint32_t(r * 10 + i + 5))));
    }
  }
  const std::size_t total = kRounds * sizes.size();
  ASSERT_TRUE(b.wait_received(total));
  ASSERT_TRUE(a.wait_received(total));
  for (std::size_t n = 0; n < total; ++n) {
    const auto r = std::uint32_t(n / sizes.size()), i = std::uint32_t(n % sizes.size());
    EXPECT_EQ(b.got[n].first, a.key.public_key);
    EXPECT_EQ(b.got[n].second, pattern(sizes[i], r * 10 + i)) << "packet " << n;
    EXPECT_EQ(a.got[n].first, b.key.public_key);
    EXPECT_EQ(a.got[n].second, pattern(sizes[i], r * 10 + i + 5)) << "packet " << n;
  }
  EXPECT_EQ(a.client->stats().malformed, 0u);
  EXPECT_EQ(a.changes_after(1), std::vector<bool>{true});
}

TEST(RelayTest, ServesOnIpv6Loopback) {
  RelayProcess relay({}, "[::1]:0");
  ASSERT_EQ(relay.url().rfind("http://[::1]:", 0), 0u) << relay.url();
  IoThreads io;
  Node a(io.io, relay.url()), b(io.io, relay.url());
  ASSERT_TRUE(a.client->wait_online(kEventLimit)) << a.client->last_error();
  ASSERT_TRUE(b.client->wait_online(kEventLimit)) << b.client->last_error();
  ASSERT_TRUE(a.client->send(b.key.public_key, pattern(1150, 4)));
  ASSERT_TRUE(b.wait_received(1));
  EXPECT_EQ(b.got[0].second, pattern(1150, 4));
}

TEST(RelayTest, UnprovenKeyIsRefusedAndGetsNothing) {
  RelayProcess relay;
  IoThreads io;
  Node a(io.io, relay.url()), b(io.io, relay.url());
  ASSERT_TRUE(a.client->wait_online(kEventLimit));
  ASSERT_TRUE(b.client->wait_online(kEventLimit));

  const NodeKey mallory = random_key();
  struct Case {
    const char* name;
    PublicKey claimed;
    std::function<std::vector<std::uint8_t>(std::span<const std::uint8_t> nonce)> body;
  };
  const std::vector<Case> cases = {
      {"claims b's key, signs with its own", b.key.public_key,
       [&](auto nonce) { return sign_auth(mallory, b.key.public_key, nonce); }},
      {"own key, signature over another nonce", mallory.public_key,
       [&](auto) { return sign_auth(mallory, mallory.public_key, std::vector<std::uint8_t>(32, 7)); }},
      {"own key, zero signature", mallory.public_key,
       [&](auto) {
         std::vector<std::uint8_t> body(mallory.public_key.begin(), mallory.public_key.end());
         body.resize(96);
         return body;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn raw(relay.port());
    auto nonce = raw.upgrade();
    std::vector<std::uint8_t> frame;
    proto::append_frame(frame, proto::FrameType::kAuth, c.body(nonce));
    raw.send_bytes(frame);

    // Packets for the claimed key while the refused connection is still open.
    ASSERT_TRUE(a.client->send(c.claimed, pattern(100, 1)));
    auto f = raw.read_frame();
    ASSERT_TRUE(f && !f->closed);
    EXPECT_EQ(f->type, proto::FrameType::kRefused);
    f = raw.read_frame();
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->closed) << "the refused connection gets nothing more";
  }
  // b kept its session: what a sends to b's key reaches b, and the unproven key was never routable.
  ASSERT_TRUE(b.wait_received(1));
  EXPECT_TRUE(a.wait_gone(mallory.public_key));
  EXPECT_TRUE(b.client->online());
  EXPECT_EQ(b.changes_after(1), std::vector<bool>{true});
  EXPECT_NE(relay.log().find("signature does not prove the key"), std::string::npos);
}

TEST(RelayTest, PeerGoneNotices) {
  RelayProcess relay;
  IoThreads io;
  Node a(io.io, relay.url());
  auto b = std::make_unique<Node>(io.io, relay.url());
  ASSERT_TRUE(a.client->wait_online(kEventLimit));
  ASSERT_TRUE(b->client->wait_online(kEventLimit));

  // A key nobody holds: the sender hears at once that it is not there.
  const PublicKey nobody = random_key().public_key;
  ASSERT_TRUE(a.client->send(nobody, pattern(10, 1)));
  EXPECT_TRUE(a.wait_gone(nobody));

  // A peer a talked to closes its session.
  ASSERT_TRUE(a.client->send(b->key.public_key, pattern(10, 2)));
  ASSERT_TRUE(b->wait_received(1));
  const PublicKey bk = b->key.public_key;
  {
    std::lock_guard lock(a.w.mutex());
    EXPECT_EQ(std::count(a.gone.begin(), a.gone.end(), bk), 0);
  }
  b.reset();
  EXPECT_TRUE(a.wait_gone(bk));
}

TEST(RelayTest, ClientsReconnectAfterRelayRestart) {
  RelayProcess relay;
  IoThreads io;
  Node a(io.io, relay.url()), b(io.io, relay.url());
  ASSERT_TRUE(a.client->wait_online(kEventLimit));
  ASSERT_TRUE(b.client->wait_online(kEventLimit));

  relay.kill_now();
  ASSERT_TRUE(a.w.wait([&] { return a.changes.size() >= 2; })) << "a noticed the relay is gone";
  EXPECT_FALSE(a.client->online());
  EXPECT_FALSE(a.client->send(b.key.public_key, pattern(10, 0)));

  relay.restart();
  ASSERT_TRUE(a.client->wait_online(kEventLimit)) << a.client->last_error();
  ASSERT_TRUE(b.client->wait_online(kEventLimit)) << b.client->last_error();
  ASSERT_TRUE(a.client->send(b.key.public_key, pattern(500, 3)));
  ASSERT_TRUE(b.wait_received(1));
  EXPECT_EQ(b.got[0].second, pattern(500, 3));
  EXPECT_EQ(a.changes_after(3), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(a.client->stats().sessions, 2u);
}

TEST(RelayTest, CloseStopsReconnecting) {
  IoThreads io;
  Node a(io.io, "http://127.0.0.1:1");  // nothing listens on port 1
  ASSERT_TRUE(eventually([&] { return !a.client->last_error().empty(); }));
  EXPECT_NE(a.client->last_error().find("cannot connect"), std::string::npos) << a.client->last_error();
  a.client->close();
  EXPECT_FALSE(a.client->wait_online(100ms));
  a.client->close();  // idempotent
}

TEST(RelayTest, StalledSetUpIsAbandonedOnBothSides) {
  // Relay side: a connection that upgrades but never authenticates.
  RelayProcess relay;
  RawConn raw(relay.port());
  raw.upgrade();
  // Client side: a "relay" that accepts connections and never answers.
  asio::io_context quiet_io;
  asio::ip::tcp::acceptor quiet(quiet_io, {asio::ip::make_address("127.0.0.1"), 0});
  IoThreads io;
  Node n(io.io, "http://127.0.0.1:" + std::to_string(quiet.local_endpoint().port()));

  auto f = raw.read_frame(30s);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->closed);
  EXPECT_TRUE(eventually([&] { return relay.log().find("no authentication within 10 s") != std::string::npos; }));
  ASSERT_TRUE(eventually([&] { return !n.client->last_error().empty(); }, 30s));
  EXPECT_EQ(n.client->last_error(), "relay did not accept the session within 15 s");
}

TEST(RelayTest, BadArgumentsExitTwoWithUsage) {
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"--listen"},
      {"--listen", "nonsense"},
      {"--listen", "127.0.0.1"},
      {"--listen", "127.0.0.1:65536"},
      {"--listen", "::1:0"},
      {"--listen", "127.0.0.1:0", "--listen", "127.0.0.1:0"},
      {"--listen", "127.0.0.1:0", "--bogus"},
      {"--listen", "127.0.0.1:0", "extra"},
      {"--listen", "127.0.0.1:0", "--cert", "c.pem"},
      {"--listen", "127.0.0.1:0", "--key", "k.pem"},
      {"--listen", "127.0.0.1:0", "--rate-limit", "fast"},
      {"--listen", "127.0.0.1:0", "--rate-limit=-5"},
      {"--listen", "127.0.0.1:0", "--max-per-address", "0"},
      {"--listen", "127.0.0.1:0", "--max-per-address", "many"},
      {"--listen", "127.0.0.1:0", "--idle-timeout", "0"},
      {"--listen", "127.0.0.1:0", "--idle-timeout", "1.5"},
      {"--listen", "127.0.0.1:0", "--idle-timeout", "86401"},
  };
  for (const auto& args : bad) {
    std::string shown;
    for (auto& a : args) shown += a + " ";
    SCOPED_TRACE(shown);
    auto r = run_relay_program(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("Usage: velmora-relay --listen ADDR:PORT"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.rfind("velmora-relay: ", 0), 0u) << "the reason comes first: " << r.err;
    EXPECT_TRUE(r.out.empty());
  }
  auto help = run_relay_program({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("Usage: velmora-relay"), std::string::npos);

  // Well-formed arguments that cannot be served: a runtime failure, not a usage error.
  auto missing = run_relay_program({"--listen", "127.0.0.1:0", "--cert", "/nonexistent.pem", "--key", "/nonexistent.key"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("cannot load certificate"), std::string::npos) << missing.err;
}

TEST(RelayTest, UdpProbeAnswersWithObservedAddress) {
  RelayProcess relay;
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), relay.port());

  // Requests that are not well-formed get no answer.
  const proto::ProbeId id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  auto good = proto::encode_probe_request(id);
  auto wrong_marker = good;
  wrong_marker[0] = 0x40;
  std::vector<std::uint8_t> short_one(good.begin(), good.end() - 1);
  s.send_to(asio::buffer(wrong_marker), to);
  s.send_to(asio::buffer(short_one), to);
  s.send_to(asio::buffer(proto::encode_probe_reply(id, s.local_endpoint())), to);
  s.send_to(asio::buffer(good), to);

  std::array<std::uint8_t, 128> buf;
  asio::ip::udp::endpoint from;
  ::timeval tv{10, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::size_t n = s.receive_from(asio::buffer(buf), from);
  EXPECT_EQ(from, to);
  auto reply = proto::parse_probe_reply({buf.data(), n});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->id, id);
  EXPECT_EQ(reply->observed, s.local_endpoint());
  EXPECT_EQ(n, good.size()) << "never larger than the request";
}

TEST(RelayTest, MalformedFramesCloseOnlyThatSession) {
  RelayProcess relay;
  IoThreads io;
  Node a(io.io, relay.url()), b(io.io, relay.url());
  ASSERT_TRUE(a.client->wait_online(kEventLimit));
  ASSERT_TRUE(b.client->wait_online(kEventLimit));

  auto frame = [](std::uint8_t type, std::uint32_t len, std::size_t body) {
    std::vector<std::uint8_t> f = {type, std::uint8_t(len >> 24), std::uint8_t(len >> 16), std::uint8_t(len >> 8),
                                   std::uint8_t(len)};
    f.resize(f.size() + body, 0xab);
    return f;
  };
  struct Case {
    const char* name;
    bool authenticate;
    std::vector<std::uint8_t> bytes;
  };
  const std::vector<Case> cases = {
      {"unknown type", true, frame(0x63, 4, 4)},
      {"type zero", true, frame(0, 0, 0)},
      {"packet longer than the largest frame", true, frame(5, 32 + 65536, 0)},
      {"length 4 GiB - 1, nothing follows", true, frame(5, 0xffffffff, 0)},
      {"packet without a key", true, frame(5, 10, 10)},
      {"server's frame type from a client", true, frame(6, 40, 40)},
      {"second authentication", true, frame(2, 96, 96)},
      {"garbage instead of authentication", false, frame(0xff, 1, 1)},
      {"packet before authentication", false, frame(5, 40, 40)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn raw(relay.port());
    if (c.authenticate) ASSERT_TRUE(raw.authenticate(random_key()));
    else raw.upgrade();
    raw.send_bytes(c.bytes);
    auto f = raw.read_frame();
    ASSERT_TRUE(f) << "the relay must not wait for more bytes";
    EXPECT_TRUE(f->closed);
  }
  // The other sessions did not notice.
  ASSERT_TRUE(a.client->send(b.key.public_key, pattern(1150, 9)));
  ASSERT_TRUE(b.client->send(a.key.public_key, pattern(1150, 10)));
  ASSERT_TRUE(b.wait_received(1));
  ASSERT_TRUE(a.wait_received(1));
  EXPECT_EQ(a.changes_after(1), std::vector<bool>{true});

  EXPECT_EQ(relay.terminate(), 0);
  const std::string log = relay.log();
  EXPECT_NE(log.find("malformed frame: unknown frame type"), std::string::npos) << log;
  EXPECT_NE(log.find("malformed frame: frame length out of bounds"), std::string::npos) << log;
  EXPECT_NE(log.find(std::to_string(cases.size()) + " malformed"), std::string::npos) << "every one counted: " << log;
}

TEST(RelayTest, ClientDropsASessionWithAMalformedFrameAndReconnects) {
  // A stand-in relay: upgrades, challenges, accepts any signature, sends one
  // good packet and then (first connection only) a frame of unknown type.
  asio::io_context fio;
  asio::ip::tcp::acceptor acc(fio, {asio::ip::make_address("127.0.0.1"), 0});
  const PublicKey peer = random_key().public_key;
  std::thread fake([&] {
    for (int i = 0; i < 2; ++i) {
      asio::ip::tcp::socket s(fio);
      std::error_code ec;
      acc.accept(s, ec);
      if (ec) return;
      asio::streambuf head;
      asio::read_until(s, head, "\r\n\r\n", ec);
      if (ec) return;
      std::vector<std::uint8_t> out;
      const auto r101 = proto::http_response(101);
      out.insert(out.end(), r101.begin(), r101.end());
      proto::append_frame(out, proto::FrameType::kChallenge, std::vector<std::uint8_t>(33, 1));
      asio::write(s, asio::buffer(out), ec);
      std::array<std::uint8_t, proto::kFrameHeaderSize + 96> auth;
      asio::read(s, asio::buffer(auth), ec);
      out.clear();
      proto::append_frame(out, proto::FrameType::kAccepted, {});
      proto::append_keyed_frame(out, proto::FrameType::kRecvPacket, peer, pattern(20, 1));
      if (i == 0) out.insert(out.end(), {0x63, 0, 0, 0, 1, 0});
      asio::write(s, asio::buffer(out), ec);
      std::array<std::uint8_t, 64> sink;
      while (!ec) s.read_some(asio::buffer(sink), ec);  // until the client hangs up
    }
  });
  {
    IoThreads io;
    Node n(io.io, "http://127.0.0.1:" + std::to_string(acc.local_endpoint().port()));
    ASSERT_TRUE(n.w.wait([&] { return n.got.size() >= 2 && n.changes.size() >= 3; }))
        << n.client->last_error();
    EXPECT_EQ(n.changes, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(n.got[0].first, peer);
    EXPECT_EQ(n.got[1].second, pattern(20, 1));
    EXPECT_EQ(n.client->stats().malformed, 1u);
    EXPECT_EQ(n.client->stats().sessions, 2u);
    EXPECT_NE(n.client->last_error().find("malformed frame"), std::string::npos) << n.client->last_error();
  }
  // Should the client not have come back, these release the stand-in's accept.
  for (int k = 0; k < 2; ++k) {
    asio::ip::tcp::socket d(fio);
    std::error_code ec;
    d.connect(acc.local_endpoint(), ec);
  }
  fake.join();
}

TEST(RelayTest, NonRelayHttpRequestsAreAnsweredAndClosed) {
  RelayProcess relay;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 "},
      {"POST /relay HTTP/1.1\r\nUpgrade: velmora-relay\r\n\r\n", "HTTP/1.1 405 "},
      {"GET /relay HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 426 "},
      {"GET /relay HTTP/1.1\r\nUpgrade: websocket\r\n\r\n", "HTTP/1.1 426 "},
      {"garbage\r\n\r\n", "HTTP/1.1 400 "},
      {"GET /relay HTTP/1.1\r\nX: " + std::string(9000, 'a'), "HTTP/1.1 431 "},
  };
  for (const auto& [request, status] : cases) {
    SCOPED_TRACE(request.substr(0, 40));
    RawConn raw(relay.port());
    raw.send_text(request);
    EXPECT_EQ(raw.read_head().substr(0, status.size()), status);
    auto f = raw.read_frame();
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->closed);
  }
}

TEST(RelayTest, RateLimitDropsWhatExceedsIt) {
  RelayProcess relay({"--rate-limit", "1"});
  IoThreads io;
  Node a(io.io, relay.url()), b(io.io, relay.url());
  ASSERT_TRUE(a.client->wait_online(kEventLimit));
  ASSERT_TRUE(b.client->wait_online(kEventLimit));
  constexpr int kSent = 1000;  // 1.15 MB against 1 Mbit/s
  for (int i = 0; i < kSent; ++i) ASSERT_TRUE(a.client->send(b.key.public_key, pattern(1150, std::uint32_t(i))));
  ASSERT_TRUE(b.wait_received(1));
  // Wait until nothing more arrives for a while.
  std::size_t last = 0;
  while (b.received() != last) {
    last = b.received();
    b.wait_received(last + 1, 1s);
  }
  EXPECT_LT(last, std::size_t(kSent / 2));
}

// ---- HTTPS ----

class RelayTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const auto d = dir_->path().string();
    auto run = [&](const std::string& cmd) {
      ASSERT_EQ(std::system((cmd + " >" + d + "/certtool.log 2>&1").c_str()), 0) << cmd;
    };
    std::ofstream(d + "/ca.tmpl") << "cn = \"Velmora test CA\"\nca\ncert_signing_key\nexpiration_days = 2\n";
    std::ofstream(d + "/server.tmpl") << "cn = \"localhost\"\ndns_name = \"localhost\"\ntls_www_server\n"
                                         "signing_key\nencryption_key\nexpiration_days = 2\n";
    run("certtool --generate-privkey --key-type ed25519 --outfile " + d + "/ca.key");
    run("certtool --generate-self-signed --load-privkey " + d + "/ca.key --template " + d + "/ca.tmpl --outfile " + d +
        "/ca.pem");
    run("certtool --generate-privkey --key-type ed25519 --outfile " + d + "/server.key");
    run("certtool --generate-certificate --load-privkey " + d + "/server.key --load-ca-certificate " + d +
        "/ca.pem --load-ca-privkey " + d + "/ca.key --template " + d + "/server.tmpl --outfile " + d + "/server.pem");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void TearDown() override { ::unsetenv("VELMORA_RELAY_CA_FILE"); }
  static std::string file(const char* name) { return (dir_->path() / name).string(); }
  static RelayProcess relay() { return RelayProcess({"--cert", file("server.pem"), "--key", file("server.key")}); }
  static TempDir* dir_;
};
TempDir* RelayTlsTest::dir_ = nullptr;

TEST_F(RelayTlsTest, ExchangeOverHttpsWithTrustedCa) {
  RelayProcess r({"--cert", file("server.pem"), "--key", file("server.key")});
  ASSERT_EQ(r.url().rfind("https://", 0), 0u);
  ::setenv("VELMORA_RELAY_CA_FILE", file("ca.pem").c_str(), 1);
  IoThreads io;
  const std::string url = "https://localhost:" + std::to_string(r.port());
  Node a(io.io, url), b(io.io, url);
  ASSERT_TRUE(a.client->wait_online(kEventLimit)) << a.client->last_error();
  ASSERT_TRUE(b.client->wait_online(kEventLimit)) << b.client->last_error();
  ASSERT_TRUE(a.client->send(b.key.public_key, pattern(1150, 1)));
  ASSERT_TRUE(b.client->send(a.key.public_key, pattern(65535, 2)));
  ASSERT_TRUE(b.wait_received(1));
  ASSERT_TRUE(a.wait_received(1));
  EXPECT_EQ(b.got[0].second, pattern(1150, 1));
  EXPECT_EQ(a.got[0].second, pattern(65535, 2));
}

TEST_F(RelayTlsTest, BurstsOfEverySizeArriveWholeAndInOrder) {
  // A sends as fast as its queue takes, B reads slowly: queues fill and TLS
  // writes would block, on both legs. What arrives is what was sent, in
  // order (packets may be dropped, never cut or mixed).
  RelayProcess r({"--cert", file("server.pem"), "--key", file("server.key"), "--rate-limit", "0"});
  ::setenv("VELMORA_RELAY_CA_FILE", file("ca.pem").c_str(), 1);
  Record got;  // outlives the io threads, which call into it
  IoThreads io;
  const std::string url = "https://localhost:" + std::to_string(r.port());
  const auto b_key = random_key();
  auto b = RelayClient::create(io.io, b_key, url, [&](const PublicKey&, std::span<const std::uint8_t> p) {
    std::this_thread::sleep_for(1ms);
    got.w.update([&] { got.got.emplace_back(PublicKey{}, std::vector<std::uint8_t>(p.begin(), p.end())); });
  });
  ASSERT_TRUE(b);
  (*b)->start();
  Node a(io.io, url);
  ASSERT_TRUE(a.client->wait_online(kEventLimit)) << a.client->last_error();
  ASSERT_TRUE((*b)->wait_online(kEventLimit)) << (*b)->last_error();
  constexpr int kPackets = 600;
  auto packet = [](int i) {
    auto p = pattern(sizeof i + std::size_t(i * 7919) % (65536 - sizeof i), std::uint32_t(i));
    std::memcpy(p.data(), &i, sizeof i);
    return p;
  };
  for (int i = 0; i < kPackets; ++i)
    while (!a.client->send(b_key.public_key, packet(i))) std::this_thread::sleep_for(1ms);
  // The last one gets through once the queues have drained.
  auto last_came = [&] {
    return !got.got.empty() && std::memcmp(got.got.back().second.data(), &kPackets, sizeof(int)) == 0;
  };
  bool came = false;
  for (int tries = 0; tries < 100 && !came; ++tries) {
    // A's own queue may still be full of the burst: a refused send is
    // tried again, like a lost one.
    if (a.client->send(b_key.public_key, packet(kPackets))) {
      came = got.w.wait(last_came, 300ms);
    } else {
      std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_TRUE(came);
  (*b)->close();
  std::lock_guard lock(got.w.mutex());
  int last = -1;
  for (const auto& [from, p] : got.got) {
    int i = -1;
    if (p.size() >= sizeof i) std::memcpy(&i, p.data(), sizeof i);
    if (i == kPackets) break;
    ASSERT_GT(i, last);
    ASSERT_EQ(p, packet(i)) << i;
    last = i;
  }
  EXPECT_GT(got.got.size(), 20u);
}

TEST_F(RelayTlsTest, CertificateChecksAreNotSkippable) {
  RelayProcess r({"--cert", file("server.pem"), "--key", file("server.key")});
  const std::string port = std::to_string(r.port());
  struct Case {
    const char* name;
    std::string url;
    bool trust_ca;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"unknown issuer", "https://localhost:" + port, false, "certificate"},
      {"name does not match", "https://127.0.0.1:" + port, true, "does not match"},
      {"plain HTTP against HTTPS", "http://127.0.0.1:" + port, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The environment changes only while no io thread (name resolution) runs.
    if (c.trust_ca) ::setenv("VELMORA_RELAY_CA_FILE", file("ca.pem").c_str(), 1);
    else ::unsetenv("VELMORA_RELAY_CA_FILE");
    IoThreads io;
    Node n(io.io, c.url);
    ASSERT_TRUE(eventually([&] { return !n.client->last_error().empty(); }));
    EXPECT_FALSE(n.client->online());
    EXPECT_NE(n.client->last_error().find(c.error), std::string::npos) << n.client->last_error();
  }
  const auto missing = (dir_->path() / "missing.pem").string();
  ::setenv("VELMORA_RELAY_CA_FILE", missing.c_str(), 1);
  asio::io_context io;
  auto bad = RelayClient::create(io, random_key(), "https://localhost:" + port, {}, {});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.message().find("VELMORA_RELAY_CA_FILE"), std::string::npos);
}

}  // namespace
}  // namespace velmora::test
