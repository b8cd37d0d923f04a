// The UDP bind on loopback: what one flush queues comes out of the other
// side's reads as the same packets, in the same order, from the right
// source, however the batch was cut into segmented sends and the reads
// into coalesced runs.
#include "p2p/udp_bind.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/eventually.h"

namespace velmora::p2p {
namespace {

using Packet = std::vector<std::uint8_t>;
using asio::ip::udp;

Packet make(std::size_t len, int n) {
  Packet p(len);
  for (std::size_t i = 0; i < len; ++i) p[i] = static_cast<std::uint8_t>(n * 31 + i);
  return p;
}

struct Sock {
  asio::io_context io;
  UdpBind bind{io};
  udp::endpoint addr;
  explicit Sock(const char* ip = "127.0.0.1") {
    auto st = bind.open({udp::endpoint(asio::ip::make_address(ip), 0)}, false);
    EXPECT_TRUE(st) << st.message();
    addr = bind.local().at(0);
  }
  // Reads until `want` packets came (or a bounded wait ends), each run cut
  // at its segment size.
  std::vector<std::pair<udp::endpoint, Packet>> receive(std::size_t want) {
    std::vector<std::pair<udp::endpoint, Packet>> got;
    std::vector<std::uint8_t> bufs(UdpBind::kReadBatch * bind.read_buffer_size(0));
    std::vector<UdpBind::Received> msgs(UdpBind::kReadBatch);
    for (int k = 0; k < UdpBind::kReadBatch; ++k) {
      msgs[k].buf = {bufs.data() + k * bind.read_buffer_size(0), bind.read_buffer_size(0)};
    }
    test::eventually([&] {
      for (int n; (n = bind.read(0, msgs)) > 0;) {
        for (int k = 0; k < n; ++k) {
          const auto& r = msgs[k];
          for (std::size_t off = 0; off < r.len; off += r.seg) {
            const auto* b = r.buf.data() + off;
            got.emplace_back(r.from, Packet(b, b + std::min(r.seg, r.len - off)));
          }
        }
      }
      return got.size() >= want;
    }, std::chrono::seconds(5), std::chrono::milliseconds(2));
    return got;
  }
};

// Runs to cut in different ways: longer than one segmented send takes, a
// short packet inside a run (it ends the run), a larger one after a
// smaller, two destinations taking turns, and more packets than one batch
// holds (flushed when full, as the endpoint does).
TEST(UdpBind, PacketsComeOutAsTheyWentIn) {
  struct Case {
    std::string name;
    std::vector<std::pair<int, std::size_t>> sends;  // receiver (0 or 1), length
  };
  std::vector<Case> cases;
  {
    Case c{"long equal run", {}};
    for (int i = 0; i < 100; ++i) c.sends.push_back({0, 1200});
    cases.push_back(c);
  }
  cases.push_back({"short ends the run, larger after smaller",
                   {{0, 1200}, {0, 1200}, {0, 700}, {0, 1200}, {0, 1200}, {0, 1}, {0, 1}, {0, 1200}, {0, 1199}}});
  {
    Case c{"two destinations in turn", {}};
    for (int i = 0; i < 40; ++i) c.sends.push_back({i % 3 == 0 ? 1 : 0, 1000});
    cases.push_back(c);
  }
  {
    Case c{"more than a batch", {}};
    for (int i = 0; i < 3 * UdpBind::kBatch + 5; ++i) c.sends.push_back({i % 50 == 49 ? 1 : 0, 1200 - (i % 7 == 6) * 100});
    cases.push_back(c);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sock tx, rx0, rx1;
    std::vector<Packet> want[2];
    std::uint64_t queued = 0;
    for (std::size_t i = 0; i < c.sends.size(); ++i) {
      const auto [to, len] = c.sends[i];
      Packet p = make(len, static_cast<int>(i));
      if (tx.bind.full()) queued += tx.bind.flush().queued;
      // Every other packet written in place, as the endpoint writes them.
      if (i % 2 == 0) {
        std::memcpy(tx.bind.next_slot(), p.data(), p.size());
        ASSERT_TRUE(tx.bind.queue(to == 0 ? rx0.addr : rx1.addr, tx.bind.next_slot(), p.size()));
      } else {
        ASSERT_TRUE(tx.bind.queue(to == 0 ? rx0.addr : rx1.addr, p.data(), p.size()));
      }
      want[to].push_back(std::move(p));
    }
    const auto sent = tx.bind.flush();
    EXPECT_EQ(queued + sent.queued, c.sends.size());
    EXPECT_EQ(sent.refused, 0u);
    Sock* rxs[2] = {&rx0, &rx1};
    for (int r = 0; r < 2; ++r) {
      auto got = rxs[r]->receive(want[r].size());
      ASSERT_EQ(got.size(), want[r].size()) << "receiver " << r;
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].first, tx.addr);
        EXPECT_EQ(got[i].second, want[r][i]) << "receiver " << r << " packet " << i;
      }
    }
  }
}

// A destination of a family the bind has no socket for is refused at
// queueing, not sent on the wrong socket; a socket that cannot be bound
// makes open fail with a clear error.
TEST(UdpBind, FamilyWithoutSocketAndFailedOpen) {
  Sock tx;
  const udp::endpoint v6(asio::ip::make_address("::1"), tx.addr.port());
  EXPECT_FALSE(tx.bind.can_send_to(v6));
  EXPECT_FALSE(tx.bind.queue(v6, make(10, 1).data(), 10));
  EXPECT_EQ(tx.bind.flush().queued, 0u);

  asio::io_context io;
  UdpBind taken(io);
  auto st = taken.open({tx.addr}, false);
  ASSERT_FALSE(st);
  EXPECT_NE(st.message().find("не удалось открыть UDP-сокет"), std::string::npos) << st.message();
  // Taken, but any free port will do.
  UdpBind any(io);
  ASSERT_TRUE(any.open({tx.addr}, true));
  EXPECT_NE(any.local().at(0).port(), tx.addr.port());
}

}  // namespace
}  // namespace velmora::p2p
