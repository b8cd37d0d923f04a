#pragma once
// The byte stream a relay session runs on: one TCP connection, plain or TLS,
// with an outgoing queue that any thread may fill.
#include <asio.hpp>
#include <gnutls/gnutls.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "keys/keys.h"
#include "p2p/relay_codec.h"
#include "p2p/relay_queue.h"
#include "platform/stream_io.h"
#include "rt/result.h"

namespace velmora::p2p::relay {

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
  long raw_write(const platform::streamio::Piece* iov, int count);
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
