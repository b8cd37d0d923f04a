#pragma once
// The endpoint's UDP sockets: one per bound address (an IPv4 and an IPv6 one
// as a rule), read and written in batches.
//
// Reading: a batch of messages into the caller's buffers, each with its
// source and segment size (a message may be a coalesced run of equal-sized
// packets from one sender; the last of the run may be shorter).
// Writing: packets are queued into the slots of one outgoing batch, written
// in place where the caller asks for the next slot first (no copy), and go
// out together on flush; consecutive packets to one address may leave as one
// segmented send, which the system cuts into packets.
//
// The system calls are in the file of the operating system
// (udp_bind_linux.cpp); this header is the same for all. Not thread-safe:
// the endpoint's network thread owns it.
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "rt/result.h"

namespace velmora::p2p {

class UdpBind {
 public:
  // The largest packet a slot of the outgoing batch holds.
  static constexpr std::size_t kMaxPacket = 1200;
  // Slots of the outgoing batch.
  static constexpr int kBatch = 128;
  // Messages one read takes at most.
  static constexpr int kReadBatch = 32;

  // One received message (see read).
  struct Received {
    std::span<std::uint8_t> buf;  // the caller's buffer, at least read_buffer_size() bytes
    std::size_t len = 0;          // bytes received; 0 for a message to skip
    std::size_t seg = 0;          // size of each packet of a coalesced run (len when a single packet)
    asio::ip::udp::endpoint from;
  };

  // What a flush handed to the system.
  struct Sent {
    std::size_t queued = 0;     // packets that were queued
    std::uint64_t refused = 0;  // packets the socket refused for want of buffer room
  };

  explicit UdpBind(asio::io_context& io);
  ~UdpBind();
  UdpBind(const UdpBind&) = delete;
  UdpBind& operator=(const UdpBind&) = delete;

  // Opens a socket on each address (IPv6 sockets take IPv6 only), with room
  // for bursts and coalesced receive where the system offers it. An address
  // that cannot be bound is left out; `any_port_if_taken`: a port in use is
  // replaced by any free one. Fails when no socket opened, with the last
  // error.
  Status open(const std::vector<asio::ip::udp::endpoint>& addrs, bool any_port_if_taken);
  // The bound addresses, in the order of the sockets.
  std::vector<asio::ip::udp::endpoint> local() const;
  std::size_t sockets() const { return socks_.size(); }

  // Calls `h(std::error_code)` once socket `i` has something to read.
  template <class Handler>
  void wait_read(std::size_t i, Handler&& h) {
    socks_[i].sock->async_wait(asio::ip::udp::socket::wait_read, std::forward<Handler>(h));
  }
  // The buffer size each message of a read on socket `i` needs (a whole
  // coalesced run where the socket has coalesced receive).
  std::size_t read_buffer_size(std::size_t i) const { return socks_[i].gro ? 65536 : 2048; }
  // Reads what waits on socket `i`, without waiting, into `msgs` (at most
  // kReadBatch): returns how many messages came, <= 0 when none (drained,
  // or an error that the next wait reports again).
  int read(std::size_t i, std::span<Received> msgs);
  // Stops the waits; closes the sockets.
  void cancel();
  void close();

  // ---- the outgoing batch ----
  bool full() const { return tx_n_ == kBatch; }
  // A socket of the address family of `to` is open.
  bool can_send_to(const asio::ip::udp::endpoint& to) const { return fd_for(to.address().is_v6()) >= 0; }
  // Where the next queued packet goes (call flush first when full): a
  // packet written here is queued without a copy.
  std::uint8_t* next_slot() { return tx_[tx_n_].buf.data(); }
  // Queues a packet (at most kMaxPacket bytes) to `to` into the next slot;
  // `data` may be next_slot(). False when no socket has its address family
  // (nothing queued). Not to be called when full.
  bool queue(const asio::ip::udp::endpoint& to, const std::uint8_t* data, std::size_t len) {
    const int fd = fd_for(to.address().is_v6());
    if (fd < 0) return false;
    Tx& t = tx_[tx_n_++];
    if (data != t.buf.data()) std::memcpy(t.buf.data(), data, len);
    t.len = len;
    t.fd = fd;
    std::memcpy(&t.addr, to.data(), to.size());
    t.addrlen = static_cast<std::uint32_t>(to.size());
    return true;
  }
  // Sends the queued packets; the batch is empty after it.
  Sent flush();
  // Segmented sends are still tried (the system has not refused one).
  bool segmenting() const { return gso_; }

 private:
  struct Socket {
    std::unique_ptr<asio::ip::udp::socket> sock;
    int fd = -1;
    bool v6 = false;
    bool gro = false;  // the system hands over coalesced runs of equal packets
  };
  struct Tx {
    std::array<std::uint8_t, kMaxPacket> buf;
    // A socket address of either family (sockaddr_in6 is the larger).
    alignas(8) std::array<std::uint8_t, 28> addr;
    std::uint32_t addrlen;
    std::size_t len;
    int fd;
  };
  int fd_for(bool v6) const {
    int fd = -1;
    for (const auto& s : socks_) {
      if (s.v6 == v6) fd = s.fd;
    }
    return fd;
  }

  asio::io_context& io_;
  std::vector<Socket> socks_;
  std::vector<Tx> tx_ = std::vector<Tx>(kBatch);
  int tx_n_ = 0;
  bool gso_ = true;  // off once the system or a device refuses segmented sends
};

}  // namespace velmora::p2p
