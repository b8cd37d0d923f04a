#pragma once
// Internals of the QUIC endpoint: the network thread (Engine), which owns
// the connections (conn.h), the UDP bind, the relay client and LAN
// discovery. Only p2p/*.cpp include this.
#include <asio/posix/stream_descriptor.hpp>

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "p2p/admission.h"
#include "p2p/conn.h"
#include "p2p/endpoint.h"
#include "p2p/packet_path.h"
#include "p2p/path_manager.h"
#include "p2p/relay_probe.h"
#include "p2p/tls.h"
#include "p2p/udp_bind.h"
#include "p2p/wake.h"

namespace velmora::p2p {
class RelayClient;
class Mdns;
}

namespace velmora::p2p::detail {

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  Engine() = default;
  ~Engine();
  Status start(EndpointConfig cfg);  // sockets, TLS, relay, thread
  void shutdown();                    // from Endpoint's destructor

  // ---- any thread ----
  // Posting from any thread; only the network thread runs it, which lets
  // the handlers it posts for itself skip the shared queue's lock.
  asio::io_context io{1};
  EndpointConfig cfg;  // written by start() only
  std::shared_ptr<tls::Identity> identity;
  rt::AsyncQueue<std::shared_ptr<ConnRef>> incoming{256};
  std::atomic<bool> closed{false};
  std::atomic<std::uint64_t> dropped{0}, refused{0};
  // Datagrams taken for sending and then dropped: their connection could
  // not send them (see Engine::update_held).
  std::atomic<std::uint64_t> tx_dropped{0};
  // UDP packets the socket refused for want of buffer room (tx_flush).
  std::atomic<std::uint64_t> udp_tx_dropped{0};
  // New handshakes refused by admission, and answered with a Retry.
  std::atomic<std::uint64_t> hs_refused{0}, hs_retried{0};
  std::shared_ptr<RelayClient> relay;  // written by start() only
  std::shared_ptr<Mdns> mdns;          // LAN discovery; null when off; written by start() only
  std::vector<asio::ip::udp::endpoint> local;  // written by start() only
  bool on_net_thread() const { return std::this_thread::get_id() == thread_id_; }
  // The engine whose network thread this is (null on other threads).
  static thread_local Engine* running_;

  // Descriptors watched for Endpoint::watch_readable.
  struct Watch {
    std::mutex mu;
    bool cancelled = false;             // guarded by mu
    std::function<ReadAgain()> on_readable;  // guarded by mu; runs with mu held
  };
  std::atomic<std::uint64_t> next_watch{1};

  // The stateless reset token of one of our connection IDs: derived from
  // the node key, so that the same node answers with the same token after
  // a restart (and so can end the connections its peers still hold).
  void reset_token(const std::uint8_t* cid, std::size_t len, std::uint8_t* token) const;

  // Signs of life (engine_wake.cpp; see Endpoint::on_life_signs). Network
  // thread only.
  std::function<void(const PublicKey&)> on_peer_seen;
  std::function<void()> on_woke;
  // The one entry point for a sign that `key` is there (a packet of it that
  // fits no connection, an authentic fresh probe or announcement from it):
  // told on unless a connection with it is established, at most once a
  // second per key.
  void peer_seen(const PublicKey& key);

  // Steps of the network thread's turns, told to `turn_hook` (tests watch
  // the scheduling through it; set before start(), called on the network
  // thread).
  enum class TurnEvent : std::uint8_t {
    UdpBatch,      // `n` packets handed to the sockets in one batched send
    DrainTurn,     // a connection's drain, a turn of its own that a kick posted, ran
    ExpiryPosted,  // a connection's deadline was already due: posted as a turn of its own
    TimerTurn,     // a connection's timer or posted deadline ran
    PacketWritten,  // a QUIC packet was written at time `n` (now_ts)
    PacedFrom,      // after a flush, pacing counts from time `n`
    DrainIdle,      // a drain found nothing to send and stands down
  };
  std::function<void(TurnEvent, std::size_t n)> turn_hook;
  // Packets whose protection was removed, or added, away from the network
  // thread (see packet_seal.h; tests and benchmarks read them).
  std::atomic<std::uint64_t> opened_off_thread{0};
  std::uint64_t sealed_off_thread() const { return bind_.sealed(); }
  std::uint64_t reader_engagements() const { return bind_.reader_engagements(); }
  std::uint64_t reader_hand_backs() const { return bind_.reader_hand_backs(); }
  // Starts a key update on every established connection (tests; network
  // thread): how many started one (ngtcp2 refuses while the last update
  // is not yet confirmed, or too recent).
  std::size_t update_keys_now();
  // The UDP readers read from the start, quiet or not (tests of their
  // work; set before start()).
  bool readers_always = false;
  // Packets one flush writes at most (tests lower it; set before start()).
  std::size_t max_pkts_per_flush = kMaxPktsPerFlush;
  // The congestion controller (see make_qc; tests choose one whose window
  // they can shrink at will; set before start()).
  ngtcp2_cc_algo cc_algo = NGTCP2_CC_ALGO_BBR;

  // ---- network thread only (each checks that it runs there) ----
  // Posted by Endpoint and the connection handles, or reached from ngtcp2's
  // callbacks.
  void connect(std::shared_ptr<Conn> c, DialTarget target, std::string alpn);
  void close_all();
  // Writes what the connection may send now; returns the datagrams written.
  std::size_t flush(Conn& c);
  void close_app(Conn& c, std::uint64_t code, std::string_view reason, CloseInfo::Origin origin, std::string text);
  // Takes `fd` over (a duplicate made for the watch).
  void add_watch(std::uint64_t id, int fd, std::shared_ptr<Watch> w);
  void drop_watch(std::uint64_t id);
  int on_new_cid(Conn& c, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len);
  // A datagram of the connection came in (ngtcp2's callback): kept in its
  // input batch, handed over at the end of the input step.
  void on_datagram(Conn& c, const std::uint8_t* data, std::size_t len);
  void on_remove_cid(Conn& c, const ngtcp2_cid* cid);

 private:
  // Dials by key alone while no relay is online: waits for LAN discovery to
  // name an address of the key until `deadline`, or until the relay comes
  // online; after it, goes through the relay if there is one.
  void connect_by_lan(std::shared_ptr<Conn> c, DialTarget target, std::string alpn,
                      std::chrono::steady_clock::time_point deadline);
  // Keys being looked for on the LAN by connect_by_lan, with how many dials.
  std::map<PublicKey, int> lan_dials_;
  // Whether LAN discovery keeps announcements of `k`: a key we dial or
  // hold a connection with (network thread).
  bool wants_on_lan(const PublicKey& k) const;
  // Starts the handshake on the target's first direct address, else through
  // the relay.
  void start_handshake(std::shared_ptr<Conn> c, DialTarget target, std::string alpn);
  void on_relay_packet(const PublicKey& from, std::span<const std::uint8_t> pkt);
  // Hook for packets that are not QUIC (first byte without the fixed bit):
  // path probes go here. Returns true when it consumed the packet.
  std::function<bool(std::span<const std::uint8_t>, const PacketPath&)> on_foreign_packet;

  // Waits for input on socket `i` of the bind; reads its batches.
  void arm_read(std::size_t i);
  void read_ready(std::size_t i);
  // `opened`: what the UDP reader thread opened of it (packet_seal.h).
  void on_packet(std::span<const std::uint8_t> pkt, const PacketPath& from, const OpenedPacket* opened = nullptr);
  void accept_initial(std::span<const std::uint8_t> pkt, const PacketPath& from, const ngtcp2_pkt_hd& hd);
  bool feed(Conn& c, std::span<const std::uint8_t> pkt, const PacketPath& from, const OpenedPacket* opened = nullptr);
  // A short-header packet for no connection of ours: a stateless reset
  // that ends one of ours, or a packet of a connection we no longer know
  // (a restart), answered with a reset.
  void on_unknown_short(std::span<const std::uint8_t> pkt, const PacketPath& from);
  std::array<std::uint8_t, 32> reset_secret_{};
  // Stateless resets sent: a token bucket, so that a flood of unknown
  // packets does not turn into a flood of answers.
  double reset_tokens_ = 16;
  std::chrono::steady_clock::time_point reset_refill_{};
  void after_read(Conn& c);
  void handle_error(Conn& c, int rv);
  void schedule(Conn& c);
  void on_timer(const std::shared_ptr<Conn>& c);
  // After a flush: tells the send guard whether datagrams were held back by
  // the congestion window, and does what it answers (drops the queue, gives
  // up on a stalled connection).
  void update_held(Conn& c, bool held, bool sent, bool probed, ngtcp2_tstamp ts);
  // Writes an anchor packet (see Conn::anchor_stream).
  void write_anchor(Conn& c, ngtcp2_tstamp ts);
  void terminate(Conn& c, CloseInfo info);
  void finalize(Conn& c);
  // Where flush writes the connection's next packet: on a direct path,
  // straight into the next slot of the outgoing UDP batch, which
  // send_packet then takes without a copy; else a scratch buffer.
  std::uint8_t* packet_buf(const Conn& c);
  void send_packet(Conn& c, const std::uint8_t* data, std::size_t len);
  // Whether the packet flush writes for `c` at `buf` next may leave its
  // protection to the UDP sender thread (a direct path, the bind's slot).
  bool may_defer_seal(const Conn& c, const std::uint8_t* buf) const;
  // On a UDP reader thread: opens the packets of a message that belong to
  // connections with keys for it.
  void open_message(UdpBind::Received& msg, OpenedPacket* opened, std::uint8_t* plain);
  // Queues one UDP packet (at most kMaxUdpPayload bytes) for the next batched send.
  void queue_udp(const asio::ip::udp::endpoint& to, const std::uint8_t* data, std::size_t len);
  // Sends the queued UDP packets (counts what the sockets refused).
  void tx_flush();
  void deliver_datagrams();
  Status setup_tls(Conn& c, const std::vector<std::string>& alpns);
  Status make_qc(Conn& c, const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const ngtcp2_cid* odcid, std::uint32_t version);
  void register_cid(Conn& c, const std::uint8_t* data, std::size_t len);
  // Routes `k` to nothing, if it still routes to `c`.
  void unregister_cid(const Conn& c, const std::string& k);

  // Runs `tick` on the network thread every `period` until the engine
  // closes (the arm_* functions of the engine's periodic rounds).
  void repeat(std::optional<asio::steady_timer>& timer, std::chrono::steady_clock::duration period,
              void (Engine::*tick)());

  // Admission of new handshakes (engine_admission.cpp).
  void start_admission();
  void arm_admission();
  // Weighs a new Initial. True: build the connection, for the original
  // destination ID `odcid` (the one before a Retry; `retried` then).
  bool admit_initial(const PacketPath& from, const ngtcp2_pkt_hd& hd, ngtcp2_cid& odcid, bool& retried);
  void send_retry(const PacketPath& from, const ngtcp2_pkt_hd& hd);
  // A new relayed Initial from `key`: its handshakes with us that have
  // heard nothing from it for kSupersededAfter are attempts it gave up
  // (answers to Initials that waited in a queue while this node was away),
  // which would hold its share of the handshake slots until their time-out.
  // They are dropped, without a word.
  void drop_superseded(const PublicKey& key, std::chrono::steady_clock::time_point now);
  // (kSupersededAfterWake within kJustWoke of waking up.)
  static constexpr auto kSupersededAfter = std::chrono::seconds(1);
  static constexpr auto kSupersededAfterWake = std::chrono::milliseconds(100);
  static constexpr auto kJustWoke = std::chrono::seconds(5);
  void begin_pending(Conn& c, const PacketPath& from, bool validated);
  void end_pending(Conn& c);
  void remember_peers();
  Admission admission_;
  std::size_t pending_hs_ = 0;  // server-side handshakes in progress
  std::array<std::uint8_t, 32> retry_secret_{};
  std::optional<asio::steady_timer> admission_timer_;

  // Signs of life and waking up (engine_wake.cpp).
  void start_wake();
  void arm_wake();
  void wake_tick();
  void woke(const WakeDetector::Event& e);
  // A packet from `from` that fits no connection: a sign of the peer whose
  // key the relay names, or of the peers last seen at that address.
  void note_stray(const PacketPath& from);
  // Keeps where a connection's peer was (called when it is established and
  // when it ends).
  void remember_peer(const Conn& c);
  // Tells the peers of recent connections that this node is there: a
  // packet of no connection that they answer with a reset, and that shows
  // them this node's address and key.
  void poke_recent();
  void relay_came_online();
  struct RecentPeer {
    std::optional<asio::ip::udp::endpoint> addr;  // its last direct address
    std::chrono::steady_clock::time_point when;
  };
  std::map<PublicKey, RecentPeer> recent_;
  std::map<PublicKey, std::chrono::steady_clock::time_point> seen_at_;
  WakeDetector wake_;
  std::optional<asio::steady_timer> wake_timer_;
  std::optional<std::chrono::steady_clock::time_point> woke_at_;

  // Direct paths (engine_paths.cpp; the manager in path_manager.h): the
  // engine hands it the path packets and arms its round.
  class PathGlue;  // the manager's PathHost
  void start_paths();
  void arm_paths();
  void paths_tick();
  std::unique_ptr<paths::PathHost> path_host_;
  std::optional<paths::PathManager> path_mgr_;
  std::optional<asio::steady_timer> path_timer_;

  // ---- turns of the network thread (engine_turns.cpp) ----
  // What the thread is in the middle of decides where a send asked for on
  // it goes:
  //   Idle      no turn that flushes at its end (posted work, a timer, a
  //             drain): a kick posts a drain, a turn of its own; packets go
  //             to the sockets at once.
  //   Input     reading a batch of packets: connections that read are
  //             flushed at the end of each input step, and kicks join that.
  //   HandOver  handing the step's datagrams over and running the read
  //             watches, or a read watch's own turn: kicks join the flush
  //             that ends it.
  //   Flushing  flushing the connections due: a kick from here (more to
  //             send after a full flush) gets a drain of its own, since no
  //             flush comes after this one.
  // Outside Idle, packets queued for the sockets leave when the turn ends.
  enum class Turn : std::uint8_t { Idle, Input, HandOver, Flushing };
  // The one place turn_ changes. Allowed: Idle -> Input (a batch begins),
  // Input -> Idle (it ends), Idle -> HandOver (a read watch's turn),
  // Input -> HandOver (an input step ends), HandOver -> Flushing, and
  // Flushing -> Input or Idle (back where the hand-over began). Anything
  // else is a fault, stopped in debug and sanitizer builds.
  void turn_to(Turn next);
  // An exception left a handler of this thread mid-turn: back to Idle, and
  // the connections that were due are flushed now.
  void abandon_turn();
  // A kick on this thread joins the flush at the turn's end.
  bool kick_joins_turn() const { return turn_ == Turn::Input || turn_ == Turn::HandOver; }
  // Packets queued for the sockets wait for the end of the turn.
  bool send_at_turn_end() const { return turn_ != Turn::Idle; }
  // Flushes `c` when the current turn ends (flush_turn).
  void flush_at_turn_end(Conn& c);
  // End of an input step: datagrams go to their readers, read watches run,
  // then flush_turn (one acknowledgement for the whole step, new data).
  void end_input();
  void watch_turn(std::uint64_t id);  // a read watch's own turn: run_watch, then flush_turn
  // Flushes the connections due and sends the queued packets; the turn
  // then goes back to `back`.
  void flush_turn(Turn back);
  void arm_watch(std::uint64_t id);
  void run_watch(std::uint64_t id);
  void notify(TurnEvent ev, std::size_t n = 0) {
    if (turn_hook) turn_hook(ev, n);
  }
  Turn turn_ = Turn::Idle;

  struct WatchEntry {
    std::unique_ptr<asio::posix::stream_descriptor> sd;  // on a duplicate of the caller's descriptor
    std::shared_ptr<Watch> w;
    bool again_posted = false;  // a run asked for with ReadAgain::Soon is queued
  };
  std::map<std::uint64_t, WatchEntry> watches_;

  // The UDP sockets and the outgoing batch (udp_bind.h).
  UdpBind bind_{io};
  // Looked up by a view of the received ID: no allocation per packet.
  struct CidHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view k) const noexcept { return std::hash<std::string_view>{}(k); }
  };
  std::unordered_map<std::string, std::shared_ptr<Conn>, CidHash, std::equal_to<>> by_cid_;
  // The connection ID found last and its connection: a run of packets for
  // one connection skips the hash lookup. Forgotten whenever by_cid_ changes.
  // The receive keys of the connections by connection ID, for the UDP
  // reader threads (changed with by_cid_).
  std::mutex open_mu_;
  std::unordered_map<std::string, std::shared_ptr<OpenKeys>, CidHash, std::equal_to<>> open_index_;  // guarded by open_mu_
  std::string last_cid_;
  Conn* last_conn_ = nullptr;
  Conn* find_by_cid(std::string_view cid);
  void forget_last_cid() { last_conn_ = nullptr; }
  std::map<std::uint64_t, std::shared_ptr<Conn>> conns_;
  std::uint64_t next_serial_ = 1;
  std::vector<std::shared_ptr<Conn>> rx_pending_;  // connections with datagrams in rx_batch
  std::vector<std::shared_ptr<Conn>> flush_pending_;  // connections with flush_due set
  std::thread thread_;
  std::thread::id thread_id_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;

  std::vector<std::uint8_t> rx_bufs_;  // receive buffers of read_ready
  std::array<UdpBind::Received, UdpBind::kReadBatch> rx_msgs_{};
  std::array<std::uint8_t, kMaxUdpPayload> scratch_{};
  friend class Conn;
};

}  // namespace velmora::p2p::detail
