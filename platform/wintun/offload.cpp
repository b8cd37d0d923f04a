/*
 * Translates between ordinary IP packets and the large TCP packets exchanged with a device that
 * uses virtio-net headers. On receive, load_read gives one device read to an RxSegmenter, and
 * repeated next calls yield finished packets until 0 comes back. On send, parse_tx marks packets
 * fit for joining, tcp_merge_count measures the run at the front, and tcp_merge describes that run
 * as one header and an iovec list without copying payloads. Both directions rely on parse_tcp and
 * the same checksum arithmetic, and both keep pointers into the caller's buffers, which must stay
 * valid until the packets are taken or written.
 */
#include "platform/wintun/offload.h"

#include <algorithm>
#include <cstring>

namespace wintun_offload {

namespace {

constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kFin = 0x01;
constexpr std::uint8_t kPsh = 0x08;
constexpr std::uint8_t kAck = 0x10;
constexpr std::uint8_t kCwr = 0x80;
constexpr std::uint32_t kTcpChecksumAt = 16;
constexpr std::uint32_t kMaxIpPacket = 0xFFFF;
// A super-segment joins at most this many packets (and one writev takes one
// entry more).
constexpr std::size_t kMaxMergeSegments = 64;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
void put_be16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put_be32(std::uint8_t* p, std::uint32_t v) {
  put_be16(p, v >> 16);
  put_be16(p + 2, v);
}
// Checksums are summed and stored in memory order (see `sum`).
void put_sum(std::uint8_t* p, std::uint16_t v) { std::memcpy(p, &v, 2); }

std::uint64_t add(std::uint64_t acc, std::uint64_t v) {
  // An overflow leaves acc smaller than v, and the lost carry is worth 1 in one's complement: all
  // ones plus 2 wraps to 1, and the carry makes it 2.
  acc += v;
  return acc + (acc < v);  // end-around carry
}

void set_ipv4_checksum(std::uint8_t* ip, std::uint32_t ip_len) {
  // The checksum covers its own field, which must be zero while it is computed.
  ip[10] = ip[11] = 0;
  put_sum(ip + 10, checksum(ip, ip_len));
}

// Sets the IP length field for a packet of `total` bytes.
void set_ip_length(std::uint8_t* ip, int version, std::uint32_t total) {
  if (version == 4) {
    put_be16(ip + 2, total);
  } else {
    // The IPv6 field leaves out the fixed header: 1500 bytes in all are written as 1460.
    put_be16(ip + 4, total - 40);
  }
}

bool tcp_checksum_valid(const std::uint8_t* p, std::size_t size, const TcpInfo& info) {
  const std::uint32_t l4 = std::uint32_t(size) - info.ip_len;
  // The stored checksum is part of the sum, so an intact segment folds to all ones and the field
  // need not be cleared.
  return fold(sum(p + info.ip_len, l4, pseudo_header_sum(p, kTcp, l4))) == 0xFFFF;
}

// The IP and TCP header fields that every segment of one super-segment
// shares (parse_tx has checked the kinds and lengths already).
bool same_headers(const TxPacket& a, const TxPacket& b) {
  // Version and TCP header length must already be equal, as tcp_merge_count tests before calling.
  // Total length, identification and header checksum are left out because they may differ within
  // one super-segment.
  const std::uint8_t* x = a.data;
  const std::uint8_t* y = b.data;
  if (a.info.version == 4) {
    // version/IHL and TOS; DF (fragments are never candidates); TTL;
    // protocol; addresses.
    if (std::memcmp(x, y, 2) != 0 || std::memcmp(x + 6, y + 6, 4) != 0 || std::memcmp(x + 12, y + 12, 8) != 0) {
      return false;
    }
  } else {
    // version, traffic class and flow label; next header and hop limit;
    // addresses.
    if (std::memcmp(x, y, 4) != 0 || std::memcmp(x + 6, y + 6, 34) != 0) return false;
  }
  const std::uint8_t* tx = x + a.info.ip_len;
  const std::uint8_t* ty = y + b.info.ip_len;
  // Ports; acknowledgment number; data offset; window; urgent pointer;
  // options. The flags are compared by the caller.
  return std::memcmp(tx, ty, 4) == 0 && std::memcmp(tx + 8, ty + 8, 5) == 0 && std::memcmp(tx + 14, ty + 14, 2) == 0 &&
         std::memcmp(tx + 18, ty + 18, a.info.tcp_len - 18) == 0;
}

}  // namespace

// `acc` carries an earlier sum on, so data can be summed in pieces. A piece before the last must
// have an even length, or the bytes after it would fall into the wrong half of their 16-bit words.
std::uint64_t sum(const std::uint8_t* data, std::size_t size, std::uint64_t acc) {
  // One's complement addition is the same in any word size and byte order
  // as long as the result is stored in the order it was read. 64-bit words
  // go into a 128-bit accumulator (an add-with-carry chain); its halves are
  // added with an end-around carry at the end. A packet is at most 8192
  // words, far from overflowing the high half.
  unsigned __int128 wide = acc;
  while (size >= 32) {
    std::uint64_t w[4];
    std::memcpy(w, data, 32);
    wide += w[0];
    wide += w[1];
    wide += w[2];
    wide += w[3];
    data += 32;
    size -= 32;
  }
  while (size >= 8) {
    std::uint64_t w;
    std::memcpy(&w, data, 8);
    wide += w;
    data += 8;
    size -= 8;
  }
  acc = add(static_cast<std::uint64_t>(wide), static_cast<std::uint64_t>(wide >> 64));
  if (size >= 4) {
    std::uint32_t w;
    std::memcpy(&w, data, 4);
    acc = add(acc, w);
    data += 4;
    size -= 4;
  }
  if (size >= 2) {
    std::uint16_t w;
    std::memcpy(&w, data, 2);
    acc = add(acc, w);
    data += 2;
    size -= 2;
  }
  if (size == 1) {
    std::uint16_t w = 0;
    std::memcpy(&w, data, 1);  // the odd byte padded with a zero after it
    acc = add(acc, w);
  }
  return acc;
}

std::uint16_t fold(std::uint64_t acc) {
  // Each width is folded twice because the first addition can carry again: 0x1FFFF gives 0xFFFF +
  // 1 = 0x10000, then 0 + 1 = 1. The result is not inverted.
  acc = (acc & 0xFFFFFFFFu) + (acc >> 32);
  acc = (acc & 0xFFFFFFFFu) + (acc >> 32);
  acc = (acc & 0xFFFFu) + (acc >> 16);
  acc = (acc & 0xFFFFu) + (acc >> 16);
  return static_cast<std::uint16_t>(acc);
}

std::uint64_t pseudo_header_sum(const std::uint8_t* ip, std::uint8_t protocol, std::uint32_t l4_length) {
  // Holds the part of the pseudo-header that follows the addresses, which are summed where they
  // lie. IPv4 puts the protocol before a 16-bit length, IPv6 a 32-bit length before the protocol.
  std::uint8_t tail[8] = {};
  if ((ip[0] >> 4) == 4) {
    tail[1] = protocol;
    put_be16(tail + 2, l4_length);
    return sum(tail, 4, sum(ip + 12, 8));
  }
  put_be32(tail, l4_length);
  tail[7] = protocol;
  return sum(tail, 8, sum(ip + 8, 32));
}

bool parse_tcp(const std::uint8_t* p, std::size_t size, TcpInfo& info) {
  if (size < 20 || size > kMaxIpPacket) return false;
  info.version = p[0] >> 4;
  if (info.version == 4) {
    info.ip_len = (p[0] & 0x0F) * 4u;
    // The mask covers the more-fragments bit and the fragment offset but not don't-fragment, so
    // fragments are refused. The length field must match exactly, so a packet with padding behind
    // it is refused too.
    if (info.ip_len < 20 || be16(p + 2) != size || (be16(p + 6) & 0x3FFF) != 0 || p[9] != kTcp) return false;
  } else if (info.version == 6) {
    info.ip_len = 40;
    if (size < 40 || be16(p + 4) + 40u != size || p[6] != kTcp) return false;
  } else {
    return false;
  }
  if (size < info.ip_len + 20u) return false;
  const std::uint8_t* tcp = p + info.ip_len;
  info.tcp_len = (tcp[12] >> 4) * 4u;
  // Without this the subtraction below could wrap to a huge payload.
  if (info.tcp_len < 20 || info.ip_len + info.tcp_len > size) return false;
  info.payload = std::uint32_t(size) - info.ip_len - info.tcp_len;
  info.seq = be32(tcp + 4);
  info.flags = tcp[13];
  return true;
}

bool complete_checksum(std::uint8_t* packet, std::size_t size, std::uint32_t start, std::uint32_t offset) {
  // Added up as size_t so that large values cannot wrap in 32 bits. Passing also means that start
  // lies inside the packet.
  if (std::size_t(start) + offset + 2 > size) return false;
  // By the virtio convention the field already holds the pseudo-header's sum, so it is summed
  // along and not cleared first.
  std::uint16_t v = checksum(packet + start, size - start);
  if (v == 0) v = 0xFFFF;  // the same in one's complement, and not "no checksum" to UDP
  put_sum(packet + start + offset, v);
  return true;
}

// ---- receive side ------------------------------------------------------

bool RxSegmenter::load(const virtio_net_hdr& hdr, std::uint8_t* packet, std::size_t size) {
  // Cleared before any test, so that next() returns 0 after a failed load.
  remaining_ = 0;
  segmenting_ = false;
  packet_ = packet;
  size_ = size;
  if (size == 0) return false;
  // ECN is a flag laid over the type and would spoil the comparisons below.
  const unsigned type = hdr.gso_type & ~unsigned(VIRTIO_NET_HDR_GSO_ECN);
  if (type == VIRTIO_NET_HDR_GSO_NONE) {
    if ((hdr.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) != 0 &&
        !complete_checksum(packet, size, hdr.csum_start, hdr.csum_offset)) {
      return false;
    }
    remaining_ = 1;
    return true;
  }
  if (type != VIRTIO_NET_HDR_GSO_TCPV4 && type != VIRTIO_NET_HDR_GSO_TCPV6) return false;
  if (!parse_tcp(packet, size, tcp_) || tcp_.version != (type == VIRTIO_NET_HDR_GSO_TCPV4 ? 4 : 6) ||
      hdr.gso_size == 0 || tcp_.payload == 0) {
    return false;
  }
  segmenting_ = true;
  hdr_len_ = tcp_.ip_len + tcp_.tcp_len;
  mss_ = hdr.gso_size;
  offset_ = 0;
  index_ = 0;
  // Rounds up: 3000 bytes with an mss of 1400 give 4399 / 1400 = 3 segments, of 1400, 1400 and 200
  // bytes.
  remaining_ = (tcp_.payload + mss_ - 1) / mss_;
  return true;
}

void RxSegmenter::load_plain(const std::uint8_t* packet, std::size_t size) {
  packet_ = packet;
  size_ = size;
  segmenting_ = false;
  remaining_ = size > 0 ? 1 : 0;
}

// `out` must have room for a whole packet and must not overlap the loaded one, whose headers are
// copied again for each segment.
std::size_t RxSegmenter::next(std::uint8_t* out) {
  if (remaining_ == 0) return 0;
  --remaining_;
  if (!segmenting_) {
    std::memcpy(out, packet_, size_);
    return size_;
  }
  const std::uint32_t n = std::min(mss_, tcp_.payload - offset_);
  const std::uint32_t total = hdr_len_ + n;
  std::memcpy(out, packet_, hdr_len_);
  std::memcpy(out + hdr_len_, packet_ + hdr_len_ + offset_, n);
  set_ip_length(out, tcp_.version, total);
  if (tcp_.version == 4) {
    // Segments get consecutive identification numbers, wrapping at 16 bits. The header checksum
    // comes after this and the length because it covers both.
    put_be16(out + 4, be16(packet_ + 4) + index_);
    set_ipv4_checksum(out, tcp_.ip_len);
  }
  std::uint8_t* tcp = out + tcp_.ip_len;
  put_be32(tcp + 4, tcp_.seq + offset_);
  std::uint8_t flags = tcp_.flags;
  // remaining_ is already lowered, so 0 means the last segment, the only one that may keep FIN or
  // PSH.
  if (remaining_ > 0) flags &= std::uint8_t(~(kFin | kPsh));
  if (index_ > 0) flags &= std::uint8_t(~kCwr);
  tcp[13] = flags;
  tcp[kTcpChecksumAt] = tcp[kTcpChecksumAt + 1] = 0;
  const std::uint32_t l4 = tcp_.tcp_len + n;
  // Computed last, once the sequence number, flags and payload are final.
  put_sum(tcp + kTcpChecksumAt, static_cast<std::uint16_t>(~fold(sum(tcp, l4, pseudo_header_sum(out, kTcp, l4)))));
  offset_ += n;
  ++index_;
  return total;
}

bool load_read(RxSegmenter& segmenter, DeviceMode mode, std::uint8_t* buf, std::size_t size) {
  if (!mode.vnet_hdr) {
    segmenter.load_plain(buf, size);
    return size > 0;
  }
  virtio_net_hdr hdr;
  if (size <= sizeof hdr) return false;
  std::memcpy(&hdr, buf, sizeof hdr);
  return segmenter.load(hdr, buf + sizeof hdr, size - sizeof hdr);
}

// ---- send side ----------------------------------------------------------

void parse_tx(TxPacket& packet) {
  packet.tcp = false;
  TcpInfo& info = packet.info;
  if (!parse_tcp(packet.data, packet.size, info)) return;
  if (info.version == 4 && info.ip_len != 20) return;  // IP options
  // Only plain data is joined: flags such as SYN, FIN and RST keep a packet on its own, and a bare
  // acknowledgment has no payload to add.
  if ((info.flags & kAck) == 0 || (info.flags & ~(kAck | kPsh)) != 0 || info.payload == 0) return;
  // tcp_merge writes new checksums, which would make a damaged packet look intact, so the old ones
  // are verified first.
  if (info.version == 4 && fold(sum(packet.data, 20)) != 0xFFFF) return;
  if (!tcp_checksum_valid(packet.data, packet.size, info)) return;
  packet.tcp = true;
}

std::size_t tcp_merge_count(std::span<const TxPacket> packets) {
  if (packets.empty()) return 0;
  const TxPacket& first = packets[0];
  if (!first.tcp) return 1;
  const std::uint32_t mss = first.info.payload;
  std::uint32_t total = first.size;
  const TxPacket* last = &first;
  std::size_t n = 1;
  for (; n < packets.size() && n < kMaxMergeSegments; ++n) {
    const TxPacket& next = packets[n];
    // A shorter segment or PSH ends a super-segment.
    if (!next.tcp || last->info.payload != mss || (last->info.flags & kPsh) != 0) break;
    // The data must follow on without a gap: after sequence 1000 with 1400 bytes, the next packet
    // must start at 2400. A shorter one may still join, as the last.
    if (next.info.version != first.info.version || next.info.tcp_len != first.info.tcp_len ||
        next.info.payload > mss || next.info.seq != last->info.seq + last->info.payload ||
        total + next.info.payload > kMaxIpPacket || (next.info.flags & ~kPsh) != (first.info.flags & ~kPsh) ||
        !same_headers(first, next)) {
      break;
    }
    total += next.info.payload;
    last = &next;
  }
  return n;
}

std::size_t tcp_merge(std::span<const TxPacket> packets, virtio_net_hdr& hdr, iovec* iov) {
  // `packets` must be a non-empty run found by tcp_merge_count, and `iov` needs one entry more
  // than there are packets. The first packet's headers are rewritten in place.
  const TxPacket& first = packets[0];
  const TcpInfo& info = first.info;
  const std::uint32_t hdr_len = info.ip_len + info.tcp_len;
  std::uint32_t payload = 0;
  for (const TxPacket& p : packets) payload += p.info.payload;
  std::uint8_t* ip = first.data;
  set_ip_length(ip, info.version, hdr_len + payload);
  if (info.version == 4) set_ipv4_checksum(ip, info.ip_len);
  std::uint8_t* tcp = ip + info.ip_len;
  // A PSH on the last packet has to move to the shared header, as the last packet's own header is
  // not sent.
  tcp[13] = static_cast<std::uint8_t>(info.flags | (packets.back().info.flags & kPsh));
  // Only the pseudo-header's sum, not inverted: the flag set below asks the kernel to add the rest
  // from csum_start on.
  put_sum(tcp + kTcpChecksumAt, fold(pseudo_header_sum(ip, kTcp, info.tcp_len + payload)));

  hdr = virtio_net_hdr{};
  hdr.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
  hdr.gso_type = info.version == 4 ? VIRTIO_NET_HDR_GSO_TCPV4 : VIRTIO_NET_HDR_GSO_TCPV6;
  hdr.hdr_len = static_cast<std::uint16_t>(hdr_len);
  // Payloads of 1400, 1400 and 200 behind 40-byte headers give a length of 3040, a gso_size of
  // 1400 and four iovec entries.
  hdr.gso_size = static_cast<std::uint16_t>(info.payload);
  hdr.csum_start = static_cast<std::uint16_t>(info.ip_len);
  hdr.csum_offset = kTcpChecksumAt;
  iov[0] = {&hdr, sizeof hdr};
  iov[1] = {first.data, first.size};
  std::size_t n = 2;
  for (std::size_t i = 1; i < packets.size(); ++i) {
    // One hdr_len fits the whole run, because joined packets have equal IP and TCP header lengths.
    iov[n++] = {packets[i].data + hdr_len, packets[i].info.payload};
  }
  return n;
}

}  // namespace wintun_offload
