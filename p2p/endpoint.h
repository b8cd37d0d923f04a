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
//
// The endpoint's configuration and dial targets are in p2p/endpoint_config.h,
// its connection, stream and close-information types in
// p2p/endpoint_connection.h; this header includes both.
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keys/keys.h"
#include "p2p/endpoint_config.h"
#include "p2p/endpoint_connection.h"
#include "rt/result.h"
#include "rt/runtime.h"

namespace velmora::p2p {

namespace detail {
class Engine;
class Conn;
struct ConnRef;
struct StreamState;
}  // namespace detail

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
