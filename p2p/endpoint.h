#pragma once
// Peer-to-peer QUIC endpoint (ngtcp2 + GnuTLS).
//
// An Endpoint is bound to the node's Ed25519 key and an ordered ALPN list. It
// owns one UDP socket per address family (on a port its key names, see
// stable_port) and, unless relays
// are disabled, one session to the relay server. Peers are identified by their
// 32-byte public keys: TLS 1.3 with raw public keys on both sides (RFC 7250),
// client authentication mandatory. The dialler checks that the server proved
// the dialled key; the acceptor learns the client's key from the handshake.
//
// Paths live below QUIC: every connection has a fixed virtual remote address
// inside ngtcp2, and each QUIC packet goes out over the peer's current path,
// a known direct UDP address, else the relay (packets addressed by key).
//
// Threading: one network thread per endpoint owns every QUIC state; all
// methods below are safe from any thread (tasks on the runtime, or the
// adapter thread for send_datagram) and post their work to it.
//
// Typical use (inside rt::Task coroutines):
//   auto ep = Endpoint::bind(cfg);                       // Result<shared_ptr<Endpoint>>
//   auto c = co_await ep->connect({peer_key, {}, {addr}}, "velmora/vnet/0");
//   c->send_datagram(bytes);                             // returns at once
//   auto d = co_await c->recv_datagram();                // Result<std::vector<uint8_t>>
//   while (auto inc = co_await ep->accept()) {           // nullopt once closed
//     auto conn = co_await inc->accept();                // handshake; Result<Connection>
//     conn->alpn(); conn->remote_key();
//   }
//   auto s = co_await conn.open_bi();  co_await s->write_all(b); co_await s->finish();
//   auto reply = co_await s->read_to_end(4096);          // error when longer
//   conn.close(2, "removed");  auto info = co_await conn.closed();
//
// Every connection has a handshake time-out of 10 s and an idle time-out of
// 30 s with keep-alive pings. Closing the endpoint ends every connection and
// makes accept() yield nullopt. Dropping the last handle of a connection closes
// it with code 0 and an empty reason.
#include <asio/ip/network_v4.hpp>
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
#include "p2p/admission.h"
#include "p2p/path_kind.h"
#include "rt/result.h"
#include "rt/runtime.h"

namespace velmora::p2p {

namespace detail {
class Engine;
class Conn;
struct ConnRef;
struct StreamState;
}  // namespace detail

// The TLS key-exchange groups offered, in preference order, by name:
// "X25519", "secp256r1", "secp384r1" are available; any other name (such as
// "X25519MLKEM768") makes binding fail with a text that says so.
struct CryptoProvider {
  std::vector<std::string> groups;
};

// The UDP port an endpoint of this key binds when it is given no addresses:
// the same on every start, spread over 20000..29999 (below the range the
// system hands out for ports of its own choosing, above the usual fixed
// service ports).
inline constexpr std::uint16_t kStablePortFirst = 20000;
inline constexpr std::uint16_t kStablePortCount = 10000;
std::uint16_t stable_port(const PublicKey& key);

struct EndpointConfig {
  NodeKey key;
  std::vector<std::string> alpns;                 // in preference order; at least one
  std::shared_ptr<const CryptoProvider> crypto;   // null: X25519, secp256r1, secp384r1
  std::optional<std::string> relay_url;           // nullopt: relays disabled
  // LAN discovery by multicast DNS under this service name (empty: off).
  std::string lan_service;
  // Addresses to bind; empty: 0.0.0.0 and [::] on the key's own port
  // (stable_port), each on any free port when that one is taken.
  std::vector<asio::ip::udp::endpoint> bind_addrs;
  // Networks that never carry a direct path: addresses in them are neither
  // offered, nor probed, nor answered. A network that this host routes into
  // a tunnel over its own connections belongs here: a "direct" path into it
  // would run inside the very connection it is meant to carry, where probes
  // can still come back while the connection's own packets go round in
  // circles and are lost.
  std::vector<asio::ip::network_v4> no_direct_nets;
  // Limits on new incoming handshakes, checked before any state is made for
  // them (see p2p/admission.h). Peers whose connection on the first ALPN
  // stayed up a few seconds count as known and keep a share of the slots.
  AdmissionLimits admission;
};

// Where to dial: the peer's key, optionally its relay and known direct
// addresses. With a direct address the packets go there; without one they go
// through the endpoint's own relay session (relay_url is informational: an
// endpoint holds one session, to the relay it was bound with).
struct DialTarget {
  PublicKey key{};
  std::optional<std::string> relay_url;
  std::vector<asio::ip::udp::endpoint> direct_addrs;
};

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

// What a read watch's callback asks for next (see Endpoint::watch_readable).
enum class ReadAgain {
  Stop,       // the watch ends
  OnArrival,  // everything waiting was taken: run again once more arrives
  Soon,       // more is waiting: run again after the thread's other work
};

// A descriptor watched from an endpoint's network thread (see
// Endpoint::watch_readable).
class ReadWatch {
 public:
  virtual ~ReadWatch() = default;
  // Ends the watch: once it returns, the callback is not running and is never
  // called again, so it must not be called from inside the callback.
  virtual void cancel() = 0;
};

class Endpoint {
 public:
  // Counters of input dropped as malformed or unroutable.
  struct Stats {
    std::uint64_t dropped_packets = 0;  // UDP or relayed packets that fit no connection / failed to parse
    std::uint64_t refused_incoming = 0; // attempts refused (accept backlog full, endpoint closing)
    // Datagrams taken by send_datagram and then dropped, because their
    // connection could not send them (its congestion window stayed full).
    std::uint64_t dropped_datagrams = 0;
    std::uint64_t refused_handshakes = 0;  // new handshakes refused by admission (limits, bad tokens)
    std::uint64_t retried_handshakes = 0;  // new handshakes answered with a Retry
    // UDP packets lost because the socket had no buffer room (EAGAIN, ENOBUFS).
    std::uint64_t udp_send_dropped = 0;
  };

  // Binds the sockets, starts the network thread and, with a relay URL,
  // the relay session (an unparsable URL fails here, before any traffic).
  // Does not wait for the relay: see relay_online().
  static Result<std::shared_ptr<Endpoint>> bind(EndpointConfig cfg);
  ~Endpoint();

  rt::Task<Result<Connection>> connect(DialTarget target, std::string alpn);
  // The next incoming attempt; nullopt once the endpoint is closed.
  rt::Task<std::optional<Incoming>> accept();

  // Ends every connection (peers see "endpoint closed") and accept().
  void close();
  bool is_closed() const;

  const PublicKey& public_key() const;
  bool relays_enabled() const;
  bool relay_online() const;
  // The bound UDP addresses (unspecified addresses as bound, with their ports).
  std::vector<asio::ip::udp::endpoint> local_addrs() const;
  Stats stats() const;

  // Runs `on_readable` on the network thread whenever `fd` has become
  // readable, until it returns ReadAgain::Stop or the watch is cancelled.
  // It must never block and should return quickly: the thread learns only of
  // new arrivals, so it either takes everything waiting or asks to run again
  // soon. Datagrams it sends leave from that thread without waking another
  // one. `fd` stays the caller's (the watch waits on a duplicate). Fails
  // when it cannot be duplicated.
  Result<std::shared_ptr<ReadWatch>> watch_readable(int fd, std::function<ReadAgain()> on_readable);

  // Signs of life, for whoever dials again after failures, both called on
  // the network thread (quick, never waiting, never back into this
  // endpoint's blocking calls), replacing earlier ones:
  // - `seen`: a peer with which no connection is established showed that
  //   it is there (a packet from it through the relay, or from its address,
  //   that belongs to no connection of ours), at most once a second per key;
  // - `woke`: this node was away (its process stopped, or the computer
  //   asleep) and is back; its connections have been asked for an
  //   acknowledgement, and the peers it had connections with were told.
  void on_life_signs(std::function<void(const PublicKey&)> seen, std::function<void()> woke);

  explicit Endpoint(std::shared_ptr<detail::Engine> e);

 private:
  std::shared_ptr<detail::Engine> e_;
};

}  // namespace velmora::p2p
