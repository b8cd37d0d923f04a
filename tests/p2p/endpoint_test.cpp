#include "p2p/endpoint.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>

#include "p2p_fixture.h"
#include "rt/runtime.h"

using namespace std::chrono_literals;
using namespace velmora;
using namespace velmora::p2p;
using namespace velmora::p2p::testing;
using rt::Task;

namespace {

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
  return v;
}

struct Pair {
  std::shared_ptr<Endpoint> a, b;  // b dials a
  Connection at_a, at_b;
};

Pair connect_pair(rt::Runtime& rt, const NodeKey& ka, const NodeKey& kb, std::string alpn = "velmora/vnet/0") {
  Pair p;
  p.a = loopback_endpoint(ka);
  p.b = loopback_endpoint(kb);
  auto acc = rt.spawn(accept_one(p.a));
  auto c = rt.block_on(p.b->connect({ka.public_key, {}, {addr_of(*p.a)}}, alpn));
  if (!c) throw std::runtime_error("connect: " + c.message());
  auto s = rt.block_on(acc.join());
  if (!s || !*s) throw std::runtime_error("accept failed");
  p.at_b = *c;
  p.at_a = s->value();
  return p;
}

TEST(Endpoint, DirectConnectionCarriesDatagramsBothWays) {
  rt::Runtime rt(4);
  auto ka = fresh_key(), kb = fresh_key();
  auto p = connect_pair(rt, ka, kb);
  EXPECT_EQ(p.at_a.remote_key(), kb.public_key);
  EXPECT_EQ(p.at_b.remote_key(), ka.public_key);
  EXPECT_EQ(p.at_a.alpn(), "velmora/vnet/0");
  EXPECT_EQ(p.at_b.alpn(), "velmora/vnet/0");
  EXPECT_GE(p.at_b.max_datagram_size(), 1150u);

  // Sent from a plain thread (like the adapter thread), received in order.
  std::thread sender([&] {
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(p.at_b.send_datagram(bytes(1150, static_cast<std::uint8_t>(i))));
  });
  sender.join();
  for (int i = 0; i < 50; ++i) {
    auto d = rt.block_on(p.at_a.recv_datagram());
    ASSERT_TRUE(d) << d.message();
    EXPECT_EQ(*d, bytes(1150, static_cast<std::uint8_t>(i)));
  }
  ASSERT_TRUE(p.at_a.send_datagram(bytes(20, 1)));
  auto back = rt.block_on(p.at_b.recv_datagram());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, bytes(20, 1));

  // Too large: refused at once, connection unaffected.
  auto big = p.at_b.send_datagram(bytes(p.at_b.max_datagram_size() + 1, 0));
  EXPECT_FALSE(big);

  auto path = p.at_b.path();
  EXPECT_EQ(path.kind, PathKind::Direct);
  EXPECT_TRUE(path.rtt.has_value());
  // Handles are identity-comparable.
  Connection copy = p.at_a;
  EXPECT_TRUE(copy == p.at_a);
  EXPECT_FALSE(p.at_a == p.at_b);
}

// A reader that always finds datagrams waiting still ends soon after its
// task is aborted, instead of first working through everything queued.
TEST(Endpoint, AbortedReaderStopsWhileDatagramsAreWaiting) {
  rt::Runtime rt(4);
  auto ka = fresh_key(), kb = fresh_key();
  auto p = connect_pair(rt, ka, kb);
  constexpr int kQueued = 1500;
  for (int i = 0; i < kQueued; ++i) ASSERT_TRUE(p.at_b.send_datagram(bytes(100, static_cast<std::uint8_t>(i))));
  // The first one in means the rest follow at once; give them time to land.
  ASSERT_TRUE(rt.block_on(p.at_a.recv_datagram()));
  std::this_thread::sleep_for(500ms);

  std::atomic<int> got{0};
  std::promise<void> paused, go;
  auto reader = rt.spawn([](Connection c, std::atomic<int>* got, std::promise<void>* paused,
                            std::shared_future<void> go) -> Task<void> {
    for (;;) {
      auto d = co_await c.recv_datagram();
      if (!d) co_return;
      // Hold the task's strand while the abort is requested.
      if (++*got == 10) {
        paused->set_value();
        go.wait();
      }
    }
  }(p.at_a, &got, &paused, go.get_future().share()));
  paused.get_future().wait();
  reader.abort();
  go.set_value();
  rt.block_on(reader.join());
  EXPECT_LT(got.load(), 200) << "the reader went on through the queue after its abort";
  // The connection itself is unharmed.
  ASSERT_TRUE(p.at_b.send_datagram(bytes(10, 1)));
  EXPECT_TRUE(rt.block_on(p.at_a.recv_datagram()));
}

// A handler takes the datagrams that waited for it first, then every later
// one on the network thread, all in order; without it they queue again.
TEST(Endpoint, DatagramHandlerTakesTheDatagramsInOrder) {
  rt::Runtime rt(4);
  auto ka = fresh_key(), kb = fresh_key();
  auto p = connect_pair(rt, ka, kb);
  ASSERT_TRUE(p.at_b.send_datagram(bytes(30, 0)));
  ASSERT_TRUE(p.at_b.send_datagram(bytes(30, 1)));
  std::this_thread::sleep_for(300ms);  // both wait in the queue

  std::mutex mu;
  std::vector<std::vector<std::uint8_t>> got;
  std::vector<std::thread::id> threads;
  p.at_a.set_datagram_handler([&](std::span<std::vector<std::uint8_t>> batch) {
    std::lock_guard lk(mu);
    for (auto& d : batch) {
      got.push_back(std::move(d));
      threads.push_back(std::this_thread::get_id());
    }
  });
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(threads[1], std::this_thread::get_id());
  }
  constexpr int kMore = 100;
  for (int i = 2; i < 2 + kMore; ++i) ASSERT_TRUE(p.at_b.send_datagram(bytes(30, static_cast<std::uint8_t>(i))));
  auto all_in = [&] {
    std::lock_guard lk(mu);
    return got.size() == 2 + kMore;
  };
  for (int i = 0; i < 500 && !all_in(); ++i) std::this_thread::sleep_for(10ms);
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(got.size(), 2u + kMore);
    for (int i = 0; i < 2 + kMore; ++i) EXPECT_EQ(got[i], bytes(30, static_cast<std::uint8_t>(i))) << i;
    EXPECT_NE(threads.back(), std::this_thread::get_id());
  }

  // Taken away, the handler sees nothing more; reading works again.
  p.at_a.set_datagram_handler({});
  ASSERT_TRUE(p.at_b.send_datagram(bytes(30, 200)));
  auto d = rt.block_on(rt::timeout(10s, p.at_a.recv_datagram()));
  ASSERT_TRUE(d && *d);
  EXPECT_EQ(**d, bytes(30, 200));
  std::lock_guard lk(mu);
  EXPECT_EQ(got.size(), 2u + kMore);
}

// A handler that leaves an empty buffer with room in a datagram's place
// gets the next datagram read into that buffer, not into a new allocation.
TEST(Endpoint, DatagramHandlerBuffersAreReused) {
  rt::Runtime rt(4);
  auto ka = fresh_key(), kb = fresh_key();
  auto p = connect_pair(rt, ka, kb);
  std::mutex mu;
  std::vector<std::vector<std::uint8_t>> got;
  std::vector<const std::uint8_t*> at;  // where each datagram was handed over
  std::vector<std::uint8_t> spare;
  spare.reserve(2048);
  const std::uint8_t* const spare_at = spare.data();
  p.at_a.set_datagram_handler([&](std::span<std::vector<std::uint8_t>> batch) {
    std::lock_guard lk(mu);
    for (auto& d : batch) {
      at.push_back(d.data());
      got.push_back(d);
      if (spare.capacity() > 0) d = std::move(spare);
    }
  });
  auto wait_for = [&](std::size_t n) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lk(mu);
        if (got.size() >= n) return;
      }
      std::this_thread::sleep_for(10ms);
    }
  };
  ASSERT_TRUE(p.at_b.send_datagram(bytes(700, 1)));
  wait_for(1);
  ASSERT_TRUE(p.at_b.send_datagram(bytes(900, 2)));
  wait_for(2);
  p.at_a.set_datagram_handler({});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], bytes(700, 1));
  EXPECT_EQ(got[1], bytes(900, 2));
  EXPECT_EQ(at[1], spare_at);
}

// A watched descriptor is read on the network thread: what the callback
// sends arrives, a callback that asks to run again soon is run until it has
// taken everything, and a cancelled watch calls nothing any more.
TEST(Endpoint, ReadWatchSendsFromTheNetworkThread) {
  rt::Runtime rt(4);
  auto ka = fresh_key(), kb = fresh_key();
  auto p = connect_pair(rt, ka, kb);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  std::atomic<int> calls{0};
  // Each byte read goes out as a one-byte datagram; at most 10 per call.
  auto watch = p.b->watch_readable(fds[0], [&] {
    ++calls;
    std::uint8_t buf[10];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    for (ssize_t i = 0; i < n; ++i) EXPECT_TRUE(p.at_b.send_datagram(std::span<const std::uint8_t>(&buf[i], 1)));
    return n == static_cast<ssize_t>(sizeof buf) ? ReadAgain::Soon : ReadAgain::OnArrival;
  });
  ASSERT_TRUE(watch) << watch.message();

  std::vector<std::uint8_t> sent(95);
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i + 1);
  ASSERT_EQ(::write(fds[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  for (std::size_t i = 0; i < sent.size(); ++i) {
    auto d = rt.block_on(rt::timeout(10s, p.at_a.recv_datagram()));
    ASSERT_TRUE(d && *d) << i;
    EXPECT_EQ(**d, std::vector<std::uint8_t>{sent[i]});
  }
  EXPECT_GE(calls.load(), 10);

  (*watch)->cancel();
  const int before = calls.load();
  const std::uint8_t late = 0x77;
  ASSERT_EQ(::write(fds[1], &late, 1), 1);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(calls.load(), before);
  ::close(fds[0]);
  ::close(fds[1]);
}

Task<Result<std::vector<std::uint8_t>>> serve_echo_stream(Connection c, std::size_t limit) {
  auto s = co_await c.accept_bi();
  if (!s) co_return s.error();
  auto req = co_await s->read_to_end(limit);
  if (!req) co_return req.error();
  auto reply = *req;
  std::reverse(reply.begin(), reply.end());
  if (auto w = co_await s->write_all(reply); !w) co_return w.error();
  if (auto f = co_await s->finish(); !f) co_return f.error();
  co_return *req;
}

Task<Result<std::vector<std::uint8_t>>> ask(Connection c, std::vector<std::uint8_t> msg, std::size_t limit) {
  auto s = co_await c.open_bi();
  if (!s) co_return s.error();
  if (auto w = co_await s->write_all(msg); !w) co_return w.error();
  if (auto f = co_await s->finish(); !f) co_return f.error();
  co_return co_await s->read_to_end(limit);
}

// One request and one reply per stream; the reader's limit is 4096 bytes.
TEST(Endpoint, StreamExchangeWithReadLimit) {
  rt::Runtime rt(4);
  auto ka = fresh_key(), kb = fresh_key();
  auto p = connect_pair(rt, ka, kb, "velmora/pair/0");
  EXPECT_EQ(p.at_a.alpn(), "velmora/pair/0");

  struct Case {
    std::size_t size;
    bool fits;
  };
  for (Case tc : {Case{0, true}, Case{17, true}, Case{4096, true}, Case{4097, false}, Case{200000, false}}) {
    SCOPED_TRACE(tc.size);
    auto server = rt.spawn(serve_echo_stream(p.at_a, 4096));
    auto msg = bytes(tc.size, 3);
    auto reply = rt.block_on(rt::timeout(10s, ask(p.at_b, msg, 4096)));
    auto got = rt.block_on(server.join());
    ASSERT_TRUE(got.has_value());
    if (tc.fits) {
      ASSERT_TRUE(*got) << got->message();
      EXPECT_EQ(got->value(), msg);
      ASSERT_TRUE(reply.has_value());
      ASSERT_TRUE(*reply) << reply->message();
      std::reverse(msg.begin(), msg.end());
      EXPECT_EQ(reply->value(), msg);
    } else {
      ASSERT_FALSE(*got);
      EXPECT_NE(got->message().find("longer than 4096"), std::string::npos) << got->message();
      // The asker learns at once that no reply comes.
      ASSERT_TRUE(reply.has_value());
      EXPECT_FALSE(*reply);
    }
  }
  // Many exchanges in a row: finished streams make room for new ones.
  for (int i = 0; i < 40; ++i) {
    auto server = rt.spawn(serve_echo_stream(p.at_a, 4096));
    auto reply = rt.block_on(rt::timeout(10s, ask(p.at_b, bytes(10, static_cast<std::uint8_t>(i)), 4096)));
    ASSERT_TRUE(reply.has_value() && *reply) << i;
    ASSERT_TRUE(rt.block_on(server.join()).has_value());
  }
  // The connection still works after a refused message.
  ASSERT_TRUE(p.at_b.send_datagram(bytes(10, 9)));
  EXPECT_TRUE(rt.block_on(p.at_a.recv_datagram()));
}

TEST(Endpoint, CloseCodeAndReasonReachThePeer) {
  rt::Runtime rt(4);
  auto ka = fresh_key(), kb = fresh_key();
  auto p = connect_pair(rt, ka, kb);
  p.at_a.close(2, "removed");
  auto info = rt.block_on(rt::timeout(5s, p.at_b.closed()));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->origin, CloseInfo::Origin::Peer);
  EXPECT_EQ(info->app_code, std::optional<std::uint64_t>(2));
  EXPECT_EQ(info->reason, "removed");
  EXPECT_NE(info->text.find("removed"), std::string::npos);
  // Waiters on the closed connection end with its text.
  auto d = rt.block_on(p.at_b.recv_datagram());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.message(), info->text);
  EXPECT_FALSE(p.at_b.send_datagram(bytes(10, 0)));
  EXPECT_EQ(p.at_b.path().kind, PathKind::Unknown);
  auto local = rt.block_on(p.at_a.closed());
  EXPECT_EQ(local.origin, CloseInfo::Origin::Local);
}

TEST(Endpoint, HandshakeRefusals) {
  rt::Runtime rt(4);
  auto ka = fresh_key(), kb = fresh_key(), kc = fresh_key();
  auto a = loopback_endpoint(ka);
  auto b = loopback_endpoint(kb);

  // An ALPN that the acceptor does not offer.
  auto acc = rt.spawn(accept_one(a));
  auto wrong = rt.block_on(b->connect({ka.public_key, {}, {addr_of(*a)}}, "velmora/other/9"));
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.message().find("no_application_protocol"), std::string::npos) << wrong.message();
  auto srv = rt.block_on(acc.join());
  ASSERT_TRUE(srv.has_value());
  EXPECT_FALSE(*srv);
  EXPECT_NE(srv->message().find("no_application_protocol"), std::string::npos) << srv->message();

  // Dialling key C at the address that key A holds.
  acc = rt.spawn(accept_one(a));
  auto impostor = rt.block_on(b->connect({kc.public_key, {}, {addr_of(*a)}}, "velmora/vnet/0"));
  ASSERT_FALSE(impostor);
  EXPECT_NE(impostor.message().find("not the dialled key"), std::string::npos) << impostor.message();
  srv = rt.block_on(acc.join());
  ASSERT_TRUE(srv.has_value());
  EXPECT_FALSE(*srv);

  // No address and no relay: fails at once.
  auto nopath = rt.block_on(b->connect({ka.public_key, {}, {}}, "velmora/vnet/0"));
  ASSERT_FALSE(nopath);
  EXPECT_NE(nopath.message().find("relays are disabled"), std::string::npos);

  // The acceptor still works afterwards.
  acc = rt.spawn(accept_one(a));
  auto ok = rt.block_on(b->connect({ka.public_key, {}, {addr_of(*a)}}, "velmora/vnet/0"));
  EXPECT_TRUE(ok) << ok.message();
  auto s = rt.block_on(acc.join());
  ASSERT_TRUE(s.has_value() && *s);
  EXPECT_EQ(s->value().remote_key(), kb.public_key);
}

TEST(Endpoint, ClosingTheEndpointEndsConnectionsAndAccept) {
  rt::Runtime rt(4);
  auto ka = fresh_key(), kb = fresh_key();
  auto p = connect_pair(rt, ka, kb);
  auto waiting_accept = rt.spawn(p.a->accept());
  std::this_thread::sleep_for(20ms);
  p.a->close();
  auto r = rt.block_on(rt::timeout(5s, waiting_accept.join()));
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->has_value());
  EXPECT_FALSE(r->value().has_value());  // accept yields nothing once closed
  auto local = rt.block_on(rt::timeout(5s, p.at_a.closed()));
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->origin, CloseInfo::Origin::EndpointClosed);
  auto remote = rt.block_on(rt::timeout(5s, p.at_b.closed()));
  ASSERT_TRUE(remote.has_value());
  EXPECT_EQ(remote->origin, CloseInfo::Origin::Peer);
  EXPECT_TRUE(p.a->is_closed());
  auto again = rt.block_on(rt::timeout(1s, p.b->connect({ka.public_key, {}, {addr_of(*p.a)}}, "velmora/vnet/0")));
  EXPECT_FALSE(again.has_value() && *again);
}

// Dropping every handle of a connection closes it for the peer.
TEST(Endpoint, ReleasingTheLastHandleClosesTheConnection) {
  rt::Runtime rt(4);
  auto ka = fresh_key(), kb = fresh_key();
  auto p = connect_pair(rt, ka, kb);
  p.at_b = Connection();
  auto info = rt.block_on(rt::timeout(5s, p.at_a.closed()));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->app_code, std::optional<std::uint64_t>(0));
}

// Garbage from the network is dropped and counted; the endpoint keeps working.
TEST(Endpoint, MalformedPacketsAreDroppedAndCounted) {
  rt::Runtime rt(4);
  auto ka = fresh_key(), kb = fresh_key();
  auto p = connect_pair(rt, ka, kb);
  asio::io_context io;
  asio::ip::udp::socket sock(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::vector<std::vector<std::uint8_t>> junk = {
      {},
      {0x00},
      {0x40},                                    // short header, too short
      std::vector<std::uint8_t>(1200, 0xc0),     // long header, garbage
      std::vector<std::uint8_t>(1200, 0x41),     // short header, unknown CID
      {0xc0, 0x00, 0x00, 0x00, 0x01, 0xff},      // Initial with a CID length beyond the packet
      std::vector<std::uint8_t>(30, 0x05),       // no fixed bit: not QUIC
  };
  for (int round = 0; round < 20; ++round) {
    for (auto& j : junk) sock.send_to(asio::buffer(j), addr_of(*p.a));
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_GE(p.a->stats().dropped_packets, 100u);
  ASSERT_TRUE(p.at_b.send_datagram(bytes(100, 1)));
  auto d = rt.block_on(rt::timeout(5s, p.at_a.recv_datagram()));
  ASSERT_TRUE(d.has_value() && *d);
}

}  // namespace
