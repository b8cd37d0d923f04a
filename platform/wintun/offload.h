#pragma once
// Segmentation and coalescing of TCP packets for the TUN device's offloads.
//
// With IFF_VNET_HDR and TSO on, the kernel hands over TCP super-segments of
// up to 64 KiB and packets whose checksum is left partial; `RxSegmenter`
// turns each of them back into complete IP packets of at most the device's
// MTU. In the other direction `tcp_merge_count` and `TcpMerge` join
// consecutive segments of one TCP flow into one super-segment that the kernel
// takes in one write. Only this library's own code uses these functions; they
// are a separate unit so that tests can drive them with packets made by hand.
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace wintun_offload {

// The kernel's virtio_net_hdr, which precedes every packet read from or
// written to a TUN device opened with IFF_VNET_HDR (in host byte order).
// <linux/virtio_net.h> does not compile as C++, hence the copy.
struct virtio_net_hdr {
  std::uint8_t flags;
  std::uint8_t gso_type;
  std::uint16_t hdr_len;
  std::uint16_t gso_size;
  std::uint16_t csum_start;
  std::uint16_t csum_offset;
};
static_assert(sizeof(virtio_net_hdr) == 10);
inline constexpr std::uint8_t VIRTIO_NET_HDR_F_NEEDS_CSUM = 1;
inline constexpr std::uint8_t VIRTIO_NET_HDR_GSO_NONE = 0;
inline constexpr std::uint8_t VIRTIO_NET_HDR_GSO_TCPV4 = 1;
inline constexpr std::uint8_t VIRTIO_NET_HDR_GSO_UDP = 3;
inline constexpr std::uint8_t VIRTIO_NET_HDR_GSO_TCPV6 = 4;
inline constexpr std::uint8_t VIRTIO_NET_HDR_GSO_ECN = 0x80;

// Internet checksum arithmetic: `sum` adds the 16-bit big-endian words of
// `data` to `acc` (an odd last byte is padded with zero); `fold` reduces an
// accumulator to 16 bits without complementing.
std::uint64_t sum(const std::uint8_t* data, std::size_t size, std::uint64_t acc = 0);
std::uint16_t fold(std::uint64_t acc);
// The finished checksum of `data`, as stored in a header (complemented).
inline std::uint16_t checksum(const std::uint8_t* data, std::size_t size) {
  return static_cast<std::uint16_t>(~fold(sum(data, size)));
}
// The sum of the TCP/UDP pseudo-header of an IPv4 or IPv6 packet starting at
// `ip` (addresses, protocol, and `l4_length`).
std::uint64_t pseudo_header_sum(const std::uint8_t* ip, std::uint8_t protocol, std::uint32_t l4_length);

// A TCP packet's layout as far as segmentation and merging need it.
struct TcpInfo {
  int version = 0;               // 4 or 6
  std::uint32_t ip_len = 0;      // IP header length (20 for IPv4 without options, 40 for IPv6)
  std::uint32_t tcp_len = 0;     // TCP header length with options
  std::uint32_t payload = 0;     // TCP payload bytes
  std::uint32_t seq = 0;
  std::uint8_t flags = 0;        // the TCP flag byte
};
// Parses an IP packet carrying TCP directly after a plain IP header (IPv4
// without options or fragmentation, IPv6 without extension headers), whose
// length fields agree with `size`. False for anything else.
bool parse_tcp(const std::uint8_t* p, std::size_t size, TcpInfo& info);

// ---- receive side ------------------------------------------------------

// Turns what one read of the device gave (virtio header + packet) into
// complete packets, one per `next`.
class RxSegmenter {
 public:
  // Takes a packet read from the device; the bytes must stay unchanged until
  // `next` returns false (a partial checksum is completed in place). False
  // when the packet cannot be made whole (malformed header or lengths): it is
  // to be dropped.
  bool load(const virtio_net_hdr& hdr, std::uint8_t* packet, std::size_t size);
  // A packet read without a virtio header: handed out as it is.
  void load_plain(const std::uint8_t* packet, std::size_t size);
  bool pending() const { return remaining_ > 0; }
  // Writes the next packet into `out` (room for at least the largest packet
  // loaded) and returns its size; 0 when nothing is left.
  std::size_t next(std::uint8_t* out);

 private:
  const std::uint8_t* packet_ = nullptr;
  std::size_t size_ = 0;
  // For a super-segment: header bytes, the segment payload size and where
  // the next piece starts.
  bool segmenting_ = false;
  TcpInfo tcp_{};
  std::uint32_t hdr_len_ = 0;
  std::uint32_t mss_ = 0;
  std::uint32_t offset_ = 0;  // payload bytes already handed out
  std::uint32_t index_ = 0;   // pieces already handed out
  std::size_t remaining_ = 0; // pieces still to hand out
};

// Completes a partial checksum: the sum from `start` to the end, stored at
// `start + offset` (which holds the pseudo-header sum). False when the
// positions do not fit the packet.
bool complete_checksum(std::uint8_t* packet, std::size_t size, std::uint32_t start, std::uint32_t offset);

// How a device was set up: reads and writes carry a virtio header
// (IFF_VNET_HDR), and the kernel took the TCP segmentation offloads.
struct DeviceMode {
  bool vnet_hdr = false;
  bool tso = false;
};
// Loads what one read of a device set up as `mode` gave (`size` bytes at
// `buf`, the virtio header first when there is one). False when it is to be
// dropped.
bool load_read(RxSegmenter& segmenter, DeviceMode mode, std::uint8_t* buf, std::size_t size);

// ---- send side ----------------------------------------------------------

// A packet waiting to be written, and what parsing found in it.
struct TxPacket {
  std::uint8_t* data = nullptr;
  std::uint32_t size = 0;
  bool tcp = false;  // a valid candidate for merging (see parse_tx)
  TcpInfo info{};
};
// Fills `tcp` and `info`: a candidate is a TCP packet of the kinds
// `parse_tcp` takes, with a valid IPv4 header checksum and TCP checksum,
// only ACK (and maybe PSH) set and a payload.
void parse_tx(TxPacket& packet);

// How many packets from the start of `packets` (at least 1) join into one
// super-segment: consecutive segments of one flow with the same headers
// apart from sequence number and checksums, contiguous sequence numbers,
// equal payload sizes apart from a shorter last one, PSH only on the last,
// at most 65535 bytes in all.
std::size_t tcp_merge_count(std::span<const TxPacket> packets);

// Writes `packets` (from tcp_merge_count, two or more) as one super-segment:
// rewrites the first packet's headers in place (lengths, IPv4 header
// checksum, PSH from the last, the pseudo-header sum in the TCP checksum
// field) and fills `hdr` and `iov` (header, the whole first packet, then the
// payload of each further one). Returns the number of iovec entries used;
// `iov` has room for packets.size() + 1.
std::size_t tcp_merge(std::span<const TxPacket> packets, virtio_net_hdr& hdr, iovec* iov);

}  // namespace wintun_offload
