#pragma once
// The relay server: accepts connections over HTTP(S) within the limits per
// address (p2p/relay/address_limits.h), runs a session for each
// (p2p/relay/client_session.h), keeps the table of authenticated sessions by
// key that they forward packets through, and answers UDP address probes on
// the same port number (p2p/relay/probe_responder.h).
#include <asio.hpp>
#include <gnutls/gnutls.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "keys/keys.h"
#include "platform/fd.h"
#include "rt/result.h"

namespace velmora::p2p::relay {
class QueueBudget;
}

namespace velmora::p2p::relay::server {

class AddressLimits;
class Episode;
class ProbeResponder;
class Session;

struct ServerOptions {
  asio::ip::tcp::endpoint listen;
  std::string cert_file;  // both set: HTTPS; both empty: plain HTTP
  std::string key_file;
  std::uint64_t rate_bytes_per_s = 0;  // per client, what it sends; 0 = unlimited
  // Connections from one source address (an IPv6 /64 counts as one address).
  std::size_t max_per_address = 64;
  // Connections in all; 0: the descriptor limit (RLIMIT_NOFILE) less a reserve.
  std::size_t max_connections = 0;
  // An authenticated session that sends nothing for this long is closed.
  std::chrono::milliseconds idle_timeout{120000};
  // Bytes queued toward sessions: in all, and for one session at most (what
  // does not fit is dropped). A session gets less than its most while the
  // budget is filling: see p2p::relay::QueueBudget.
  std::size_t queue_budget = 96 * 1024 * 1024;
  std::size_t session_queue = 1024 * 1024;
};

class Server {
 public:
  // Binds the TCP listener and the UDP probe socket (same port number; with
  // port 0 the system picks one free for both) and loads the certificate.
  static Result<std::unique_ptr<Server>> create(asio::io_context& io, const ServerOptions& options);
  ~Server();

  // The URL nodes use, e.g. "http://127.0.0.1:4431".
  std::string url() const;
  // Connections served at once at most.
  std::size_t connection_limit() const;
  void start();
  // Stops accepting and answering probes (sessions end with the io_context).
  void stop();

  struct Stats {
    std::uint64_t sessions = 0;   // connections accepted
    std::uint64_t refused = 0;    // authentication failures
    std::uint64_t malformed = 0;  // sessions ended by a malformed or unexpected frame
    std::uint64_t turned_away = 0;  // connections closed at once: over the limits
    std::uint64_t evicted = 0;      // connections closed to make room for another address
    std::uint64_t idle = 0;         // sessions closed for silence
    std::uint64_t stalled = 0;      // sessions closed for not reading what they were sent
  };
  Stats stats() const;

  // ---- used by sessions ----
  const ServerOptions& options() const { return options_; }
  gnutls_certificate_credentials_t credentials() const { return cred_; }
  void count_refused() { refused_.fetch_add(1, std::memory_order_relaxed); }
  void count_malformed() { malformed_.fetch_add(1, std::memory_order_relaxed); }
  void count_idle() { idle_.fetch_add(1, std::memory_order_relaxed); }
  void count_stalled() { stalled_.fetch_add(1, std::memory_order_relaxed); }
  void count_ended() { ended_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t next_generation() { return generation_.fetch_add(1, std::memory_order_relaxed) + 1; }
  // Makes `s` the session of its key; an older session of that key is closed.
  void add(const std::shared_ptr<Session>& s);
  // Removes `s` if it is still the session of its key and tells the clients
  // that sent to it that it is gone.
  void remove(Session* s);
  std::shared_mutex& table_mutex() { return mu_; }
  // Under table_mutex(): the session of `key`, or null.
  Session* find_locked(const PublicKey& key) const;

 private:
  Server(asio::io_context& io, ServerOptions options);
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> report_loop();
  void open_spares();
  void close_spares();

  asio::io_context& io_;
  ServerOptions options_;
  gnutls_certificate_credentials_t cred_ = nullptr;
  asio::ip::tcp::acceptor acceptor_;
  std::unique_ptr<ProbeResponder> probes_;

  mutable std::shared_mutex mu_;
  std::unordered_map<PublicKey, std::shared_ptr<Session>, PublicKeyHash> by_key_;

  std::shared_ptr<AddressLimits> limits_;
  std::shared_ptr<p2p::relay::QueueBudget> budget_;
  std::unique_ptr<Episode> accept_failures_, turned_away_;
  std::atomic<bool> stopping_{false};
  std::mutex spares_mu_;
  std::vector<platform::UniqueFd> spares_;

  std::atomic<std::uint64_t> sessions_{0}, refused_{0}, malformed_{0}, generation_{0}, idle_{0}, stalled_{0};
  std::atomic<std::uint64_t> ended_{0};  // sessions ended since the last look (memory to give back)
};

// Log target of the relay program's events.
inline constexpr std::string_view kLogTarget = "velmora_relay";

}  // namespace velmora::p2p::relay::server
