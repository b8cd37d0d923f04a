#pragma once
// The handles of the endpoint's connections: an established connection, an
// incoming attempt, a bidirectional stream, and what a connection reports
// (its path, its origin, how it ended). Every handle posts its work to the
// endpoint's network thread and is safe from any thread.
#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keys/keys.h"
#include "p2p/path_kind.h"
#include "rt/result.h"
#include "rt/runtime.h"

namespace velmora::p2p {

namespace detail {
struct ConnRef;
struct StreamState;
}  // namespace detail

// The path a connection's packets currently take, with its RTT estimate.
struct PathSnapshot {
  PathKind kind = PathKind::Unknown;
  std::optional<std::chrono::nanoseconds> rtt;
};

// Where an incoming connection came from: the path of its first packet (a
// direct UDP address, or the relay). Unknown for a connection this endpoint
// dialled.
struct ConnOrigin {
  PathKind kind = PathKind::Unknown;
  asio::ip::udp::endpoint addr;  // Direct
};

// How a connection ended. `text` is the human-readable form used in logs and
// error results ("closed by peer: code 2 \"removed\"", "timed out", ...).
struct CloseInfo {
  enum class Origin { Local, Peer, TimedOut, EndpointClosed, Failed };
  Origin origin = Origin::Failed;
  std::optional<std::uint64_t> app_code;  // application close code, when there was one
  std::string reason;                     // application reason bytes (may be empty)
  std::string text;
  // A stateless reset ended it: the peer no longer knows the connection
  // (it restarted), and is there to be dialled again at once.
  bool reset = false;
};

// One bidirectional stream (both halves).
class BiStream {
 public:
  // Queues all of `data` and waits until the peer's flow control has taken it.
  rt::Task<Status> write_all(std::span<const std::uint8_t> data);
  // Ends the sending half (FIN).
  rt::Task<Status> finish();
  // Reads the receiving half to its end; an error when it holds more than
  // `limit` bytes ("stream longer than {limit} bytes"), is reset or the
  // connection ends first.
  rt::Task<Result<std::vector<std::uint8_t>>> read_to_end(std::size_t limit);
  std::int64_t id() const;

  BiStream() = default;
  explicit BiStream(std::shared_ptr<detail::StreamState> s) : s_(std::move(s)) {}

 private:
  std::shared_ptr<detail::StreamState> s_;
};

// Receives a connection's datagrams as they arrive, those of one turn of
// the network thread together, in arrival order (see
// Connection::set_datagram_handler). The handler may move them away; an
// empty vector with room that it leaves in a datagram's place is the
// buffer the endpoint reads a later datagram into.
using DatagramHandler = std::function<void(std::span<std::vector<std::uint8_t>>)>;

// A shared handle to an established connection. Copies denote the same
// connection; == compares identity.
class Connection {
 public:
  Connection() = default;
  explicit Connection(std::shared_ptr<detail::ConnRef> r) : r_(std::move(r)) {}

  const PublicKey& remote_key() const;
  const std::string& alpn() const;

  // Queues one unreliable datagram; never blocks. Errors at once: too large
  // for the connection, connection closed, or send queue full.
  Status send_datagram(std::span<const std::uint8_t> data) const;
  // Largest datagram payload send_datagram takes.
  std::size_t max_datagram_size() const;
  // The next datagram, in arrival order; an error with the close text once
  // the connection has ended.
  rt::Task<Result<std::vector<std::uint8_t>>> recv_datagram() const;
  // Hands every datagram from now on to `fn` instead of recv_datagram: on
  // the endpoint's network thread at the end of the turn in which it
  // arrived, without waking any other thread. Datagrams already waiting go
  // to `fn` first, on the calling thread; calls for the connection never
  // overlap and keep arrival order. `fn` must return quickly and never wait
  // for the network (it may send datagrams). An empty `fn` goes back to
  // queueing; once set_datagram_handler returns, the previous handler is not
  // running and is never called again, so it must not be called from inside
  // a handler.
  void set_datagram_handler(DatagramHandler fn) const;

  rt::Task<Result<BiStream>> open_bi() const;
  rt::Task<Result<BiStream>> accept_bi() const;

  // Closes with an application code and reason that the peer sees.
  void close(std::uint64_t code, std::string_view reason) const;
  // Waits until the connection has ended, for any reason.
  rt::Task<CloseInfo> closed() const;
  std::optional<CloseInfo> close_info() const;

  PathSnapshot path() const;
  // Fixed once the connection has been accepted.
  ConnOrigin origin() const;

  explicit operator bool() const { return r_ != nullptr; }
  bool operator==(const Connection& o) const;
  bool operator!=(const Connection& o) const { return !(*this == o); }

 private:
  std::shared_ptr<detail::ConnRef> r_;
};

// An incoming connection attempt (a client's first packet arrived).
class Incoming {
 public:
  explicit Incoming(std::shared_ptr<detail::ConnRef> r) : r_(std::move(r)) {}
  // Completes the handshake; the error carries the handshake's failure text.
  // Dropping an Incoming without accepting it refuses the attempt.
  rt::Task<Result<Connection>> accept();

 private:
  std::shared_ptr<detail::ConnRef> r_;
};

}  // namespace velmora::p2p
