#pragma once
// Relay session wire format and the byte stream it runs on.
//
// A relay session is one TCP connection (plain, or TLS for "https://" relays).
// It starts as HTTP/1.1: the client sends
//     GET /relay HTTP/1.1 / Host: ... / Connection: Upgrade / Upgrade: velmora-relay
// and the server answers "101 Switching Protocols". From then on both sides
// exchange frames:
//     type (1 byte) | body length (4 bytes, big-endian) | body
// Every type has fixed bounds on its body length (see parse_frame); a frame
// outside them, or of an unknown type, is malformed and ends the session.
//
// Session order: server Challenge (version + fresh nonce) -> client Auth (its
// public key + Ed25519 signature of auth_message()) -> server Accepted or
// Refused. Only after Accepted: client SendPacket (destination key + packet),
// server RecvPacket (source key + packet) and PeerGone (key of a peer that left
// or is not connected).
//
// Keep-alive: a client sends a SendPacket addressed to its own key at least
// every kKeepAliveInterval, so that the relay can close sessions that have
// been silent for a few times that long. The relay forwards it nowhere (older
// relays send it back, and the client ignores a packet from its own key).
//
// The relay also answers a UDP address probe on its port number: a
// kProbeSize-byte request, answered by a reply of the same size carrying the
// source address the relay saw. Both start with kProbeMarker, which has the
// QUIC fixed bit (0x40) clear, so they can share a socket with QUIC.
#include <asio.hpp>
#include <gnutls/gnutls.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "keys/keys.h"
#include "rt/result.h"

namespace velmora::p2p::relay {

inline constexpr std::uint8_t kProtocolVersion = 1;
inline constexpr std::size_t kFrameHeaderSize = 5;
inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 32;
inline constexpr std::size_t kSignatureSize = 64;
inline constexpr std::size_t kMaxPacketSize = 65535;
inline constexpr std::size_t kMaxReasonSize = 512;
inline constexpr std::size_t kMaxFrameBody = kKeySize + kMaxPacketSize;
inline constexpr std::size_t kMaxFrameSize = kFrameHeaderSize + kMaxFrameBody;
// How often a client sends a keep-alive; relays close sessions silent for
// several times this long.
inline constexpr std::chrono::seconds kKeepAliveInterval{30};

enum class FrameType : std::uint8_t {
  kChallenge = 1,   // server: version (1) + nonce (32)
  kAuth = 2,        // client: public key (32) + signature (64)
  kAccepted = 3,    // server: empty
  kRefused = 4,     // server: reason text, at most kMaxReasonSize bytes
  kSendPacket = 5,  // client: destination key (32) + packet (1..65535)
  kRecvPacket = 6,  // server: source key (32) + packet (1..65535)
  kPeerGone = 7,    // server: key (32)
};

// True for the frame types a client sends; the others come from the server.
bool sent_by_client(FrameType type);

struct Frame {
  FrameType type{};
  std::span<const std::uint8_t> body;
  // For the key-addressed types: the leading key and what follows it.
  PublicKey key() const;
  std::span<const std::uint8_t> payload() const { return body.subspan(kKeySize); }
};

enum class ParseState { kFrame, kNeedMore, kMalformed };

struct ParseResult {
  ParseState state = ParseState::kNeedMore;
  Frame frame;                   // kFrame: points into the parsed buffer
  std::size_t size = 0;          // kFrame: header + body
  const char* error = nullptr;   // kMalformed: why
};

// Looks at the frame at the start of `buf`. Decides "malformed" as soon as the
// header is complete (unknown type, length outside that type's bounds), never
// waits for more bytes than the bounds allow, never reads past `buf`.
ParseResult parse_frame(std::span<const std::uint8_t> buf);

// Frame writers: append one whole frame to `out`.
void append_frame(std::vector<std::uint8_t>& out, FrameType type, std::span<const std::uint8_t> body);
void append_keyed_frame(std::vector<std::uint8_t>& out, FrameType type, const PublicKey& key,
                        std::span<const std::uint8_t> payload);
inline constexpr std::size_t keyed_frame_size(std::size_t payload) {
  return kFrameHeaderSize + kKeySize + payload;
}

// The bytes a client signs to prove its key: a fixed label, the server's
// nonce, the client's key and the session binding (the TLS exporter value of
// this connection; empty on plain TCP).
std::vector<std::uint8_t> auth_message(std::span<const std::uint8_t> nonce, const PublicKey& key,
                                       std::span<const std::uint8_t> binding);

// ---- HTTP upgrade ----
inline constexpr std::size_t kMaxHttpHead = 8192;
inline constexpr std::string_view kRelayPath = "/relay";
inline constexpr std::string_view kUpgradeToken = "velmora-relay";

// Offset just past the empty line that ends an HTTP head, or 0 while incomplete.
std::size_t http_head_end(std::span<const std::uint8_t> buf);
// The client's request; `host` is the Host header value.
std::string upgrade_request(std::string_view host);
// Server side: 101 for a valid upgrade request, otherwise the status to answer with.
int check_upgrade_request(std::string_view head);
// The server's answer for `status` (101 keeps the connection, every other closes it).
std::string http_response(int status);
// Client side: ok for "101" with the upgrade token, otherwise why not.
Status check_upgrade_response(std::string_view head);

// ---- UDP address probe ----
inline constexpr std::size_t kProbeSize = 40;
inline constexpr std::uint8_t kProbeMarker = 0x30;
using ProbeId = std::array<std::uint8_t, 12>;

std::array<std::uint8_t, kProbeSize> encode_probe_request(const ProbeId& id);
std::optional<ProbeId> parse_probe_request(std::span<const std::uint8_t> datagram);
std::array<std::uint8_t, kProbeSize> encode_probe_reply(const ProbeId& id, const asio::ip::udp::endpoint& observed);
struct ProbeReply {
  ProbeId id{};
  asio::ip::udp::endpoint observed;
};
std::optional<ProbeReply> parse_probe_reply(std::span<const std::uint8_t> datagram);

// ---- Receive buffer ----
// The unparsed bytes of one connection. The buffer is allocated when bytes
// are read, grows to hold the whole frame in progress and to take larger
// reads while the connection is busy, and is freed while it holds nothing
// (release()), so an idle connection keeps no buffer.
class FrameReader {
 public:
  // `limit`: the most the buffer may hold.
  explicit FrameReader(std::size_t limit = 2 * kMaxFrameSize);
  void set_limit(std::size_t limit) { limit_ = limit; }
  // Free space after the buffered bytes, allocating or growing the buffer as
  // needed: room for the rest of the frame in progress and more. Empty only
  // when the buffer holds `limit` bytes.
  std::span<std::uint8_t> space();
  void commit(std::size_t n);
  std::span<const std::uint8_t> unread() const { return {buf_.get() + begin_, end_ - begin_}; }
  void consume(std::size_t n) { begin_ += n; }
  // Parses the next frame; kFrame consumes it (its body stays valid until the next space()).
  ParseResult next();
  // Frees the buffer when it holds no unread bytes.
  void release();
  std::size_t capacity() const { return cap_; }

 private:
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t cap_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t limit_;
  std::size_t want_;        // capacity to allocate next: grows while reads fill the space
  std::size_t offered_ = 0;  // size of the last space() handed out
};

// ---- Outgoing queue memory ----
// Outgoing queues are lists of fixed-size chunks: a queue holds only the
// chunks its unwritten bytes need, and gives each back as soon as it has been
// written, so a queue that drains holds nothing; fixed sizes keep the freed
// memory reusable instead of fragmented.
inline constexpr std::size_t kChunkSize = 16 * 1024;

struct OutChunk;

// The chunks of every queue of the process. A few freed chunks are kept for
// reuse (a busy queue takes and gives back chunks all the time); the rest go
// back to the allocator at once.
class ChunkPool {
 public:
  static constexpr std::size_t kKept = 64;  // 1 MiB: a busy queue's worth
  static OutChunk* take();
  static void give(OutChunk* c);
  // Gives back `n` chunks linked by their `next`, under one lock.
  static void give_list(OutChunk* first, std::size_t n);
  // Bytes given back to the allocator since the last call.
  static std::size_t take_released();
};

// A limit, shared by many queues, on the chunks they hold in all, with a
// share for each: a queue may take another chunk while it holds fewer than
// its share, which is a fixed part (1/kShareDivisor) of what is still free,
// and at most `max_share` chunks. So when many queues fill at once, each
// stops at a part of what is left, and the budget settles with about
// kShareDivisor / (queues + kShareDivisor) of it still free for queues that
// hold little: an empty queue may always take a chunk while any is free.
// Control messages are not held to the share and may use a reserve of
// 1/16 of the total beyond it.
class QueueBudget {
 public:
  static constexpr std::size_t kShareDivisor = 64;
  QueueBudget(std::size_t total_bytes, std::size_t max_share_bytes);
  // For a queue that holds `held` chunks: takes `n` more, or none (false).
  bool take(std::size_t held, std::size_t n, bool control);
  void give(std::size_t n);
  // A queue's share when `used` chunks are taken.
  std::size_t share(std::size_t used) const;
  std::size_t used_bytes() const { return used_.load(std::memory_order_relaxed) * kChunkSize; }
  std::size_t total_bytes() const { return total_ * kChunkSize; }

 private:
  const std::size_t total_, reserve_, max_share_;  // in chunks
  std::atomic<std::size_t> used_{0};
};

// A lock for short critical sections that are taken very often from two
// threads (a producer per packet, the writer per write): it spins a little
// before it gives its turn away, instead of sleeping in the kernel at once.
class SpinLock {
 public:
  void lock() noexcept {
    for (int spins = 0; flag_.exchange(true, std::memory_order_acquire); ++spins) {
      while (flag_.load(std::memory_order_relaxed)) {
        if (++spins < 256) {
#if defined(__x86_64__) || defined(__i386__)
          __builtin_ia32_pause();
#endif
        } else {
          std::this_thread::yield();
        }
      }
    }
  }
  bool try_lock() noexcept { return !flag_.exchange(true, std::memory_order_acquire); }
  void unlock() noexcept { flag_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> flag_{false};
};

// ---- Byte stream ----
// One TCP connection, plain or TLS, driven without blocking on one strand:
// reads are awaited by the owner's coroutine; writes go through an outgoing
// queue that any thread may fill and that is written in large batches.
class Channel : public std::enable_shared_from_this<Channel> {
 public:
  using Strand = asio::strand<asio::io_context::executor_type>;

  // `queue_limit`: the most bytes the outgoing queue holds; `budget`, when
  // given, also limits the chunks it holds (it must outlive the channel).
  Channel(asio::io_context& io, std::size_t queue_limit, std::shared_ptr<QueueBudget> budget = nullptr);
  // Takes over a connected (accepted) socket of `io`.
  Channel(asio::io_context& io, asio::ip::tcp::socket socket, std::size_t queue_limit,
          std::shared_ptr<QueueBudget> budget = nullptr);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  Strand& strand() { return strand_; }
  asio::ip::tcp::socket& socket() { return socket_; }

  // Call on the strand once connected: non-blocking mode, no delay, keep-alive.
  Status prepare();
  // TLS on top of the connected socket. Client: `verify_host` is checked
  // against the server's certificate (and sent as SNI when it is a name).
  Status start_tls_client(gnutls_certificate_credentials_t cred, const std::string& verify_host);
  Status start_tls_server(gnutls_certificate_credentials_t cred);
  asio::awaitable<Status> handshake();
  bool tls() const { return tls_ != nullptr; }
  // The value both ends sign into the authentication: TLS exporter, empty on plain TCP.
  Result<std::vector<std::uint8_t>> session_binding();

  // Reads at least one byte into `buf` (waiting as needed); 0 means the peer
  // closed the connection. On the strand only.
  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buf);
  // The same into `reader` (committed there); while nothing is there to read,
  // the reader's buffer is released if it holds no bytes.
  asio::awaitable<Result<std::size_t>> read(FrameReader& reader);

  enum class Push { kOk, kFull, kClosed };
  // Extra room in the queue for control messages (`control` below), so that
  // they get through a queue that packets have filled, yet stay bounded.
  static constexpr std::size_t kControlRoom = 64 * 1024;

  // Appends the concatenation of `parts` to the outgoing queue, whole or not
  // at all. kFull when the queue would exceed its limit (plus kControlRoom
  // for `control`) or the budget has no chunk for it; kClosed once the
  // channel is closed. Any thread.
  Push push(std::span<const std::span<const std::uint8_t>> parts, bool control = false);
  Push push_bytes(std::span<const std::uint8_t> bytes, bool control = true);
  Push push_frame(FrameType type, std::span<const std::uint8_t> body, bool control = false);
  Push push_keyed_frame(FrameType type, const PublicKey& key, std::span<const std::uint8_t> payload,
                        bool control = false);

  // Bytes waiting in the outgoing queue, and bytes written so far.
  struct QueueState {
    std::size_t queued = 0;
    std::uint64_t written = 0;
  };
  QueueState queue_state() const;
  // Chunks the outgoing queue holds.
  std::size_t queue_chunks() const;

  // Any thread: ends the connection at once (pending reads see an error).
  void close();
  // On the strand: ends the connection at once.
  void close_now();
  // On the strand: ends the connection at once and drops what the peer has
  // not taken yet (a reset): nothing is kept for a peer that does not read.
  void abort_now();
  // On the strand: ends the connection once the queue has been written.
  void close_after_flush();
  bool closed() const;
  // Why the connection failed, when it did.
  std::string error() const;

 private:
  void schedule_flush();
  void flush();
  void fail(std::string why);
  // A list of chunks taken out of the queue, to give back once mu_ is released.
  struct Taken {
    OutChunk* first = nullptr;
    OutChunk* last = nullptr;
    std::size_t count = 0;
  };
  // Under mu_: takes the first chunk out of the queue into `out`.
  void take_head(Taken& out);
  // Under mu_: takes the whole queue out into `out`.
  void take_queue(Taken& out);
  // Without mu_: gives the chunks back to the pool and the budget.
  void give_back(Taken& t);
  // Under mu_: queued_ changed (or the channel closed): tells producers.
  void publish_queued() { queued_hint_.store(closed_ ? 0 : queued_, std::memory_order_relaxed); }
  // Non-blocking primitives: >0 bytes, 0 end of stream, -1 would block, -2 error (error_ set).
  long raw_read(std::uint8_t* p, std::size_t n);
  long raw_write(const iovec* iov, int count);
  static ssize_t tls_pull(gnutls_transport_ptr_t ptr, void* data, size_t size);
  static ssize_t tls_push(gnutls_transport_ptr_t ptr, const giovec_t* iov, int iovcnt);
  Status start_tls(gnutls_certificate_credentials_t cred, bool server);

  Strand strand_;
  asio::ip::tcp::socket socket_;
  gnutls_session_t tls_ = nullptr;
  const std::size_t queue_limit_;
  const std::shared_ptr<QueueBudget> budget_;

  // Guards the queue (the chunk list, the bytes in it), writing_, closed_,
  // error_. Producers append at the tail; the writer on the strand writes
  // from the head without the lock, as nobody else changes bytes already
  // queued or frees chunks.
  mutable SpinLock mu_;
  OutChunk* head_ = nullptr;
  OutChunk* tail_ = nullptr;
  std::size_t head_off_ = 0;   // bytes of the head chunk already written
  std::size_t chunks_ = 0;     // chunks in the list
  std::size_t queued_ = 0;     // unwritten bytes in the list
  // queued_ as producers may read it without the lock: a push that cannot
  // fit by it is refused at once, so that producers feeding a full queue do
  // not contend with its writer for mu_. 0 once closed (push then reports it).
  std::atomic<std::size_t> queued_hint_{0};
  std::uint64_t written_ = 0;  // bytes written since the start
  bool writing_ = false;
  bool in_write_ = false;  // the writer is using the queue without the lock
  bool closed_ = false;
  std::string error_;

  // Strand-owned writer state.
  std::size_t tls_again_ = 0;  // size of a TLS write to repeat (it would have blocked)
  bool close_when_drained_ = false;
};

}  // namespace velmora::p2p::relay
