#pragma once
// Client of a velmora-relay server: one session to the configured relay,
// re-established with back-off until close(). The session proves this node's
// key by signing the server's challenge; once the relay accepts it the client
// is "online" and exchanges packets with other nodes, each addressed by the
// other node's public key.
//
// "https://" relays use TLS with the system's certificate authorities and a
// check of the host name, always. The environment variable
// VELMORA_RELAY_CA_FILE, when set, names one more PEM file of trusted
// authorities (for test relays with their own CA); it is read by create().
// "http://" is plain TCP, meant for local tests.
#include <asio.hpp>
#include <gnutls/gnutls.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "keys/keys.h"
#include "p2p/relay_channel.h"
#include "rt/result.h"

namespace velmora::p2p {

struct RelayUrl {
  std::string scheme;  // "http" or "https"
  std::string host;    // name or address literal (IPv6 without brackets)
  std::uint16_t port = 0;
  bool tls() const { return scheme == "https"; }
  // Host header value: host, bracketed for IPv6, with ":port" unless it is the scheme's default.
  std::string authority() const;
};

// Accepts "http://host[:port][/]" and "https://host[:port][/]" (scheme and
// host case-insensitive; default ports 80 and 443; IPv6 literals in brackets).
// Anything else is an error whose text says what is wrong.
Result<RelayUrl> parse_relay_url(std::string_view url);

class RelayClient : public std::enable_shared_from_this<RelayClient> {
 public:
  // `packet` is valid only during the call.
  using PacketHandler = std::function<void(const PublicKey& from, std::span<const std::uint8_t> packet)>;
  using PeerGoneHandler = std::function<void(const PublicKey& peer)>;

  // Largest packet send() takes, and how many bytes may wait in the queue.
  static constexpr std::size_t kMaxPacket = relay::kMaxPacketSize;
  static constexpr std::size_t kQueueLimit = 2 * 1024 * 1024;

  // url: "http://host:port[/]" or "https://host[:port][/]". An unparsable URL
  // (or a key whose public half does not match its seed, or unusable TLS
  // trust settings) is an error whose text says why. Handlers are called on
  // `io`'s threads, one at a time. Nothing happens before start().
  static Result<std::shared_ptr<RelayClient>> create(asio::io_context& io, const NodeKey& key, std::string url,
                                                     PacketHandler on_packet, PeerGoneHandler on_gone = {});
  ~RelayClient();
  RelayClient(const RelayClient&) = delete;
  RelayClient& operator=(const RelayClient&) = delete;

  // Connects, and reconnects with back-off (0.25 s doubling to 10 s, jittered)
  // after every failure or lost session, until close(). Idempotent.
  void start();
  // True while an authenticated session is up.
  bool online() const;
  // Blocks until online or `t` has passed; returns online(). Not on io's threads.
  bool wait_online(std::chrono::milliseconds t);
  // Called with true when a session is authenticated and false when it ends
  // (on io's threads). Replaces the previous callback.
  void on_online_change(std::function<void(bool)> cb);
  // Queues one packet (1..65535 bytes) for `to`; never blocks; false when
  // offline, the packet is empty or too big, or the queue is full.
  // Callable from any thread. Frames queued together go out in one write.
  bool send(const PublicKey& to, std::span<const std::uint8_t> packet);
  const std::string& url() const { return url_; }
  // While online the client sends the relay a keep-alive this often
  // (relay::kKeepAliveInterval unless changed; call before start()).
  void set_keep_alive_interval(std::chrono::milliseconds every) { keep_alive_ = every; }
  // Ends the session, the reconnect loop and every timer; idempotent; any
  // thread. online() is false from then on and no handler is called any more
  // (one already running on another thread finishes). The client keeps
  // itself alive while started: call close() to let it go.
  void close();

  // Why the last connection attempt or session ended ("" before any).
  std::string last_error() const;
  struct Stats {
    std::uint64_t sessions = 0;    // sessions that went online
    std::uint64_t malformed = 0;   // sessions the relay ended with a malformed or unexpected frame
    std::uint64_t sent = 0;        // packets queued by send()
    std::uint64_t received = 0;    // packets handed to the packet handler
  };
  Stats stats() const;

 private:
  struct Tag {};

 public:
  RelayClient(Tag, asio::io_context& io, const NodeKey& key, RelayUrl parsed, std::string url,
              PacketHandler on_packet, PeerGoneHandler on_gone);

 private:
  asio::awaitable<void> run(std::shared_ptr<RelayClient> self);
  asio::awaitable<bool> session();
  asio::awaitable<Status> establish(std::shared_ptr<relay::Channel> ch, relay::FrameReader& reader);
  asio::awaitable<Status> pump(std::shared_ptr<relay::Channel> ch, relay::FrameReader& reader);
  void set_online(bool on);
  void set_error(std::string why);
  void stop_on_strand();
  void keep_alive(std::shared_ptr<asio::steady_timer> timer, std::shared_ptr<relay::Channel> ch);

  asio::io_context& io_;
  relay::Channel::Strand strand_;
  std::array<std::uint8_t, 64> sign_key_{};
  PublicKey public_key_{};
  RelayUrl relay_;
  std::string url_;
  PacketHandler on_packet_;
  PeerGoneHandler on_gone_;
  gnutls_certificate_credentials_t cred_ = nullptr;

  std::atomic<bool> started_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> online_{false};

  mutable std::mutex mu_;  // guards online_ changes, on_online_, last_error_
  std::condition_variable online_cv_;
  std::function<void(bool)> on_online_;
  std::string last_error_;
  std::mutex live_mu_;
  std::shared_ptr<relay::Channel> live_;  // the authenticated session, for send()

  // Strand-owned.
  asio::steady_timer backoff_timer_;
  asio::steady_timer watchdog_;
  asio::ip::tcp::resolver resolver_;
  std::shared_ptr<relay::Channel> current_;
  bool setup_timed_out_ = false;
  std::chrono::milliseconds keep_alive_ = relay::kKeepAliveInterval;

  std::atomic<std::uint64_t> sessions_{0}, malformed_{0}, sent_{0}, received_{0};
};

}  // namespace velmora::p2p
