// The adapter library's TCP segmentation (device → node) and coalescing
// (node → device) on packets made by hand.
#include "platform/wintun/offload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace wintun_offload {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kAck = 0x10, kPsh = 0x08, kFin = 0x01, kCwr = 0x80, kSyn = 0x02, kUrg = 0x20;

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
void set16(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v >> 8);
  p[1] = std::uint8_t(v);
}
void set32(std::uint8_t* p, std::uint32_t v) {
  set16(p, v >> 16);
  set16(p + 2, v);
}

// The textbook checksum: big-endian 16-bit words, carries folded at the end.
std::uint16_t reference_checksum(const Bytes& b) {
  std::uint32_t acc = 0;
  for (std::size_t i = 0; i < b.size(); i += 2) acc += (b[i] << 8) | (i + 1 < b.size() ? b[i + 1] : 0);
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  return static_cast<std::uint16_t>(~acc);
}

std::uint16_t stored(const std::uint8_t* p) { return get16(p); }

struct Tcp {
  int version = 4;
  std::uint8_t tos = 0;
  std::uint8_t ttl = 64;
  std::uint16_t id = 7;
  std::uint16_t frag = 0x4000;  // DF
  Bytes ip_options;
  std::uint32_t flow = 0x12345;  // IPv6 flow label
  std::uint8_t src_last = 1;
  std::uint16_t sport = 40000, dport = 5201;
  std::uint32_t seq = 1000, ack = 555;
  std::uint8_t flags = kAck;
  std::uint16_t window = 500;
  Bytes options = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};  // NOP NOP timestamps
  std::uint32_t payload = 1000;
  std::uint8_t fill = 0;  // payload byte i is fill + seq offset + i
};

void fix_checksums(Bytes& p) {
  // Read from the header as it is (fragments too).
  TcpInfo info;
  info.version = p[0] >> 4;
  info.ip_len = info.version == 4 ? (p[0] & 0x0F) * 4u : 40u;
  if (info.version == 4) {
    p[10] = p[11] = 0;
    set16(&p[10], reference_checksum(Bytes(p.begin(), p.begin() + info.ip_len)));
  }
  std::uint8_t* tcp = &p[info.ip_len];
  tcp[16] = tcp[17] = 0;
  const std::uint32_t l4 = std::uint32_t(p.size()) - info.ip_len;
  Bytes pseudo;
  if (info.version == 4) {
    pseudo.assign(p.begin() + 12, p.begin() + 20);
    pseudo.insert(pseudo.end(), {0, 6, std::uint8_t(l4 >> 8), std::uint8_t(l4)});
  } else {
    pseudo.assign(p.begin() + 8, p.begin() + 40);
    pseudo.insert(pseudo.end(), {0, 0, std::uint8_t(l4 >> 8), std::uint8_t(l4), 0, 0, 0, 6});
  }
  pseudo.insert(pseudo.end(), tcp, tcp + l4);
  set16(tcp + 16, reference_checksum(pseudo));
}

Bytes make(const Tcp& t) {
  const std::uint32_t ip_len = t.version == 4 ? 20 + std::uint32_t(t.ip_options.size()) : 40;
  const std::uint32_t tcp_len = 20 + std::uint32_t(t.options.size());
  Bytes p(ip_len + tcp_len + t.payload);
  if (t.version == 4) {
    p[0] = std::uint8_t(0x40 | (ip_len / 4));
    p[1] = t.tos;
    set16(&p[2], std::uint32_t(p.size()));
    set16(&p[4], t.id);
    set16(&p[6], t.frag);
    p[8] = t.ttl;
    p[9] = 6;
    const std::uint8_t addrs[8] = {100, 64, 0, t.src_last, 100, 64, 0, 2};
    std::memcpy(&p[12], addrs, 8);
    std::copy(t.ip_options.begin(), t.ip_options.end(), p.begin() + 20);
  } else {
    set32(&p[0], (6u << 28) | (std::uint32_t(t.tos) << 20) | t.flow);
    set16(&p[4], std::uint32_t(p.size()) - 40);
    p[6] = 6;
    p[7] = t.ttl;
    p[8] = 0xfd;
    p[23] = t.src_last;
    p[24] = 0xfd;
    p[39] = 2;
  }
  std::uint8_t* tcp = &p[ip_len];
  set16(tcp, t.sport);
  set16(tcp + 2, t.dport);
  set32(tcp + 4, t.seq);
  set32(tcp + 8, t.ack);
  tcp[12] = std::uint8_t((tcp_len / 4) << 4);
  tcp[13] = t.flags;
  set16(tcp + 14, t.window);
  std::copy(t.options.begin(), t.options.end(), tcp + 20);
  for (std::uint32_t i = 0; i < t.payload; ++i) tcp[tcp_len + i] = std::uint8_t(t.fill + t.seq + i);
  fix_checksums(p);
  return p;
}

// True when the IPv4 header checksum (if any) and the TCP checksum hold.
bool checksums_valid(const Bytes& p) {
  TcpInfo info;
  if (!parse_tcp(p.data(), p.size(), info)) return false;
  Bytes copy = p;
  const std::uint16_t ip_sum = info.version == 4 ? get16(&p[10]) : 0;
  const std::uint16_t tcp_sum = get16(&p[info.ip_len + 16]);
  fix_checksums(copy);
  return (info.version == 6 || get16(&copy[10]) == ip_sum) && get16(&copy[info.ip_len + 16]) == tcp_sum;
}

TEST(OffloadChecksum, KnownValuesAndTheTextbookSum) {
  // RFC 1071's example words, and a real IPv4 header whose checksum is b861.
  Bytes rfc = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  const std::uint16_t rfc_sum = checksum(rfc.data(), rfc.size());
  EXPECT_EQ(stored(reinterpret_cast<const std::uint8_t*>(&rfc_sum)), 0x220d);
  Bytes ip = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
              0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  const std::uint16_t ip_sum = checksum(ip.data(), ip.size());
  EXPECT_EQ(stored(reinterpret_cast<const std::uint8_t*>(&ip_sum)), 0xb861);

  // Every length (odd ones too) and starting alignment, against the textbook
  // sum, and summing in two parts (at an even split) gives the same.
  Bytes data(300);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i * 7919 + 13);
  data[40] = data[41] = 0xFF;
  for (std::size_t start = 0; start < 9; ++start) {
    for (std::size_t len = 0; start + len <= data.size(); ++len) {
      const Bytes part(data.begin() + long(start), data.begin() + long(start + len));
      const std::uint16_t got = checksum(data.data() + start, len);
      ASSERT_EQ(stored(reinterpret_cast<const std::uint8_t*>(&got)), reference_checksum(part)) << start << "+" << len;
      const std::size_t half = (len / 2) & ~std::size_t(1);
      const std::uint16_t split =
          std::uint16_t(~fold(sum(data.data() + start + half, len - half, sum(data.data() + start, half))));
      ASSERT_EQ(split, got) << start << "+" << len;
    }
  }
}

TEST(OffloadChecksum, CarriesOfTheLargestPacket) {
  for (std::uint8_t fill : {0xFF, 0xFE, 0x80}) {
    Bytes big(0xFFFF, fill);
    big[7] = 1;
    const std::uint16_t got = checksum(big.data(), big.size());
    EXPECT_EQ(stored(reinterpret_cast<const std::uint8_t*>(&got)), reference_checksum(big)) << int(fill);
  }
}

TEST(OffloadChecksum, PartialChecksumsAreCompleted) {
  for (int version : {4, 6}) {
    // TCP: the field holds the pseudo-header sum, as the kernel leaves it.
    Tcp t;
    t.version = version;
    t.payload = 333;
    const Bytes good = make(t);
    Bytes partial = good;
    TcpInfo info;
    ASSERT_TRUE(parse_tcp(partial.data(), partial.size(), info));
    const std::uint32_t l4 = std::uint32_t(partial.size()) - info.ip_len;
    const std::uint16_t pseudo = fold(pseudo_header_sum(partial.data(), 6, l4));
    std::memcpy(&partial[info.ip_len + 16], &pseudo, 2);
    virtio_net_hdr hdr{};
    hdr.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
    hdr.csum_start = std::uint16_t(info.ip_len);
    hdr.csum_offset = 16;
    RxSegmenter seg;
    ASSERT_TRUE(seg.load(hdr, partial.data(), partial.size()));
    Bytes out(0x10000);
    out.resize(seg.next(out.data()));
    EXPECT_EQ(out, good) << version;
    EXPECT_FALSE(seg.pending());
    EXPECT_EQ(seg.next(out.data()), 0u);

    // UDP: a sum that comes out as zero is stored as 0xFFFF.
    Bytes udp(info.ip_len + 8 + 2, 0);
    std::copy(good.begin(), good.begin() + info.ip_len, udp.begin());
    if (version == 4) {
      udp[9] = 17;
      set16(&udp[2], std::uint32_t(udp.size()));
    } else {
      udp[6] = 17;
      set16(&udp[4], std::uint32_t(udp.size()) - 40);
    }
    std::uint8_t* u = &udp[info.ip_len];
    set16(u + 4, 10);
    const std::uint16_t upseudo = fold(pseudo_header_sum(udp.data(), 17, 10));
    std::memcpy(u + 6, &upseudo, 2);
    // Choose the two payload bytes so that the whole sum is 0xFFFF.
    const std::uint16_t rest = fold(sum(u, 10));
    const std::uint16_t fill = std::uint16_t(~rest);
    std::memcpy(u + 8, &fill, 2);
    ASSERT_TRUE(complete_checksum(udp.data(), udp.size(), info.ip_len, 6));
    EXPECT_EQ(get16(u + 6), 0xFFFF) << version;
  }
}

struct SegmentCase {
  std::string name;
  int version;
  std::uint32_t payload;
  std::uint16_t mss;
  std::uint8_t flags;
  Bytes ip_options = {};
};

TEST(OffloadSegmenter, SuperSegmentsBecomeValidPackets) {
  const SegmentCase cases[] = {
      {"v4 even", 4, 5000, 1000, kAck | kPsh | kFin | kCwr},
      {"v4 shorter last", 4, 4500, 1000, kAck | kPsh},
      {"v4 near 64k", 4, 65535 - 52, 1098, kAck},
      {"v4 with IP options", 4, 3000, 1000, kAck | kPsh, {1, 1, 1, 0}},
      {"v6 even", 6, 6000, 1200, kAck | kPsh | kFin | kCwr},
      {"v6 shorter last", 6, 2500, 1078, kAck},
      {"v4 one piece only", 4, 700, 1000, kAck | kPsh},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tcp t;
    t.version = c.version;
    t.payload = c.payload;
    t.flags = c.flags;
    t.ip_options = c.ip_options;
    t.seq = 0xFFFFF000;  // wraps within the super-segment
    t.id = 0xFFFE;
    Bytes super = make(t);
    TcpInfo info;
    ASSERT_TRUE(parse_tcp(super.data(), super.size(), info));
    virtio_net_hdr hdr{};
    hdr.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
    hdr.gso_type = c.version == 4 ? VIRTIO_NET_HDR_GSO_TCPV4 : VIRTIO_NET_HDR_GSO_TCPV6;
    hdr.gso_size = c.mss;
    hdr.hdr_len = std::uint16_t(info.ip_len + info.tcp_len);
    hdr.csum_start = std::uint16_t(info.ip_len);
    hdr.csum_offset = 16;
    const Bytes original = super;
    RxSegmenter seg;
    ASSERT_TRUE(seg.load(hdr, super.data(), super.size()));
    const std::uint32_t pieces = (c.payload + c.mss - 1) / c.mss;
    Bytes joined;
    for (std::uint32_t i = 0; i < pieces; ++i) {
      ASSERT_TRUE(seg.pending());
      Bytes out(0x10000);
      out.resize(seg.next(out.data()));
      const bool last = i + 1 == pieces;
      const std::uint32_t n = last ? c.payload - i * c.mss : c.mss;
      // What the same packet looks like when sent on its own.
      Tcp want = t;
      want.seq = t.seq + i * c.mss;
      want.id = std::uint16_t(t.id + i);
      want.payload = n;
      want.flags = std::uint8_t(c.flags & ~(last ? 0 : kFin | kPsh) & ~(i == 0 ? 0 : kCwr));
      EXPECT_EQ(out, make(want)) << "piece " << i;
      EXPECT_TRUE(checksums_valid(out)) << "piece " << i;
      joined.insert(joined.end(), out.end() - n, out.end());
    }
    EXPECT_FALSE(seg.pending());
    EXPECT_EQ(joined, Bytes(original.end() - c.payload, original.end()));
  }
}

TEST(OffloadSegmenter, RefusesWhatItCannotMakeWhole) {
  Tcp t;
  const Bytes v4 = make(t);
  struct Case {
    std::string name;
    std::function<void(virtio_net_hdr&, Bytes&)> change;
  } cases[] = {
      {"v6 type on a v4 packet", [](virtio_net_hdr& h, Bytes&) { h.gso_type = VIRTIO_NET_HDR_GSO_TCPV6; }},
      {"UDP fragmentation offload", [](virtio_net_hdr& h, Bytes&) { h.gso_type = VIRTIO_NET_HDR_GSO_UDP; }},
      {"no segment size", [](virtio_net_hdr& h, Bytes&) { h.gso_size = 0; }},
      {"length field disagrees", [](virtio_net_hdr&, Bytes& p) { p.pop_back(); }},
      {"checksum place past the end",
       [](virtio_net_hdr& h, Bytes&) {
         h.gso_type = VIRTIO_NET_HDR_GSO_NONE;
         h.csum_offset = 5000;
       }},
      {"not TCP", [](virtio_net_hdr&, Bytes& p) { p[9] = 17; }},
  };
  for (const auto& c : cases) {
    virtio_net_hdr hdr{};
    hdr.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
    hdr.gso_type = VIRTIO_NET_HDR_GSO_TCPV4;
    hdr.gso_size = 500;
    hdr.csum_start = 20;
    hdr.csum_offset = 16;
    Bytes p = v4;
    c.change(hdr, p);
    RxSegmenter seg;
    EXPECT_FALSE(seg.load(hdr, p.data(), p.size())) << c.name;
    EXPECT_FALSE(seg.pending()) << c.name;
  }
}

TEST(OffloadSegmenter, DevicesWithoutOffloadsGivePlainPackets) {
  Tcp t;
  const Bytes p = make(t);
  Bytes out(0x10000);
  // No virtio header at all.
  {
    Bytes buf = p;
    RxSegmenter seg;
    ASSERT_TRUE(load_read(seg, DeviceMode{false, false}, buf.data(), buf.size()));
    out.resize(0x10000);
    out.resize(seg.next(out.data()));
    EXPECT_EQ(out, p);
    EXPECT_FALSE(seg.pending());
  }
  // A header that asks for nothing, as a kernel without TSO sends it.
  {
    Bytes buf(sizeof(virtio_net_hdr), 0);
    buf.insert(buf.end(), p.begin(), p.end());
    RxSegmenter seg;
    ASSERT_TRUE(load_read(seg, DeviceMode{true, false}, buf.data(), buf.size()));
    out.resize(0x10000);
    out.resize(seg.next(out.data()));
    EXPECT_EQ(out, p);
    EXPECT_FALSE(seg.pending());
    // A read shorter than the header is dropped.
    EXPECT_FALSE(load_read(seg, DeviceMode{true, false}, buf.data(), 6));
  }
}

// A run of segments of one flow, contiguous, 1000 bytes each.
std::vector<Bytes> flow(int version, int count, std::uint32_t payload = 1000) {
  std::vector<Bytes> out;
  Tcp t;
  t.version = version;
  t.payload = payload;
  for (int i = 0; i < count; ++i) {
    t.seq = 1000 + std::uint32_t(i) * payload;
    t.id = std::uint16_t(7 + i);
    out.push_back(make(t));
  }
  return out;
}

std::vector<TxPacket> parsed(std::vector<Bytes>& packets) {
  std::vector<TxPacket> out(packets.size());
  for (std::size_t i = 0; i < packets.size(); ++i) {
    out[i].data = packets[i].data();
    out[i].size = std::uint32_t(packets[i].size());
    parse_tx(out[i]);
  }
  return out;
}

struct MergeCase {
  std::string name;
  int version;
  int count;
  // Changes segment `i` (by remaking it from its description).
  std::function<void(int i, Tcp& t)> change;
  std::size_t want;
};

TEST(OffloadCoalescer, WhatJoinsAndWhatMustNot) {
  auto at = [](int k, std::function<void(Tcp&)> f) {
    return [k, f](int i, Tcp& t) {
      if (i == k) f(t);
    };
  };
  const MergeCase cases[] = {
      {"one flow", 4, 5, [](int, Tcp&) {}, 5},
      {"one flow v6", 6, 5, [](int, Tcp&) {}, 5},
      {"shorter last", 4, 3, at(2, [](Tcp& t) { t.payload = 500; }), 3},
      {"shorter one ends the run", 4, 4, at(1, [](Tcp& t) { t.payload = 500; }), 2},
      {"larger one", 4, 3, at(1, [](Tcp& t) { t.payload = 1200; }), 1},
      {"PSH on the last one", 4, 3, at(2, [](Tcp& t) { t.flags = kAck | kPsh; }), 3},
      {"PSH ends the run", 4, 4, at(1, [](Tcp& t) { t.flags = kAck | kPsh; }), 2},
      {"PSH on the first", 4, 3, at(0, [](Tcp& t) { t.flags = kAck | kPsh; }), 1},
      {"FIN", 4, 3, at(1, [](Tcp& t) { t.flags = kAck | kFin; }), 1},
      {"SYN", 4, 3, at(1, [](Tcp& t) { t.flags = kAck | kSyn; }), 1},
      {"URG", 4, 3, at(1, [](Tcp& t) { t.flags = kAck | kUrg; }), 1},
      {"CWR", 4, 3, at(0, [](Tcp& t) { t.flags = kAck | kCwr; }), 1},
      {"no ACK", 4, 3, at(1, [](Tcp& t) { t.flags = 0; }), 1},
      {"gap in sequence", 4, 3, at(1, [](Tcp& t) { t.seq += 1; }), 1},
      {"sequence going back", 4, 3, at(2, [](Tcp& t) { t.seq -= 1000; }), 2},
      {"other source", 4, 3, at(2, [](Tcp& t) { t.src_last = 9; }), 2},
      {"other port", 4, 3, at(1, [](Tcp& t) { t.dport = 5202; }), 1},
      {"other acknowledgment", 4, 3, at(1, [](Tcp& t) { t.ack += 1; }), 1},
      {"other window", 4, 3, at(1, [](Tcp& t) { t.window = 501; }), 1},
      {"other timestamp", 4, 3, at(1, [](Tcp& t) { t.options[11] = 3; }), 1},
      {"other option length", 4, 3, at(1, [](Tcp& t) { t.options.resize(8); }), 1},
      {"other TTL", 4, 3, at(1, [](Tcp& t) { t.ttl = 63; }), 1},
      {"other TOS", 4, 3, at(1, [](Tcp& t) { t.tos = 2; }), 1},
      {"no DF", 4, 3, at(1, [](Tcp& t) { t.frag = 0; }), 1},
      {"fragment", 4, 3, at(1, [](Tcp& t) { t.frag = 0x2000; }), 1},
      {"IP options", 4, 3, at(1, [](Tcp& t) { t.ip_options = {1, 1, 1, 0}; }), 1},
      {"IP options on the first", 4, 3, at(0, [](Tcp& t) { t.ip_options = {1, 1, 1, 0}; }), 1},
      {"other flow label", 6, 3, at(1, [](Tcp& t) { t.flow = 7; }), 1},
      {"other hop limit", 6, 3, at(1, [](Tcp& t) { t.ttl = 1; }), 1},
      {"v6 after v4", 4, 3, at(1, [](Tcp& t) { t.version = 6; }), 1},
      {"no payload", 4, 3, at(1, [](Tcp& t) { t.payload = 0; }), 1},
  };
  for (const auto& c : cases) {
    std::vector<Bytes> packets;
    Tcp t;
    t.version = c.version;
    for (int i = 0; i < c.count; ++i) {
      Tcp s = t;
      s.seq = 1000 + std::uint32_t(i) * 1000;
      s.id = std::uint16_t(7 + i);
      c.change(i, s);
      packets.push_back(make(s));
    }
    auto tx = parsed(packets);
    EXPECT_EQ(tcp_merge_count(tx), c.want) << c.name;
  }

  // A wrong TCP or IPv4 header checksum keeps a packet out.
  for (int field : {10, 36}) {
    auto packets = flow(4, 3);
    packets[1][field] ^= 1;
    EXPECT_EQ(tcp_merge_count(parsed(packets)), 1u) << field;
  }
  // At most 65535 bytes: 40 bytes of headers (and 12 of options) and 46
  // payloads of 1400 bytes fit, 47 do not.
  {
    auto packets = flow(4, 50, 1400);
    EXPECT_EQ(tcp_merge_count(parsed(packets)), 46u);
  }
  // At most 64 segments.
  {
    auto packets = flow(4, 80, 100);
    EXPECT_EQ(tcp_merge_count(parsed(packets)), 64u);
  }
}

// Joins packets as the writer does and hands the result to the segmenter,
// which must give back exactly the packets that went in.
TEST(OffloadCoalescer, SuperSegmentsSplitBackIntoTheSamePackets) {
  for (int version : {4, 6}) {
    for (std::uint32_t last : {1000u, 1u, 999u}) {
      SCOPED_TRACE(testing::Message() << "v" << version << " last " << last);
      auto packets = flow(version, 6);
      {
        Tcp t;
        t.version = version;
        t.seq = 1000 + 5 * 1000;
        t.id = 7 + 5;
        t.payload = last;
        t.flags = kAck | kPsh;
        packets[5] = make(t);
      }
      const std::vector<Bytes> originals = packets;
      auto tx = parsed(packets);
      ASSERT_EQ(tcp_merge_count(tx), 6u);
      virtio_net_hdr hdr{};
      std::vector<iovec> iov(tx.size() + 1);
      const std::size_t used = tcp_merge(tx, hdr, iov.data());
      ASSERT_EQ(used, 7u);
      ASSERT_EQ(iov[0].iov_base, &hdr);
      Bytes super;
      for (std::size_t i = 1; i < used; ++i) {
        const auto* b = static_cast<const std::uint8_t*>(iov[i].iov_base);
        super.insert(super.end(), b, b + iov[i].iov_len);
      }
      TcpInfo info;
      ASSERT_TRUE(parse_tcp(super.data(), super.size(), info));
      EXPECT_EQ(info.payload, 5000 + last);
      EXPECT_EQ(info.flags, kAck | kPsh);
      EXPECT_EQ(hdr.flags, VIRTIO_NET_HDR_F_NEEDS_CSUM);
      EXPECT_EQ(hdr.gso_type, version == 4 ? VIRTIO_NET_HDR_GSO_TCPV4 : VIRTIO_NET_HDR_GSO_TCPV6);
      EXPECT_EQ(hdr.gso_size, 1000);
      EXPECT_EQ(hdr.hdr_len, info.ip_len + info.tcp_len);
      EXPECT_EQ(hdr.csum_start, info.ip_len);
      EXPECT_EQ(hdr.csum_offset, 16);
      if (version == 4) {
        EXPECT_EQ(checksum(super.data(), 20), 0);  // the header checksum holds
      }
      // The checksum field holds the pseudo-header sum: completing it gives
      // the checksum of the whole super-segment.
      Bytes completed = super;
      ASSERT_TRUE(complete_checksum(completed.data(), completed.size(), hdr.csum_start, hdr.csum_offset));
      EXPECT_TRUE(checksums_valid(completed));

      RxSegmenter seg;
      ASSERT_TRUE(seg.load(hdr, super.data(), super.size()));
      for (const Bytes& want : originals) {
        Bytes out(0x10000);
        out.resize(seg.next(out.data()));
        EXPECT_EQ(out, want);
      }
      EXPECT_FALSE(seg.pending());
    }
  }
}

TEST(OffloadCoalescer, LoneAndForeignPacketsStayAsTheyAre) {
  // Not TCP, an empty run, a single packet.
  Bytes udp = make(Tcp{});
  udp[9] = 17;
  std::vector<TxPacket> tx(2);
  tx[0].data = udp.data();
  tx[0].size = std::uint32_t(udp.size());
  parse_tx(tx[0]);
  EXPECT_FALSE(tx[0].tcp);
  auto one = flow(4, 1);
  tx[1] = parsed(one)[0];
  EXPECT_TRUE(tx[1].tcp);
  EXPECT_EQ(tcp_merge_count(std::span<const TxPacket>(tx).first(0)), 0u);
  EXPECT_EQ(tcp_merge_count(tx), 1u);
  EXPECT_EQ(tcp_merge_count(std::span<const TxPacket>(tx).subspan(1)), 1u);
}

}  // namespace
}  // namespace wintun_offload
