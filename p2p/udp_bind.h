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
// With threads started (start_threads), the outgoing batches leave from a
// sender thread, which seals what was written unprotected, and a busy
// socket is read on a reader thread of its own, which also opens the
// packets it can (packet_seal.h) before the owner takes the batch: the
// owner's thread is left with what only it can do. A socket is read by one
// thread at a time: by the owner while it is quiet (no hop between threads
// on an idle link's round trip), by its reader once the owner finds it
// busy (engage_reader), by the owner again once the reader found it quiet
// for a while. Packets arrive and leave in their order.
//
// The system calls are in the file of the operating system
// (udp_bind_linux.cpp); this header is the same for all. Not thread-safe:
// the endpoint's network thread owns it (the threads it starts are its own).
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "p2p/packet_seal.h"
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
  // Packets one coalesced message holds at most.
  static constexpr int kMaxSegments = 64;
  // With threads: outgoing batches in all (one being filled, the others
  // queued for the sender or free), read batches per socket, and the most
  // packets a flush sends itself when the sender has nothing left to do.
  static constexpr int kTxBatches = 8;
  static constexpr int kRxBatches = 8;
  static constexpr int kInlineSend = 8;
  // A link with no flush for this long counts as quiet (see flush).
  static constexpr std::chrono::microseconds kQuietLink{500};
  // A reader that found its socket empty this long gives it back.
  static constexpr int kReaderQuietMs = 2;

  // One received message (see read).
  struct Received {
    std::span<std::uint8_t> buf;  // the caller's buffer, at least read_buffer_size() bytes
    std::size_t len = 0;          // bytes received; 0 for a message to skip
    std::size_t seg = 0;          // size of each packet of a coalesced run (len when a single packet)
    asio::ip::udp::endpoint from;
    // With threads: what the reader's hook found for each packet of the
    // message (kMaxSegments entries); else null.
    const OpenedPacket* opened = nullptr;
  };
  // Run on a reader thread for each message it read: may open its packets
  // (`opened`: one entry per packet; `plain`: room for the message's bytes).
  using OpenHook = std::function<void(Received& msg, OpenedPacket* opened, std::uint8_t* plain)>;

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
    if (reader_engaged(i)) {
      readers_[i]->wake->async_wait(asio::posix::stream_descriptor::wait_read, std::forward<Handler>(h));
    } else {
      socks_[i].sock->async_wait(asio::ip::udp::socket::wait_read, std::forward<Handler>(h));
    }
  }
  // The buffer size each message of a read on socket `i` needs (a whole
  // coalesced run where the socket has coalesced receive).
  std::size_t read_buffer_size(std::size_t i) const { return socks_[i].gro ? 65536 : 2048; }
  // Reads what waits on socket `i`, without waiting, into `msgs` (at most
  // kReadBatch): returns how many messages came, <= 0 when none (drained,
  // or an error that the next wait reports again). With threads, the
  // messages are the reader's batch instead: their buffers (and `opened`)
  // stay valid until the next read of that socket.
  int read(std::size_t i, std::span<Received> msgs);
  // Stops the waits (and the threads); closes the sockets.
  void cancel();
  void close();

  // Reads and sends on threads of their own from now on (see above); what
  // the sockets refused is counted into `refused`. Call once, after open.
  // `readers_always`: the readers read their sockets from the start and
  // never give them back (tests of the readers' work).
  void start_threads(OpenHook hook, std::atomic<std::uint64_t>* refused, bool readers_always = false);
  // The threads run (start_threads was called on open sockets).
  bool threaded() const { return !readers_.empty(); }
  // Socket `i` is read by its reader thread now.
  bool reader_engaged(std::size_t i) const {
    return threaded() && readers_[i]->engaged.load(std::memory_order_acquire);
  }
  // Lets the reader thread read socket `i` from now on (the owner read
  // everything it took itself already).
  void engage_reader(std::size_t i);
  // The reader of socket `i` gave the socket back since the last call: the
  // owner waits on the socket itself again.
  bool take_hand_back(std::size_t i);
  // Times a reader took its socket over, and gave it back.
  std::uint64_t reader_engagements() const { return engagements_.load(std::memory_order_relaxed); }
  std::uint64_t reader_hand_backs() const { return hand_backs_.load(std::memory_order_relaxed); }
  // Packets the sender thread (or a flush) sealed so far.
  std::uint64_t sealed() const { return sealed_.load(std::memory_order_relaxed); }

  // ---- the outgoing batch ----
  bool full() const { return cur_->n == kBatch; }
  // A socket of the address family of `to` is open.
  bool can_send_to(const asio::ip::udp::endpoint& to) const { return fd_for(to.address().is_v6()) >= 0; }
  // Where the next queued packet goes (call flush first when full): a
  // packet written here is queued without a copy.
  std::uint8_t* next_slot() {
    Tx& t = cur_->tx[cur_->n];
    t.seal.key = nullptr;
    return t.buf.data();
  }
  // What the packet written at next_slot() still needs before it leaves
  // (filled in while it is written; queue keeps it).
  PendingSeal& next_seal() { return cur_->tx[cur_->n].seal; }
  // Keeps the keys of a pending seal alive until the batch being filled
  // has left (one reference per batch and key, not per packet).
  void keep_keys(const std::shared_ptr<const PacketKey>& key, const std::shared_ptr<const HeaderKey>& hp) {
    auto& k = cur_->keep;
    if (k.empty() || k.back().first != key) k.emplace_back(key, hp);
  }
  // Queues a packet (at most kMaxPacket bytes) to `to` into the next slot;
  // `data` may be next_slot(). False when no socket has its address family
  // (nothing queued). Not to be called when full.
  bool queue(const asio::ip::udp::endpoint& to, const std::uint8_t* data, std::size_t len) {
    const int fd = fd_for(to.address().is_v6());
    if (fd < 0) return false;
    Tx& t = cur_->tx[cur_->n++];
    if (data != t.buf.data()) {
      std::memcpy(t.buf.data(), data, len);
      t.seal.key = nullptr;
    }
    t.len = len;
    t.fd = fd;
    std::memcpy(&t.addr, to.data(), to.size());
    t.addrlen = static_cast<std::uint32_t>(to.size());
    return true;
  }
  // Sends the queued packets (with threads: hands them to the sender); the
  // batch is empty after it.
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
    PendingSeal seal;  // key set: sealed just before it leaves
  };
  struct TxBatch {
    std::vector<Tx> tx = std::vector<Tx>(kBatch);
    int n = 0;
    std::vector<std::pair<std::shared_ptr<const PacketKey>, std::shared_ptr<const HeaderKey>>> keep;
  };
  // Seals and sends a batch; empty after it.
  Sent send_batch(TxBatch& b);
  // Reads socket `i` into `out` (each with its buffer set).
  int read_socket(std::size_t i, std::span<Received> out);

  // ---- threads ----
  struct RxBatch {
    std::unique_ptr<std::uint8_t[]> bufs, plain;
    std::array<Received, kReadBatch> msgs{};
    std::vector<OpenedPacket> opened = std::vector<OpenedPacket>(kReadBatch * kMaxSegments);
    int n = 0;
  };
  struct Reader {
    std::thread thread;
    int wake_fd = -1;  // eventfd: a batch is ready for the owner
    std::unique_ptr<asio::posix::stream_descriptor> wake;
    std::mutex mu;
    std::condition_variable cv;  // a batch came back free
    std::vector<std::unique_ptr<RxBatch>> free;  // guarded by mu
    std::deque<std::unique_ptr<RxBatch>> ready;  // guarded by mu
    std::unique_ptr<RxBatch> held;  // the owner's, until its next read
    std::atomic<bool> engaged{false};  // the reader reads the socket (changed under mu)
    bool handed_back = false;          // guarded by mu: given back, not yet seen by the owner
  };
  void reader_loop(std::size_t i);
  void sender_loop();
  void stop_threads();
  int read_threaded(std::size_t i, std::span<Received> out);
  OpenHook open_hook_;
  std::vector<std::unique_ptr<Reader>> readers_;
  int stop_fd_ = -1;  // eventfd: the threads stop
  std::atomic<bool> stopping_{false};
  std::thread sender_;
  std::mutex tx_mu_;
  std::condition_variable tx_cv_;  // work for the sender, or a batch came back free
  std::deque<std::unique_ptr<TxBatch>> tx_queue_;   // guarded by tx_mu_
  std::vector<std::unique_ptr<TxBatch>> tx_free_;   // guarded by tx_mu_
  bool sender_busy_ = false;                        // guarded by tx_mu_
  std::chrono::steady_clock::time_point last_flush_{};
  int tx_waiting_ = 0;                              // flushes waiting for a free batch; guarded by tx_mu_
  std::atomic<std::uint64_t>* refused_ = nullptr;
  bool readers_always_ = false;
  std::atomic<std::uint64_t> sealed_{0};
  std::atomic<std::uint64_t> engagements_{0}, hand_backs_{0};
  int fd_for(bool v6) const {
    int fd = -1;
    for (const auto& s : socks_) {
      if (s.v6 == v6) fd = s.fd;
    }
    return fd;
  }

  asio::io_context& io_;
  std::vector<Socket> socks_;
  std::unique_ptr<TxBatch> cur_ = std::make_unique<TxBatch>();
  std::atomic<bool> gso_{true};  // off once the system or a device refuses segmented sends
};

}  // namespace velmora::p2p
