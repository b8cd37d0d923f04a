// The UDP bind on loopback: what one flush queues comes out of the other
// side's reads as the same packets, in the same order, from the right
// source, however the batch was cut into segmented sends and the reads
// into coalesced runs.
#include "p2p/udp_bind.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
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

// ---- with threads: the sender seals, the reader opens ----

constexpr std::size_t kCid = 8;

// Keys of one key phase (AES-128-GCM); the header protection key is the
// same for all.
struct PhaseKeys {
  std::shared_ptr<const PacketKey> key;
  std::shared_ptr<const HeaderKey> hp;
  explicit PhaseKeys(std::uint8_t seed) {
    const Packet k = make(16, seed), iv = make(kAeadNonce, seed + 1), h = make(16, 99);
    key = PacketKey::make(GNUTLS_CIPHER_AES_128_GCM, k.data(), k.size(), iv.data(), iv.size());
    hp = HeaderKey::make(GNUTLS_CIPHER_AES_128_GCM, h.data(), h.size());
  }
};

// Packet i of a stream: a short header (key phase `phase`, 2-byte packet
// number i) and its payload, or, every 7th, a long-header packet that
// leaves as it is. With `runs`, runs of equal sizes, so that some leave as
// one segmented send and arrive as one coalesced read; without, each
// packet is a message of its own (slower to send).
bool raw_packet(std::size_t i) { return i % 7 == 3; }
Packet header_of(std::size_t i, int phase) {
  Packet h{static_cast<std::uint8_t>(0x40 | (phase << 2) | 1)};
  for (std::size_t k = 0; k < kCid; ++k) h.push_back(static_cast<std::uint8_t>(0xa0 + k));
  h.push_back(static_cast<std::uint8_t>(i >> 8));
  h.push_back(static_cast<std::uint8_t>(i));
  return h;
}
std::size_t payload_len(std::size_t i, bool runs) { return runs && i % 20 < 10 ? 1000 : 60 + (i * 37) % 1000; }
Packet raw_of(std::size_t i, bool runs) {
  Packet p = make(payload_len(i, runs), static_cast<int>(i));
  p[0] |= 0x80;
  return p;
}

// Packets queued over many flushes of a threaded bind (in place, sealed by
// the sender thread; keys kept only by the batches once the owner lets go
// of them, and changed halfway) come out of a threaded reader in order,
// all of them, each opened by the reader's hook to its own payload: flushes
// in quick succession (more batches than there are, so flush waits for
// one back), small flushes after quiet gaps (which send at once unless
// something is still on its way: then they queue behind it), and close()
// right after the last flush, which still sends what was queued.
TEST(UdpBind, ThreadsSealAndOpenInOrder) {
  using namespace std::chrono_literals;
  constexpr int kGap = -1;        // a pause long enough for the sender to finish
  constexpr int kQuietGap = -2;   // just past a quiet link's: the sender may still be at work
  struct Case {
    std::string name;
    std::vector<int> flushes;  // packets per flush, or a gap
    bool close_after;
    bool runs = true;
  };
  std::vector<Case> cases;
  {
    Case c{"quick succession", {3, 100, 1, UdpBind::kInlineSend, UdpBind::kInlineSend + 1, 50, 2}, false};
    for (int k = 0; k < 2 * UdpBind::kTxBatches; ++k) c.flushes.push_back(UdpBind::kBatch);
    cases.push_back(c);
  }
  {
    Case c{"small flushes after quiet gaps", {}, false};
    for (int k = 0; k < 10; ++k) {
      for (int f : {UdpBind::kBatch, kGap, 3, kGap, UdpBind::kInlineSend, 100, kGap, 1, kGap}) c.flushes.push_back(f);
    }
    cases.push_back(c);
  }
  {
    Case c{"a small flush after a quiet moment while big ones are still leaving", {}, false, false};
    for (int k = 0; k < 6; ++k) {
      // One more than there are batches: the last flush waits for one, and
      // the sender has the others still to send (no more: what the socket
      // on the other side holds is the limit).
      for (int n = 0; n <= UdpBind::kTxBatches; ++n) c.flushes.push_back(UdpBind::kBatch);
      for (int f : {kQuietGap, 3, kQuietGap, 1, kGap}) c.flushes.push_back(f);
    }
    cases.push_back(c);
  }
  {
    Case c{"close right after", {}, true};
    for (int k = 0; k < 6; ++k) c.flushes.push_back(UdpBind::kBatch);
    c.flushes.push_back(5);
    cases.push_back(c);
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sock tx, rx;
    std::atomic<std::uint64_t> refused{0};
    tx.bind.start_threads(nullptr, &refused, true);
    OpenKeys keys;
    std::size_t total = 0;
    for (int f : c.flushes) total += f > 0 ? static_cast<std::size_t>(f) : 0;
    ASSERT_LT(total, 65536u);  // the 2-byte packet numbers do not wrap
    const std::size_t half = total / 2;
    {
      PhaseKeys open0(1), open1(2);
      keys.hp = open0.hp;
      keys.phase[0] = open0.key;
      keys.phase[1] = open1.key;
    }
    rx.bind.start_threads(
        [&keys](UdpBind::Received& msg, OpenedPacket* opened, std::uint8_t* plain) {
          for (std::size_t off = 0, k = 0; off < msg.len; off += msg.seg, ++k) {
            open_short(msg.buf.data() + off, std::min(msg.seg, msg.len - off), kCid, keys, plain + off, opened[k]);
          }
        },
        nullptr, true);

    // Read as it comes (the socket holds only so much), on a thread of its
    // own: the reading bind is not the sending one. The first packet out of
    // place or changed is reported.
    std::size_t got = 0, opened = 0, bad = 0;
    std::string first_bad;
    auto wrong = [&](const std::string& what) {
      if (bad++ == 0) first_bad = "packet " + std::to_string(got) + ": " + what;
    };
    std::thread reader([&] {
      std::vector<UdpBind::Received> msgs(UdpBind::kReadBatch);
      test::eventually([&] {
        for (int n; (n = rx.bind.read(0, msgs)) > 0;) {
          for (int m = 0; m < n; ++m) {
            const auto& r = msgs[m];
            for (std::size_t off = 0, k = 0; off < r.len; off += r.seg, ++k, ++got) {
              const std::uint8_t* b = r.buf.data() + off;
              const std::size_t len = std::min(r.seg, r.len - off);
              const OpenedPacket& o = r.opened[k];
              if (raw_packet(got)) {
                if (Packet(b, b + len) != raw_of(got, c.runs)) wrong("not the packet sent as it was");
                if (o.sample) wrong("a long header was opened");
                continue;
              }
              const Packet h = header_of(got, got >= half);
              const Packet body = make(payload_len(got, c.runs), static_cast<int>(got));
              if (len != h.size() + body.size() + kAeadTag) {
                wrong(std::to_string(len) + " bytes, not " + std::to_string(h.size() + body.size() + kAeadTag));
              } else if (!o.plain) {
                wrong("did not open");
              } else if (Packet(b, b + h.size()) != h || Packet(o.plain, o.plain + body.size()) != body) {
                wrong("opened to another header or payload");
              } else {
                ++opened;
              }
            }
          }
        }
        return got >= total;
      }, std::chrono::seconds(20), std::chrono::milliseconds(1));
    });
    struct Join {
      std::thread& t;
      ~Join() {
        if (t.joinable()) t.join();
      }
    } join{reader};

    // The owner's keys: the second phase's made when it begins, each let
    // go of as soon as its last packet is queued.
    auto keys0 = std::make_unique<PhaseKeys>(1);
    std::unique_ptr<PhaseKeys> keys1;
    std::size_t i = 0, sealed = 0, queued = 0;
    for (int f : c.flushes) {
      if (f == kGap) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      if (f == kQuietGap) {
        // Spun, not slept: a sleep may well outlast the sender's work.
        const auto until = std::chrono::steady_clock::now() + UdpBind::kQuietLink + 20us;
        while (std::chrono::steady_clock::now() < until) {
        }
        continue;
      }
      for (int n = 0; n < f; ++n, ++i) {
        std::uint8_t* slot = tx.bind.next_slot();
        if (raw_packet(i)) {
          const Packet p = raw_of(i, c.runs);
          std::memcpy(slot, p.data(), p.size());
          EXPECT_TRUE(tx.bind.queue(rx.addr, slot, p.size()));
          continue;
        }
        const int phase = i >= half;
        if (phase && !keys1) {
          keys0.reset();
          keys1 = std::make_unique<PhaseKeys>(2);
        }
        const PhaseKeys& k = phase ? *keys1 : *keys0;
        const Packet h = header_of(i, phase), body = make(payload_len(i, c.runs), static_cast<int>(i));
        std::memcpy(slot, h.data(), h.size());
        std::memcpy(slot + h.size(), body.data(), body.size());
        PendingSeal& s = tx.bind.next_seal();
        s.key = k.key.get();
        s.hp = k.hp.get();
        s.off = 0;
        s.hdlen = static_cast<std::uint16_t>(h.size());
        s.len = static_cast<std::uint16_t>(body.size());
        s.nonce = k.key->nonce(i);
        tx.bind.keep_keys(k.key, k.hp);
        EXPECT_TRUE(tx.bind.queue(rx.addr, slot, h.size() + body.size() + kAeadTag));
        ++sealed;
      }
      queued += tx.bind.flush().queued;
    }
    keys1.reset();
    if (c.close_after) tx.bind.close();
    EXPECT_EQ(queued, total);

    reader.join();
    EXPECT_EQ(bad, 0u) << first_bad;
    EXPECT_EQ(got, total);
    EXPECT_EQ(opened, sealed);
    EXPECT_EQ(tx.bind.sealed(), sealed);
    EXPECT_EQ(refused.load(), 0u);
  }
}

// One connection's packets may come in on either socket (its path moves
// between an IPv4 and an IPv6 address): both reader threads open them with
// the same keys at once, and each still opens all of its own.
TEST(UdpBind, BothReadersOpenOneConnection) {
  asio::io_context io_tx, io_rx;
  UdpBind tx(io_tx), rx(io_rx);
  const std::vector<udp::endpoint> loopbacks = {udp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                                                udp::endpoint(asio::ip::make_address("::1"), 0)};
  ASSERT_TRUE(tx.open(loopbacks, false));
  ASSERT_TRUE(rx.open(loopbacks, false));
  ASSERT_EQ(rx.sockets(), 2u);
  const auto to = rx.local();
  const PhaseKeys k(1);
  OpenKeys keys;
  {
    const PhaseKeys open(1);
    keys.hp = open.hp;
    keys.phase[0] = open.key;
  }
  tx.start_threads(nullptr, nullptr, true);
  rx.start_threads(
      [&keys](UdpBind::Received& msg, OpenedPacket* opened, std::uint8_t* plain) {
        for (std::size_t off = 0, n = 0; off < msg.len; off += msg.seg, ++n) {
          open_short(msg.buf.data() + off, std::min(msg.seg, msg.len - off), kCid, keys, plain + off, opened[n]);
        }
      },
      nullptr, true);

  // Runs of packets to one socket and then the other, numbered in the
  // order sent; each socket's arrive in its order.
  constexpr std::size_t kPackets = 4000, kRun = 16;
  std::size_t got = 0, opened = 0, bad = 0;
  std::atomic<bool> done{false};
  auto sock_of = [&](std::size_t i) { return (i / kRun) % 2; };
  // One thread reads both sockets, as the bind's owner does.
  std::thread reader([&] {
    std::vector<UdpBind::Received> msgs(UdpBind::kReadBatch);
    std::size_t next[2] = {0, kRun};  // the packet number each socket expects next
    test::eventually([&] {
      for (std::size_t sock = 0; sock < 2; ++sock) {
        for (int n; (n = rx.read(sock, msgs)) > 0;) {
          for (int m = 0; m < n; ++m) {
            const auto& r = msgs[m];
            for (std::size_t off = 0, seg = 0; off < r.len; off += r.seg, ++seg, ++got) {
              const OpenedPacket& o = r.opened[seg];
              std::size_t& i = next[sock];
              const Packet body = make(payload_len(i, false), static_cast<int>(i));
              if (o.plain && o.ctlen == body.size() + kAeadTag && Packet(o.plain, o.plain + body.size()) == body) {
                ++opened;
              } else {
                ++bad;
              }
              for (++i; sock_of(i) != sock; ++i) {
              }
            }
          }
        }
      }
      return done && got >= kPackets;
    }, std::chrono::seconds(20), std::chrono::milliseconds(1));
  });
  for (std::size_t i = 0; i < kPackets; ++i) {
    if (tx.full()) tx.flush();
    std::uint8_t* slot = tx.next_slot();
    const Packet h = header_of(i, 0), body = make(payload_len(i, false), static_cast<int>(i));
    std::memcpy(slot, h.data(), h.size());
    std::memcpy(slot + h.size(), body.data(), body.size());
    PendingSeal& s = tx.next_seal();
    s.key = k.key.get();
    s.hp = k.hp.get();
    s.hdlen = static_cast<std::uint16_t>(h.size());
    s.len = static_cast<std::uint16_t>(body.size());
    s.nonce = k.key->nonce(i);
    tx.keep_keys(k.key, k.hp);
    EXPECT_TRUE(tx.queue(to[sock_of(i)], slot, h.size() + body.size() + kAeadTag));
    // Now and then a pause: the two readers take turns, or overlap.
    if (i % 512 == 511) {
      tx.flush();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  tx.flush();
  done = true;
  reader.join();
  EXPECT_EQ(got, kPackets);
  EXPECT_EQ(opened, kPackets);
  EXPECT_EQ(bad, 0u);
}

}  // namespace
}  // namespace velmora::p2p
