// Key updates on a busy connection whose packets are sealed by the UDP
// sender thread and opened by the reader threads: every update changes the
// keys those threads use (the new generation of the other key phase), in
// both directions, while packets of the old and the new phase are still in
// flight. The connection must carry on through a long run of updates from
// either side, every datagram that arrives must be the one that was sent,
// and the threads must have done the protection work throughout (a key they
// lost track of would leave it to the network thread, silently). The same
// through a middlebox that forges and replays copies of the packets.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <gnutls/gnutls.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "p2p/endpoint.h"
#include "p2p/engine.h"
#include "engine_endpoint.h"
#include "p2p_fixture.h"
#include "rt/runtime.h"
#include "tests/support/child_output.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

using namespace std::chrono_literals;
using namespace velmora;
using namespace velmora::p2p;
using namespace velmora::p2p::testing;

namespace {

constexpr std::size_t kDatagram = 700;  // one per packet

using Node = EngineEndpoint;

Node node(const NodeKey& key) {
  // The readers open every packet (else only a busy socket's): the counts
  // below prove their work through the updates.
  return engine_endpoint(key, [](detail::Engine& e) { e.readers_always = true; });
}

// Byte i of datagram `seq` (the first 8 bytes are seq itself).
std::uint8_t fill(std::uint64_t seq, std::size_t i) { return static_cast<std::uint8_t>(seq * 13 + i * 7); }

// One direction of the stream.
struct Flow {
  std::atomic<std::uint64_t> sent{0}, refused{0}, received{0}, corrupt{0}, twice{0};
  std::vector<bool> seen = std::vector<bool>(1 << 21);  // by sequence number; the network thread's
  void on_batch(std::span<std::vector<std::uint8_t>> batch) {
    for (const auto& d : batch) {
      std::uint64_t seq = 0;
      bool ok = d.size() == kDatagram;
      if (ok) std::memcpy(&seq, d.data(), 8);
      for (std::size_t i = 8; ok && i < d.size(); ++i) ok = d[i] == fill(seq, i);
      if (ok && seq < seen.size()) {
        if (seen[seq]) ++twice;
        seen[seq] = true;
      }
      if (!ok) ++corrupt;
      ++received;
    }
  }
};

// A UDP forwarder on loopback between one client and one server that,
// once told to, also sends on copies of what passes: every 4th packet
// again with one byte after the connection ID changed, every 6th cut
// short, and every 5th an older packet of the same direction (of the last
// 256) once more, so that replays reach across key updates.
class Middlebox {
 public:
  explicit Middlebox(asio::ip::udp::endpoint server)
      : link_(server, [this](bool from_client, std::span<const std::uint8_t> pkt, const LoopbackLink::Send& send) {
          copies(from_client, pkt, send);
        }) {}
  asio::ip::udp::endpoint addr() const { return link_.addr(); }
  void attack() { attack_ = true; }
  std::uint64_t forged() const { return forged_; }
  std::uint64_t replayed() const { return replayed_; }

 private:
  struct Way {
    std::vector<std::vector<std::uint8_t>> ring = std::vector<std::vector<std::uint8_t>>(256);
    std::uint64_t n = 0;
  };
  // On the link's thread, after `pkt` was passed on.
  void copies(bool from_client, std::span<const std::uint8_t> pkt, const LoopbackLink::Send& send) {
    auto next = [this] { return (lcg_ = lcg_ * 6364136223846793005ull + 1442695040888963407ull) >> 33; };
    const std::size_t n = pkt.size();
    Way& w = ways_[from_client ? 0 : 1];
    ++w.n;
    if (!attack_) return;
    constexpr std::size_t kAfterCid = 1 + 16;
    if (w.n % 4 == 0 && n > kAfterCid) {
      std::vector<std::uint8_t> copy(pkt.begin(), pkt.end());
      copy[kAfterCid + next() % (n - kAfterCid)] ^= static_cast<std::uint8_t>(1 + next() % 255);
      send(copy);
      ++forged_;
    }
    if (w.n % 6 == 0 && n > 1) {
      send(pkt.first(1 + next() % (n - 1)));
      ++forged_;
    }
    if (w.n % 5 == 0) {
      const auto& old = w.ring[next() % w.ring.size()];
      if (!old.empty()) {
        send(old);
        ++replayed_;
      }
    }
    w.ring[w.n % w.ring.size()].assign(pkt.begin(), pkt.end());
  }
  Way ways_[2];  // from the client, from the server
  std::uint64_t lcg_ = 12345;
  std::atomic<bool> attack_{false};
  std::atomic<std::uint64_t> forged_{0}, replayed_{0};
  LoopbackLink link_;  // last: its thread ends before the state it uses goes
};

// About 3000 datagrams a second: 15 every 5 ms.
void pump(const Connection& c, Flow& f, const std::atomic<bool>& stop) {
  std::vector<std::uint8_t> d(kDatagram);
  auto next = std::chrono::steady_clock::now();
  while (!stop) {
    for (int k = 0; k < 15; ++k) {
      const std::uint64_t seq = f.sent.load();
      std::memcpy(d.data(), &seq, 8);
      for (std::size_t i = 8; i < d.size(); ++i) d[i] = fill(seq, i);
      if (c.send_datagram(d)) {
        f.sent.fetch_add(1);
      } else {
        f.refused.fetch_add(1);
      }
    }
    next += 5ms;
    std::this_thread::sleep_until(next);
  }
}

// Starts a key update on the node's connection, on its network thread: 1
// when ngtcp2 started one.
std::size_t update_keys(detail::Engine& e) {
  auto p = std::make_shared<std::promise<std::size_t>>();
  auto f = p->get_future();
  asio::post(e.io, [&e, p] { p->set_value(e.update_keys_now()); });
  if (f.wait_for(10s) != std::future_status::ready) throw std::runtime_error("the network thread did not answer");
  return f.get();
}

// `per_side` updates from each side, a to b straight or through a
// middlebox that forges and replays copies. `threads`: the connection's
// suite is one the UDP threads protect (else none of its packets may be
// theirs).
void updates_under_load(int per_side, bool through_middlebox, bool threads = true) {
  rt::Runtime rt(2);
  auto ka = fresh_key(), kb = fresh_key();
  Node a = node(ka), b = node(kb);
  std::optional<Middlebox> mb;
  if (through_middlebox) mb.emplace(addr_of(*b.ep));
  auto [out, in] = dial(rt, a.ep, b.ep, kb.public_key, mb ? mb->addr() : addr_of(*b.ep));
  ASSERT_TRUE(out) << out.message();
  ASSERT_TRUE(in && *in);
  const Connection ca = *out, cb = in->value();
  if (mb) mb->attack();

  Flow ab, ba;  // a to b, b to a
  cb.set_datagram_handler([&](std::span<std::vector<std::uint8_t>> batch) { ab.on_batch(batch); });
  ca.set_datagram_handler([&](std::span<std::vector<std::uint8_t>> batch) { ba.on_batch(batch); });
  std::atomic<bool> stop{false};
  std::thread pa([&] { pump(ca, ab, stop); });
  std::thread pb([&] { pump(cb, ba, stop); });
  // Pumps and handlers end before the flows they count into, however the
  // test ends.
  struct Ends {
    std::function<void()> fn;
    ~Ends() { fn(); }
  } ends{[&] {
    stop = true;
    if (pa.joinable()) pa.join();
    if (pb.joinable()) pb.join();
    ca.set_datagram_handler({});
    cb.set_datagram_handler({});
  }};

  // The stream gets going before the first update.
  ASSERT_TRUE(test::eventually([&] { return ab.received > 500 && ba.received > 500; }, 10s))
      << "no stream to begin with: " << ab.received << " / " << ba.received;

  struct Mark {
    std::uint64_t opened_a, opened_b, sealed_a, sealed_b, recv_ab, recv_ba, sent_ab, sent_ba;
  };
  auto mark = [&] {
    return Mark{a.engine->opened_off_thread.load(), b.engine->opened_off_thread.load(), a.engine->sealed_off_thread(),
                b.engine->sealed_off_thread(), ab.received.load(), ba.received.load(), ab.sent.load(), ba.sent.load()};
  };
  const Mark m0 = mark();

  // Updates every 300 ms, from a and b in turn, until each has started
  // `per_side` (ngtcp2 refuses one while the last is unconfirmed or recent: such
  // a try just passes the turn). Progress of both directions is sampled in
  // between: the longest time either went without a datagram.
  int accepted[2] = {0, 0}, tries = 0;
  auto last_ab = std::chrono::steady_clock::now(), last_ba = last_ab;
  std::uint64_t seen_ab = ab.received, seen_ba = ba.received;
  std::chrono::steady_clock::duration stall{};
  const auto give_up = std::chrono::steady_clock::now() + 60s;  // bounds a hung test only
  while ((accepted[0] < per_side || accepted[1] < per_side) && std::chrono::steady_clock::now() < give_up) {
    const int side = tries++ % 2;
    accepted[side] += static_cast<int>(update_keys(side == 0 ? *a.engine : *b.engine));
    for (int k = 0; k < 6; ++k) {
      std::this_thread::sleep_for(50ms);
      const auto now = std::chrono::steady_clock::now();
      if (ab.received != seen_ab) seen_ab = ab.received, last_ab = now;
      if (ba.received != seen_ba) seen_ba = ba.received, last_ba = now;
      stall = std::max({stall, now - last_ab, now - last_ba});
    }
    if (ca.close_info() || cb.close_info()) break;
  }
  const Mark m1 = mark();
  stop = true;
  pa.join();
  pb.join();

  EXPECT_FALSE(ca.close_info().has_value()) << ca.close_info()->text;
  EXPECT_FALSE(cb.close_info().has_value()) << cb.close_info()->text;
  EXPECT_GE(accepted[0], per_side) << "updates started by a (of " << tries << " tries in all)";
  EXPECT_GE(accepted[1], per_side) << "updates started by b";
  // A key either side lost track of stops its direction for good (until
  // the idle time-out); a second allows for a loaded machine.
  EXPECT_LT(stall, 1s) << "a direction went "
                       << std::chrono::duration_cast<std::chrono::milliseconds>(stall).count()
                       << " ms without a datagram";

  // What is still on its way arrives; loopback loses next to nothing (the
  // margin: 1% of what was sent).
  for (Flow* f : {&ab, &ba}) {
    test::eventually([&] { return f->received >= f->sent; }, 3s);
    SCOPED_TRACE(f == &ab ? "a to b" : "b to a");
    EXPECT_EQ(f->corrupt, 0u) << "datagrams that were not the ones sent";
    EXPECT_EQ(f->twice, 0u) << "datagrams that arrived twice";
    EXPECT_GE(f->received * 100, f->sent * 99) << f->received << " of " << f->sent << " arrived";
  }

  // The threads did the work all through the updates: nearly every packet
  // of the stream was opened by a reader thread and sealed by the sender
  // (a packet has one datagram; acknowledgements add a few more).
  const std::uint64_t recv_ab = m1.recv_ab - m0.recv_ab, recv_ba = m1.recv_ba - m0.recv_ba;
  const std::uint64_t sent_ab = m1.sent_ab - m0.sent_ab, sent_ba = m1.sent_ba - m0.sent_ba;
  const std::uint64_t opened_a = m1.opened_a - m0.opened_a, opened_b = m1.opened_b - m0.opened_b;
  const std::uint64_t sealed_a = m1.sealed_a - m0.sealed_a, sealed_b = m1.sealed_b - m0.sealed_b;
  std::printf("updates %d + %d of %d tries; longest stall %lld ms\n", accepted[0], accepted[1], tries,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(stall).count()));
  std::printf("a->b: sent %llu received %llu, b opened %llu, a sealed %llu\n",
              static_cast<unsigned long long>(sent_ab), static_cast<unsigned long long>(recv_ab),
              static_cast<unsigned long long>(opened_b), static_cast<unsigned long long>(sealed_a));
  std::printf("b->a: sent %llu received %llu, a opened %llu, b sealed %llu\n",
              static_cast<unsigned long long>(sent_ba), static_cast<unsigned long long>(recv_ba),
              static_cast<unsigned long long>(opened_a), static_cast<unsigned long long>(sealed_b));
  if (threads) {
    EXPECT_GE(opened_b * 10, recv_ab * 9);
    EXPECT_GE(opened_a * 10, recv_ba * 9);
    EXPECT_GE(sealed_a * 10, sent_ab * 9);
    EXPECT_GE(sealed_b * 10, sent_ba * 9);
  } else {
    EXPECT_EQ(a.engine->opened_off_thread.load() + b.engine->opened_off_thread.load(), 0u);
    EXPECT_EQ(a.engine->sealed_off_thread() + b.engine->sealed_off_thread(), 0u);
  }

  if (mb) {
    std::printf("middlebox: %llu forged, %llu replayed\n", static_cast<unsigned long long>(mb->forged()),
                static_cast<unsigned long long>(mb->replayed()));
    EXPECT_GT(mb->forged(), sent_ab / 8);
    EXPECT_GT(mb->replayed(), sent_ab / 10);
  }

  ends.fn();
  a.ep->close();
  b.ep->close();
}

TEST(KeyUpdate, ManyUpdatesFromEitherSideUnderLoad) { updates_under_load(12, false); }

// Changed copies of its packets (header protection sample, packet number,
// payload or tag) and replays of older ones, some of the key phase before:
// none is taken, none is handed over twice, none ends the connection, and
// the threads still open nearly all that are genuine.
TEST(KeyUpdate, ForgedAndReplayedCopiesAcrossUpdates) { updates_under_load(4, true); }

// A connection on a suite the threads do not handle (ChaCha20-Poly1305, as
// between hosts whose TLS policy rules out AES-GCM) is protected on the
// network thread, key updates included. The policy is the TLS library's,
// read as it loads: the test runs again in a child that starts with it.
constexpr const char* kNoAesEnv = "VELMORA_TEST_NO_AES_GCM";
TEST(KeyUpdate, OtherSuiteStaysOnTheNetworkThread) {
  if (std::getenv(kNoAesEnv)) {
    // The policy holds: of the suites we offer only ChaCha20 is left.
    gnutls_priority_t prio;
    ASSERT_EQ(gnutls_priority_init(&prio, "NORMAL:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305", nullptr),
              0);
    const unsigned* list = nullptr;
    const int n = gnutls_priority_cipher_list(prio, &list);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(list[0], static_cast<unsigned>(GNUTLS_CIPHER_CHACHA20_POLY1305));
    gnutls_priority_deinit(prio);
    updates_under_load(3, false, false);
    return;
  }
  test::TempDir dir("chacha");
  const std::string conf = (dir.path() / "gnutls.conf").string();
  test::write_file(conf,
                   "[overrides]\n"
                   "tls-disabled-cipher = AES-128-GCM\n"
                   "tls-disabled-cipher = AES-256-GCM\n");
  // Made before the fork: the child only calls exec.
  std::vector<std::string> env_strings = {"GNUTLS_SYSTEM_PRIORITY_FILE=" + conf, std::string(kNoAesEnv) + "=1"};
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe", filter = "--gtest_filter=KeyUpdate.OtherSuiteStaysOnTheNetworkThread";
  char* argv[] = {self.data(), filter.data(), nullptr};
  auto child = test::start_piped_child([&] { ::execve(argv[0], argv, envp.data()); });
  std::string output;
  test::drain_pipes(child.out_fd, child.err_fd, [&](int, std::string_view b) { output += b; });
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
}

}  // namespace
