// The adapter library's offloads on real TUN devices: a TCP transfer between
// two namespaces through two adapters joined by a forwarder in the test, the
// order of written packets, a full send side, and ending a session while
// its writer is busy.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "adapter_fixture.h"

namespace velmora::test {
namespace {

constexpr std::uint32_t kMtu = 1150;

// Bytes of the transfer: a fixed pseudo-random stream.
struct Stream {
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  std::uint8_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<std::uint8_t>(state);
  }
};

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// An IP packet as a host would accept it: lengths agree with the size, and
// the IPv4 header checksum and the TCP checksum (with its pseudo-header)
// hold.
bool valid_packet(const std::uint8_t* p, std::size_t n, bool& is_tcp) {
  is_tcp = false;
  if (n < 20) return false;
  std::size_t ip_len;
  std::uint8_t proto;
  std::vector<std::uint8_t> pseudo;
  if ((p[0] >> 4) == 4) {
    ip_len = std::size_t(p[0] & 0x0F) * 4;
    if (ip_len < 20 || n < ip_len || get16(p + 2) != n || internet_checksum(p, ip_len) != 0) return false;
    proto = p[9];
    pseudo.assign(p + 12, p + 20);
    const std::size_t l4 = n - ip_len;
    pseudo.insert(pseudo.end(), {0, proto, std::uint8_t(l4 >> 8), std::uint8_t(l4)});
  } else if ((p[0] >> 4) == 6) {
    ip_len = 40;
    if (n < 40 || get16(p + 4) + 40u != n) return false;
    proto = p[6];
    pseudo.assign(p + 8, p + 40);
    const std::size_t l4 = n - ip_len;
    pseudo.insert(pseudo.end(), {0, 0, std::uint8_t(l4 >> 8), std::uint8_t(l4), 0, 0, 0, proto});
  } else {
    return false;
  }
  if (proto != 6) return true;
  is_tcp = true;
  pseudo.insert(pseudo.end(), p + ip_len, p + n);
  return internet_checksum(pseudo.data(), pseudo.size()) == 0;
}

// An adapter with a session, made inside `ns`, with IPv4 and IPv6 addresses
// and the tunnel's MTU.
struct Side {
  const adapter::WintunLibrary& w;
  WintunAdapterHandle adapter = nullptr;
  WintunSessionHandle session = nullptr;

  Side(const adapter::WintunLibrary& lib, const Netns& ns, const std::string& v4, const std::string& v6,
       std::uint32_t capacity)
      : w(lib) {
    in_netns(ns, [&] { adapter = w.CreateAdapter("vt0", "Velmora", nullptr); });
    if (adapter == nullptr) return;
    ns.ip({"addr", "add", v4 + "/24", "dev", "vt0"});
    ns.ip({"addr", "add", v6 + "/64", "dev", "vt0", "nodad"});
    ns.ip({"link", "set", "dev", "vt0", "mtu", std::to_string(kMtu)});
    ns.ip({"link", "set", "dev", "lo", "up"});
    session = w.StartSession(adapter, capacity);
  }
  ~Side() {
    if (session != nullptr) w.EndSession(session);
    if (adapter != nullptr) w.CloseAdapter(adapter);
  }
};

struct ForwarderCounts {
  std::atomic<std::uint64_t> packets{0};
  std::atomic<std::uint64_t> tcp{0};
  std::atomic<std::uint64_t> oversize{0};
  std::atomic<std::uint64_t> invalid{0};
  std::atomic<std::uint64_t> full{0};
};

// Moves packets between the two sessions until `stop`, checking each.
void forward(const adapter::WintunLibrary& w, WintunSessionHandle a, WintunSessionHandle b, std::atomic<bool>& stop,
             ForwarderCounts& c) {
  pollfd fds[2] = {{w.GetReadWaitEvent(a), POLLIN, 0}, {w.GetReadWaitEvent(b), POLLIN, 0}};
  WintunSessionHandle from[2] = {a, b};
  WintunSessionHandle to[2] = {b, a};
  while (!stop.load()) {
    if (poll(fds, 2, 50) <= 0) continue;
    for (int side = 0; side < 2; ++side) {
      for (int i = 0; i < 256; ++i) {
        std::uint32_t size = 0;
        std::uint8_t* p = w.ReceivePacket(from[side], &size);
        if (p == nullptr) break;
        c.packets++;
        if (size > kMtu) c.oversize++;
        bool is_tcp = false;
        if (!valid_packet(p, size, is_tcp)) c.invalid++;
        if (is_tcp) c.tcp++;
        if (std::uint8_t* room = w.AllocateSendPacket(to[side], size)) {
          std::memcpy(room, p, size);
          w.SendPacket(to[side], room);
        } else {
          c.full++;
        }
        w.ReleaseReceivePacket(from[side], p);
      }
    }
  }
}

struct TransferCase {
  int family;
  const char* server;
};

TEST(AdapterOffload, TcpTransferArrivesWholeInPacketsOfTheMtu) {
  LogCapture log("wintun=info");
  auto loaded = adapter::WintunLibrary::load(ADAPTER_LIBRARY);
  ASSERT_TRUE(loaded) << loaded.message();
  const adapter::WintunLibrary& w = **loaded;
  Netns ns_a, ns_b;
  Side a(w, ns_a, "100.64.7.1", "fd77::1", 0x1000000);
  Side b(w, ns_b, "100.64.7.2", "fd77::2", 0x1000000);
  ASSERT_NE(a.session, nullptr) << strerror(errno);
  ASSERT_NE(b.session, nullptr) << strerror(errno);
  // Both devices took the offloads, so the kernel hands over super-segments.
  EXPECT_EQ(log.count("(TCP segmentation offload)"), 2u) << log.all();

  ForwarderCounts counts;
  std::atomic<bool> stop{false};
  std::thread forwarder([&] { forward(w, a.session, b.session, stop, counts); });

  constexpr std::size_t kBytes = 24u << 20;
  // IPv4 only: at an MTU under 1280 the kernel turns IPv6 off on the device
  // (and the node carries IPv4 only).
  const TransferCase cases[] = {{AF_INET, "100.64.7.2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    const std::uint64_t tcp_before = counts.tcp.load();
    sockaddr_storage addr{};
    socklen_t addr_len;
    if (c.family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(&addr);
      sin->sin_family = AF_INET;
      sin->sin_port = htons(5301);
      inet_pton(AF_INET, c.server, &sin->sin_addr);
      addr_len = sizeof(sockaddr_in);
    } else {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&addr);
      sin6->sin6_family = AF_INET6;
      sin6->sin6_port = htons(5301);
      inet_pton(AF_INET6, c.server, &sin6->sin6_addr);
      addr_len = sizeof(sockaddr_in6);
    }
    std::atomic<bool> listening{false};
    std::size_t received = 0;
    bool same = true;
    std::string server_error;
    std::thread server = ns_b.thread([&] {
      const int l = socket(c.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int one = 1;
      setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (bind(l, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0 || listen(l, 1) != 0) {
        server_error = strerror(errno);
        listening = true;
        close(l);
        return;
      }
      listening = true;
      pollfd pfd{l, POLLIN, 0};
      if (poll(&pfd, 1, 30000) != 1) {
        server_error = "no connection";
        close(l);
        return;
      }
      const int s = accept(l, nullptr, nullptr);
      close(l);
      timeval tv{30, 0};
      setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      Stream want;
      std::vector<std::uint8_t> buf(1 << 16);
      for (;;) {
        const ssize_t n = recv(s, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          if (n < 0) server_error = strerror(errno);
          break;
        }
        for (ssize_t i = 0; i < n; ++i) same = same && buf[size_t(i)] == want.next();
        received += size_t(n);
      }
      close(s);
    });
    while (!listening.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::string client_error;
    std::thread client = ns_a.thread([&] {
      const int s = socket(c.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      timeval tv{30, 0};
      setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      if (connect(s, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0) {
        client_error = strerror(errno);
        close(s);
        return;
      }
      Stream data;
      std::vector<std::uint8_t> buf(1 << 16);
      for (std::size_t sent = 0; sent < kBytes;) {
        const std::size_t n = std::min(buf.size(), kBytes - sent);
        for (std::size_t i = 0; i < n; ++i) buf[i] = data.next();
        std::size_t off = 0;
        while (off < n) {
          const ssize_t k = send(s, buf.data() + off, n - off, MSG_NOSIGNAL);
          if (k < 0 && errno == EINTR) continue;
          if (k <= 0) {
            client_error = strerror(errno);
            close(s);
            return;
          }
          off += size_t(k);
        }
        sent += n;
      }
      shutdown(s, SHUT_WR);
      char c1;
      (void)recv(s, &c1, 1, 0);  // the server's close
      close(s);
    });
    client.join();
    server.join();
    EXPECT_EQ(client_error, "");
    EXPECT_EQ(server_error, "");
    EXPECT_EQ(received, kBytes);
    EXPECT_TRUE(same);
    // Far more packets than the transfer's 64 KiB writes: all cut to size.
    EXPECT_GT(counts.tcp.load() - tcp_before, kBytes / kMtu);
  }
  stop = true;
  forwarder.join();
  // Every write into the devices was taken: a super-segment that the kernel
  // refuses counts as a frame error (and TCP would only resend it).
  for (const Netns* ns : {&ns_a, &ns_b}) {
    const auto frame = ns->exec({"cat", "/sys/class/net/vt0/statistics/rx_frame_errors"});
    EXPECT_EQ(frame.output, "0\n") << ns->name();
  }
  const auto writes = ns_b.exec({"cat", "/sys/class/net/vt0/statistics/rx_packets"});
  testing::Test::RecordProperty("packets_forwarded", std::to_string(counts.packets.load()));
  testing::Test::RecordProperty("writes_into_b", writes.output);
  EXPECT_EQ(counts.oversize.load(), 0u);
  EXPECT_EQ(counts.invalid.load(), 0u);
}

// A UDP datagram from 100.64.8.9 to the namespace's own address, carrying
// its number.
std::vector<std::uint8_t> numbered_udp(std::uint32_t number) {
  std::vector<std::uint8_t> p(20 + 8 + 4, 0);
  p[0] = 0x45;
  p[3] = std::uint8_t(p.size());
  p[8] = 64;
  p[9] = 17;
  const std::uint8_t addrs[8] = {100, 64, 8, 9, 100, 64, 8, 1};
  std::memcpy(&p[12], addrs, 8);
  const std::uint16_t sum = internet_checksum(p.data(), 20);
  p[10] = std::uint8_t(sum >> 8);
  p[11] = std::uint8_t(sum);
  p[20] = 0x30;
  p[21] = 0x39;  // from port 12345
  p[22] = 0x14;
  p[23] = 0xD5;  // to port 5333
  p[25] = 12;
  std::memcpy(&p[28], &number, 4);
  return p;
}

TEST(AdapterOffload, WrittenPacketsKeepTheirOrderAndARunOutSendSideSaysSo) {
  auto loaded = adapter::WintunLibrary::load(ADAPTER_LIBRARY);
  ASSERT_TRUE(loaded) << loaded.message();
  const adapter::WintunLibrary& w = **loaded;
  Netns ns;
  // 2 MiB: 8 receive slots; the send side has 12 slots of 64 KiB and 384 of
  // 2 KiB.
  Side side(w, ns, "100.64.8.1", "fd78::1", 0x200000);
  ASSERT_NE(side.session, nullptr) << strerror(errno);

  // Bursts (through the writer) and lone packets after pauses (written on
  // the caller's thread) mixed: the socket sees them in the order sent.
  constexpr std::uint32_t kCount = 600;
  std::vector<std::uint32_t> got;
  std::atomic<bool> bound{false};
  std::thread receiver = ns.thread([&] {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int big = 4 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(5333);
    inet_pton(AF_INET, "100.64.8.1", &sin.sin_addr);
    bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    timeval tv{2, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    bound = true;
    std::uint32_t v;
    while (got.size() < kCount && recv(s, &v, sizeof v, 0) == sizeof v) got.push_back(v);
    close(s);
  });
  while (!bound.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::uint32_t full = 0;
  for (std::uint32_t i = 0; i < kCount; ++i) {
    if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto packet = numbered_udp(i);
    std::uint8_t* room = nullptr;
    // The writer frees room as it goes: wait for it (bounded).
    for (int tries = 0; tries < 2000 && (room = w.AllocateSendPacket(side.session, std::uint32_t(packet.size()))) == nullptr;
         ++tries) {
      ASSERT_EQ(errno, ENOBUFS);
      ++full;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    ASSERT_NE(room, nullptr);
    std::memcpy(room, packet.data(), packet.size());
    w.SendPacket(side.session, room);
  }
  receiver.join();
  ASSERT_EQ(got.size(), kCount);
  for (std::uint32_t i = 0; i < kCount; ++i) ASSERT_EQ(got[i], i);

  // Reservations that are never sent use the room up: ENOBUFS.
  // (The writer gives the room of the last packets back just after writing
  // them.)
  // Large packets only fit the large slots; small ones take the small slots
  // first, then the large ones.
  std::vector<std::uint8_t*> held;
  EXPECT_TRUE(wait_until([&] {
    while (std::uint8_t* p = w.AllocateSendPacket(side.session, 0xFFFF)) held.push_back(p);
    return held.size() >= 12;
  }));
  EXPECT_EQ(held.size(), 12u);
  errno = 0;
  EXPECT_EQ(w.AllocateSendPacket(side.session, 2049), nullptr);
  EXPECT_EQ(errno, ENOBUFS);
  while (std::uint8_t* p = w.AllocateSendPacket(side.session, 2048)) held.push_back(p);
  EXPECT_EQ(errno, ENOBUFS);
  EXPECT_EQ(held.size(), 12u + 384u);
  // A sent one frees its room again.
  std::memcpy(held.back(), numbered_udp(0).data(), 32);
  w.SendPacket(side.session, held.back());
  held.pop_back();
  EXPECT_TRUE(wait_until([&] {
    std::uint8_t* p = w.AllocateSendPacket(side.session, 100);
    if (p != nullptr) held.push_back(p);
    return p != nullptr;
  }));
  // Ending the session with them outstanding leaks nothing (ASan).
}

TEST(AdapterOffload, EndingTheSessionWhileTheWriterIsBusy) {
  auto loaded = adapter::WintunLibrary::load(ADAPTER_LIBRARY);
  ASSERT_TRUE(loaded) << loaded.message();
  const adapter::WintunLibrary& w = **loaded;
  Netns ns;
  for (int round = 0; round < 5; ++round) {
    Side side(w, ns, "100.64.9.1", "fd79::1", 0x1000000);
    ASSERT_NE(side.session, nullptr) << strerror(errno);
    // Large UDP packets back to back keep the writer going; the session
    // ends with some of them still queued.
    for (std::uint32_t i = 0; i < 200; ++i) {
      std::uint8_t* room = w.AllocateSendPacket(side.session, 1100);
      if (room == nullptr) break;
      const auto packet = numbered_udp(i);
      std::memset(room, 0, 1100);
      std::memcpy(room, packet.data(), packet.size());
      room[2] = 1100 >> 8;
      room[3] = 1100 & 0xFF;
      w.SendPacket(side.session, room);
    }
    w.EndSession(side.session);  // returns: the writer stopped
    side.session = nullptr;
  }
}

}  // namespace
}  // namespace velmora::test
