#pragma once
// Internals of the QUIC endpoint: a connection's state (Conn), its streams
// and the handle users hold; the network thread that owns them is in
// engine.h. Only p2p/*.cpp include this.
#include <asio/steady_timer.hpp>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <netinet/in.h>

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/endpoint.h"
#include "p2p/packet_path.h"
#include "p2p/packet_seal.h"
#include "p2p/path_manager.h"
#include "p2p/send_guard.h"
#include "p2p/tls.h"
#include "p2p/udp_bind.h"

namespace velmora::p2p::detail {

inline constexpr std::size_t kCidLen = 16;
inline constexpr std::size_t kMaxUdpPayload = 1200;
static_assert(kMaxUdpPayload <= UdpBind::kMaxPacket);
// Short header (1 + cid + 4-byte packet number) + AEAD tag + DATAGRAM frame
// header (type + 2-byte length) around the payload.
inline constexpr std::size_t kMaxDatagram = kMaxUdpPayload - (1 + kCidLen + 4) - 16 - 3;
inline constexpr std::size_t kDatagramQueue = 2048;      // send queue
inline constexpr std::size_t kDatagramRecvQueue = 4096;  // received, not yet taken by the reader
inline constexpr std::size_t kDatagramTake = 256;  // taken from the send queue at once
inline constexpr std::size_t kDatagramPool = 512;  // spent buffers kept for reuse
inline constexpr std::size_t kStreamBufferCap = 1 << 20;

// The largest receive window ngtcp2 may grow a stream's to.
inline constexpr std::uint64_t kMaxStreamWindow = 2 << 20;

// The smallest congestion window ngtcp2 sets: packets in flight without an
// anchor (see SendGuard) below this much cannot fill a window.
inline constexpr std::size_t kAnchorAfter = 2 * kMaxUdpPayload;

// Packets one flush writes at most before it lets other work in.
inline constexpr std::size_t kMaxPktsPerFlush = 256;

// How far ahead of its pacing time ngtcp2 lets a packet go.
inline constexpr ngtcp2_duration kPacingAllowance = NGTCP2_MILLISECONDS;
inline constexpr ngtcp2_duration kHandshakeTimeout = 10ull * NGTCP2_SECONDS;
inline constexpr ngtcp2_duration kIdleTimeout = 30ull * NGTCP2_SECONDS;
inline constexpr ngtcp2_duration kKeepAlive = 10ull * NGTCP2_SECONDS;

// A connection whose datagrams have waited this long for room in the
// congestion window, probes and all, is taken for broken.
inline constexpr ngtcp2_duration kStallLimit = 5ull * NGTCP2_SECONDS;
// The earliest first probe of a connection held back by its window.
inline constexpr ngtcp2_duration kMinTailProbe = 2 * NGTCP2_MILLISECONDS;

inline ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

inline std::string cid_key(const std::uint8_t* d, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(d), n);
}

struct StreamState {
  std::weak_ptr<Conn> conn;
  std::int64_t id = -1;
  // Owned by the network thread.
  std::deque<std::vector<std::uint8_t>> chunks;  // kept until the stream ends (ngtcp2 may resend)
  std::size_t chunk = 0, chunk_off = 0;          // next byte to hand to ngtcp2
  bool fin_wanted = false, fin_sent = false, blocked = false, write_dead = false;
  std::vector<std::function<void(Status)>> write_waiters;  // completed when everything is handed over
  std::function<void(Status)> finish_waiter;
  std::vector<std::uint8_t> recv;
  bool recv_fin = false, recv_overflow = false;
  std::optional<std::string> recv_error;
  std::size_t read_limit = 0;
  std::function<void(Result<std::vector<std::uint8_t>>)> read_waiter;

  bool has_pending() const { return !write_dead && !blocked && (chunk < chunks.size() || (fin_wanted && !fin_sent)); }
};

class Engine;

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  enum class State { Handshaking, Established, Closing, Closed };

  Conn(std::shared_ptr<Engine> eng, bool server, std::uint64_t serial);
  ~Conn();

  // ---- any thread ----
  std::weak_ptr<Engine> engine;
  const bool server;
  const std::uint64_t serial;
  PublicKey remote_key{};  // set before `handshake` fires
  std::string alpn;        // set before `handshake` fires
  ConnOrigin origin;       // server side: set before `handshake` fires
  rt::OneShot<std::optional<std::string>> handshake;  // nullopt: established; else the failure text
  rt::OneShot<CloseInfo> closed;
  // Set once `closed` has fired: the senders' check, without its lock.
  std::atomic<bool> ended{false};
  rt::AsyncQueue<std::vector<std::uint8_t>> dgrams_in{kDatagramRecvQueue};
  // Takes received datagrams in place of dgrams_in once set (see
  // Connection::set_datagram_handler); called with handler_mu held.
  std::mutex handler_mu;
  DatagramHandler dgram_handler;  // guarded by handler_mu
  rt::AsyncQueue<std::shared_ptr<StreamState>> streams_in{64};
  std::atomic<std::size_t> max_dgram{0};
  std::atomic<std::uint32_t> recv_fast{0};  // datagram reads taken without a wait
  std::mutex out_mu;
  std::deque<std::vector<std::uint8_t>> dgrams_out;  // guarded by out_mu
  std::uint64_t dgrams_queued = 0;  // datagrams ever put in dgrams_out (guarded by out_mu)
  // Spent datagram buffers, reused by the sender (guarded by out_mu).
  std::vector<std::vector<std::uint8_t>> dgram_pool;
  std::atomic<bool> flush_posted{false};
  mutable std::mutex path_mu;
  PacketPath path;  // written on the network thread under path_mu (which that thread reads without)
  std::atomic<std::uint64_t> rtt_ns{0};
  std::atomic<std::uint64_t> direct_rtt_ns{0};  // probe RTT of the direct path in use

  // Runs `fn` on the network thread (dropped when the engine is gone).
  void post(std::function<void()> fn);
  // Asks the network thread to send queued data.
  void kick();

  // ---- network thread only (each checks that it runs there) ----
  void drain();  // a kick's turn of its own: flushes while datagrams keep going out
  // Established, with stream `id` still open.
  bool stream_open(std::int64_t id) const;
  Result<std::shared_ptr<StreamState>> open_stream();
  // Completes the stream's read when it can: its end came, it failed, or it
  // outgrew its limit (then refused).
  void check_read(StreamState& s);

 private:
  friend class Engine;
  friend struct ConnRef;
  friend struct ConnCallbacks;  // engine_callbacks.cpp
  bool on_net_thread() const;
  Engine* const owner_;  // the engine `engine` names, compared with Engine::running_

  // Network thread only, from here on: written and read by the engine, its
  // callbacks and the work posted to it, with no lock.

  // What the connection is in the middle of: read as a State
  // (`c.state == Conn::State::Established`), changed only by set_state.
  class StateCell {
   public:
    operator State() const { return v_; }

   private:
    friend class Conn;
    State v_ = State::Handshaking;
  };
  StateCell state;
  // The one place `state` changes. Allowed: Handshaking -> Established (the
  // handshake completed), Handshaking or Established -> Closing (a close of
  // ours to resend) or Closed, Closing -> Closed. Anything else is a fault,
  // stopped in debug and sanitizer builds.
  void set_state(State next);
  ngtcp2_conn* qc = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref conn_ref{};
  sockaddr_in6 vlocal{}, vremote{};
  ngtcp2_path vpath{};
  std::vector<std::string> cids;  // connection IDs routed to this connection
  PublicKey expected_key{};       // client: the dialled key
  std::string tls_failure;        // why our verify callback refused the peer
  bool hs_completed = false;
  bool reset_by_peer = false;  // a stateless reset ended the connection
  // 1-RTT keys kept for protecting packets off the network thread
  // (packet_seal.h); empty on a suite that is not handled there.
  struct SealKeys {
    gnutls_cipher_algorithm_t cipher = GNUTLS_CIPHER_UNKNOWN;
    std::shared_ptr<const HeaderKey> tx_hp;
    // The send keys by the ngtcp2 cipher handle they were installed with.
    std::vector<std::pair<const void*, std::shared_ptr<const PacketKey>>> tx;
    // The first send key, until its handle is seen (ngtcp2 installs it).
    std::shared_ptr<const PacketKey> tx_first;
    int rx_updates = 0;  // key updates of the receive side so far
  };
  SealKeys seal_keys;
  // The receive keys, shared with the UDP reader threads (by connection ID).
  std::shared_ptr<OpenKeys> open_keys = std::make_shared<OpenKeys>();
  // The send key installed with cipher handle `h`.
  // (Null when none; the pointer stays valid while seal_keys keeps it.)
  const std::shared_ptr<const PacketKey>* tx_key_for(const void* h);
  const void* last_tx_handle = nullptr;  // the handle tx_key_for found last, and its key
  const std::shared_ptr<const PacketKey>* last_tx_key = nullptr;
  std::optional<asio::steady_timer> timer;
  // When the armed timer fires (UINT64_MAX: not armed for ngtcp2's expiry).
  // A later expiry leaves it alone: re-arming costs a system call, and an
  // early wake-up only looks again.
  ngtcp2_tstamp timer_at = UINT64_MAX;
  std::map<std::int64_t, std::shared_ptr<StreamState>> streams;
  std::vector<std::uint8_t> close_pkt;  // resent while closing
  // Datagrams read in the current input batch, handed over together (one
  // wake-up of the reader per batch instead of one per datagram): the first
  // rx_n slots. The slots keep their buffers from batch to batch, so a
  // datagram costs no allocation once a handler gives buffers back.
  std::vector<std::vector<std::uint8_t>> rx_batch;
  std::size_t rx_n = 0;
  // Datagrams taken from dgrams_out in one go (one lock per batch, not per
  // datagram), and their spent buffers on the way back to dgram_pool.
  std::deque<std::vector<std::uint8_t>> tx_dgrams;
  std::vector<std::vector<std::uint8_t>> tx_spent;
  // Moves spent buffers back and, when tx_dgrams is empty, takes the next
  // batch of queued datagrams.
  void take_datagrams();
  // Drops every datagram waiting to be sent (their buffers kept for reuse);
  // returns how many.
  std::size_t drop_queued();
  // Data waits to be written (held back by congestion control or pacing).
  bool has_output();
  // No room for another datagram in the congestion window. `room`: the
  // caller's estimate of the room left, never more than the real room;
  // looked up (and updated) only when it is too small to tell.
  bool window_full(std::uint64_t& room);
  // Debug event with the send state: congestion window, bytes in flight,
  // queued datagrams, the next deadline (at most once a second unless
  // `always`).
  void log_send_state(std::string_view why, bool always = false);
  // The stream's state, made on first use.
  std::shared_ptr<StreamState> stream(std::int64_t id);
  bool flush_due = false;  // flushed when the current network-thread turn ends
  int close_resends = 0;
  // The anchor (see SendGuard): a stream of its own, opened on first use,
  // that carries no data, only credit updates, which ngtcp2 resends and
  // which arm its probe time-out.
  std::int64_t anchor_stream = -1;
  std::uint64_t anchor_granted = 0;  // credit announced on it so far
  bool anchor_refused = false;       // the peer reset it: no anchors then
  // Hold, tail probe, anchor and stall of the datagrams (send_guard.h).
  SendGuard guard{{kAnchorAfter, kStallLimit, kMinTailProbe}};
  // Asked for by the direct paths or on waking up: the next flush sends a
  // PING, through the relay too (the guard's to decide; see SendGuard::begin).
  bool ping_wanted = false;
  std::uint64_t dgrams_moved = 0;  // datagrams sent and received (idle check)
  // When the send state was last written to the debug log (at most once a
  // second per connection while data is held back).
  std::chrono::steady_clock::time_point debug_at{};
  // Direct-path candidates and probes, and the evidence for them: packets
  // sent on the direct path, packets received per source (path manager).
  paths::ConnPaths paths;
  // Admission (engine_admission.cpp): a server-side handshake counted as
  // in progress, and when the connection was established.
  bool pending_hs = false;
  PacketPath admitted_from;  // where its first Initial came from
  bool admitted_validated = false;  // with a valid Retry token
  std::chrono::steady_clock::time_point established_at{};
  // While handshaking: when its last packet came in.
  std::chrono::steady_clock::time_point last_in{};
};

// Code that only the network thread may run checks that it does, in debug
// builds and in the sanitizer build (VELMORA_THREAD_CHECKS): connection
// state is the network thread's alone, with no lock.
[[noreturn]] void wrong_thread(const char* function);
#if !defined(NDEBUG) || defined(VELMORA_THREAD_CHECKS)
#define P2P_NET_THREAD_ONLY(engine) ((engine).on_net_thread() ? (void)0 : ::velmora::p2p::detail::wrong_thread(__func__))
#else
#define P2P_NET_THREAD_ONLY(engine) ((void)0)
#endif

// The callbacks given to ngtcp2 and GnuTLS (engine_callbacks.cpp).
// Set by the decrypt callback when a packet decrypts (network thread).
extern thread_local bool g_decrypted;
// Where flush writes a packet whose protection the UDP sender thread adds
// (set around the write; see Engine::may_defer_seal).
struct SealTarget {
  Conn* conn = nullptr;
  std::uint8_t* base = nullptr;  // the datagram being written
  std::size_t cap = 0;
  PendingSeal* seal = nullptr;
  UdpBind* bind = nullptr;  // keeps the keys for the batch
  const std::uint8_t* expect_sample = nullptr;  // the sample whose mask is left to the sender
};
extern thread_local SealTarget* g_seal_target;
// The packet being read, as the UDP reader thread opened it (or null).
extern thread_local const OpenedPacket* g_opened;
// Set by the decrypt callback when it took the payload g_opened holds.
extern thread_local bool g_opened_taken;
// Our secret hook for GnuTLS sessions (in place of the QUIC library's own,
// whose work it does too): keeps the 1-RTT keys for packet_seal.h.
int secret_cb(gnutls_session_t s, gnutls_record_encryption_level_t level, const void* rx_secret,
              const void* tx_secret, std::size_t secretlen);
ngtcp2_callbacks make_callbacks(bool server);
ngtcp2_conn* get_conn_cb(ngtcp2_crypto_conn_ref* ref);
int verify_cb(gnutls_session_t s);
// The text of a CONNECTION_CLOSE that the peer sent.
CloseInfo peer_close_info(ngtcp2_conn* qc);

// Hands datagrams to the connection's handler (handler_mu held).
void call_datagram_handler(Conn& c, std::span<std::vector<std::uint8_t>> batch);

// The handle users hold; its end releases the connection.
struct ConnRef {
  std::shared_ptr<Conn> c;
  explicit ConnRef(std::shared_ptr<Conn> x) : c(std::move(x)) {}
  ~ConnRef();
};

}  // namespace velmora::p2p::detail
