#include "p2p/relay/server.h"

#include <fmt/format.h>
#include <sodium.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#ifdef __SANITIZE_ADDRESS__
extern "C" void __sanitizer_purge_allocator();
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <list>
#include <mutex>
#include <unordered_set>

#include "p2p/relay_proto.h"
#include "platform/process.h"
#include "platform/socket_options.h"
#include "rt/ascii.h"
#include "rt/log.h"

namespace velmora::relay_server {

namespace proto = p2p::relay;
using Clock = std::chrono::steady_clock;

namespace {

// A session whose queue did not go down by half of what it held this long
// ago is not reading what it is sent, and is closed.
constexpr auto kDrainWindow = std::chrono::seconds(10);
// Bytes of a session's socket buffer not sent yet, at most.
constexpr int kUnsentLimit = 256 * 1024;
constexpr auto kSetupTimeout = std::chrono::seconds(10);
constexpr std::size_t kMaxSenders = 4096;
constexpr int kReadsPerTurn = 16;
// Before authentication a connection needs room for the HTTP head and the
// Auth frame, nothing more.
constexpr std::size_t kSetupBuffer =
    proto::kMaxHttpHead + proto::kFrameHeaderSize + proto::kKeySize + proto::kSignatureSize;
// A session that ended gets this long for its last bytes to leave.
constexpr auto kFlushLinger = std::chrono::seconds(5);
// A run of failed accepts (or of connections turned away) ends after this
// long without another; a long one is reported every kEpisodeReport.
constexpr auto kEpisodeQuiet = std::chrono::seconds(2);
constexpr auto kEpisodeReport = std::chrono::seconds(60);
// Descriptors held in reserve, given up when the process runs out.
constexpr std::size_t kSpareDescriptors = 8;
// Freed memory is given back to the system once this much has been freed
// (queue chunks, and about this much per ended session), at most once a
// second, and at least every kTrimQuiet while anything is.
constexpr std::size_t kTrimAfter = 8 * 1024 * 1024;
constexpr std::size_t kSessionMemory = 64 * 1024;
constexpr auto kTrimQuiet = std::chrono::seconds(10);

std::string endpoint_text(const asio::ip::tcp::endpoint& ep) {
  const auto a = ep.address();
  return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), ep.port()) : fmt::format("{}:{}", a.to_string(), ep.port());
}

// What the per-address limit counts by: an IPv4 address, or the /64 network
// of an IPv6 address (one subscriber's share).
using AddrKey = std::array<std::uint8_t, 16>;

AddrKey address_key(const asio::ip::address& a) {
  if (a.is_v4()) return asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()).to_bytes();
  const auto v6 = a.to_v6();
  auto b = v6.to_bytes();
  if (!v6.is_v4_mapped()) std::fill(b.begin() + 8, b.end(), std::uint8_t(0));
  return b;
}

struct AddrKeyHash {
  std::size_t operator()(const AddrKey& k) const noexcept {
    std::uint64_t h = 1469598103934665603ull;
    for (auto b : k) h = (h ^ b) * 1099511628211ull;
    return std::size_t(h);
  }
};

std::int64_t ticks(Clock::time_point t) { return t.time_since_epoch().count(); }
Clock::time_point from_ticks(std::int64_t t) { return Clock::time_point(Clock::duration(t)); }

}  // namespace

// A run of like failures, logged when it starts and, with its count, when it
// has ended (and once a minute while it lasts), not once per failure.
class Episode {
 public:
  explicit Episode(std::string name) : name_(std::move(name)) {}

  void add(std::string why) {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    if (count_ == 0) {
      VLOG_WARN(kLogTarget, "{}: {}", name_, why);
      first_ = reported_at_ = now;
    }
    ++count_;
    last_ = now;
    why_ = std::move(why);
  }

  void tick() {
    std::lock_guard lock(mu_);
    if (count_ == 0) return;
    const auto now = Clock::now();
    const double secs = std::chrono::duration<double>(last_ - first_).count();
    const std::string times = count_ == 1 ? std::string("once") : fmt::format("{} times", count_);
    if (now - last_ >= kEpisodeQuiet) {
      VLOG_WARN(kLogTarget, "{}: {} in {:.1f} s, last: {}", name_, times, secs, why_);
      count_ = 0;
    } else if (now - reported_at_ >= kEpisodeReport) {
      VLOG_WARN(kLogTarget, "{}: {} in {:.1f} s so far, last: {}", name_, times, secs, why_);
      reported_at_ = now;
    }
  }

 private:
  const std::string name_;
  std::mutex mu_;
  std::uint64_t count_ = 0;
  Clock::time_point first_, last_, reported_at_;
  std::string why_;
};

// Who holds the relay's connections, by source address, and the limits on
// them. Shared with the connections, which give their place back when their
// socket is gone.
class Admission {
 public:
  struct Entry {
    std::size_t conns = 0;           // open connections, sessions or not
    std::list<Session*> live;        // their sessions still running, oldest first
  };

  Admission(std::size_t cap, std::size_t per_address) : cap(cap), per_address(per_address) {}

  // Under mu: the address with the most connections (null when none).
  Entry* heaviest(AddrKey* key = nullptr) {
    Entry* top = nullptr;
    for (auto& [k, e] : by_addr)
      if (!top || e.conns > top->conns) {
        top = &e;
        if (key) *key = k;
      }
    return top;
  }

  // Under mu: closes one connection of `e` to make room: its oldest one that
  // has not authenticated, else the session that has been silent longest.
  // False when none is left to close.
  bool evict_from(Entry& e);

  // Closes one connection of the address with the most.
  void evict_one() {
    std::lock_guard lock(mu);
    if (auto* top = heaviest()) evict_from(*top);
  }

  // Descriptors ran out below the cap (the limit was lowered, or something
  // else holds descriptors): serve `room` fewer connections than are open
  // now, and close that many from the addresses that hold the most. Returns
  // the new cap.
  std::size_t shrink(std::size_t room) {
    std::lock_guard lock(mu);
    cap = total > room + 1 ? total - room : 1;
    for (std::size_t i = 0; i < room; ++i) {
      auto* top = heaviest();
      if (!top || !evict_from(*top)) break;
    }
    return cap;
  }

  void release(const AddrKey& key) {
    std::lock_guard lock(mu);
    --total;
    auto it = by_addr.find(key);
    if (it != by_addr.end() && --it->second.conns == 0 && it->second.live.empty()) by_addr.erase(it);
  }

  std::mutex mu;
  std::size_t cap;  // under mu
  const std::size_t per_address;
  std::unordered_map<AddrKey, Entry, AddrKeyHash> by_addr;
  std::size_t total = 0;
  std::atomic<std::uint64_t> turned_away{0}, evicted{0};
};

std::size_t connection_cap(std::uint64_t nofile) {
  constexpr std::size_t kMinCap = 16;
  if (nofile >= (std::uint64_t(1) << 40)) return std::size_t(1) << 30;  // no real limit
  const std::uint64_t reserve = std::clamp<std::uint64_t>(nofile / 16, 64, 1024);
  return nofile > reserve + kMinCap ? std::size_t(nofile - reserve) : kMinCap;
}

// ---- Session ----

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server& server, std::shared_ptr<proto::Channel> ch, asio::ip::tcp::endpoint remote,
          std::shared_ptr<Admission> admission, const AddrKey& addr)
      : server_(server),
        ch_(std::move(ch)),
        generation_(server.next_generation()),
        started_(Clock::now()),
        remote_(std::move(remote)),
        admission_(std::move(admission)),
        addr_(addr),
        reader_(kSetupBuffer),
        timer_(ch_->strand()) {}

  ~Session() { unlist(); }

  const PublicKey& key() const { return key_; }
  std::uint64_t generation() const { return generation_; }
  proto::Channel& channel() { return *ch_; }

  // Under the admission lock.
  void listed(std::list<Session*>::iterator it) {
    slot_ = it;
    listed_ = true;
  }
  bool authenticated() const { return authed_.load(std::memory_order_relaxed); }
  Clock::time_point last_active() const { return from_ticks(last_active_.load(std::memory_order_relaxed)); }
  bool evicted() const { return evicted_.load(std::memory_order_relaxed); }
  // Any thread: closes the connection to make room for another client.
  void evict() {
    evicted_.store(true);
    ch_->close();
  }

  asio::awaitable<void> run(std::shared_ptr<Session> self) {
    std::string outcome;
    try {
      outcome = co_await serve();
    } catch (const std::exception& e) {
      outcome = std::string("internal error: ") + e.what();
    } catch (...) {
      outcome = "internal error";
    }
    finish(outcome);
    (void)self;
  }

  // Another session's thread: queue a packet from `from`. False when the queue is full or closed.
  bool deliver(const PublicKey& from, std::span<const std::uint8_t> packet) {
    if (ch_->push_keyed_frame(proto::FrameType::kRecvPacket, from, packet) != proto::Channel::Push::kOk) return false;
    out_pkts_.fetch_add(1, std::memory_order_relaxed);
    out_bytes_.fetch_add(packet.size(), std::memory_order_relaxed);
    return true;
  }

  void notify_gone(const PublicKey& key) {
    ch_->push_keyed_frame(proto::FrameType::kPeerGone, key, {}, true);
  }

  // Remembers that `sender` sent to this session, to tell it when this one goes.
  void add_sender(const PublicKey& sender) {
    std::lock_guard lock(senders_mu_);
    if (senders_.size() < kMaxSenders) senders_.insert(sender);
  }

  std::unordered_set<PublicKey, KeyHash> take_senders() {
    std::lock_guard lock(senders_mu_);
    return std::move(senders_);
  }

  void replaced() {
    replaced_.store(true);
    ch_->close();
  }

 private:
  asio::awaitable<std::string> serve();
  asio::awaitable<Result<proto::Frame>> read_frame();
  void route(const PublicKey& dest, std::span<const std::uint8_t> packet);
  void watch();
  void finish(const std::string& outcome);
  // Leaves the admission's list of running sessions (no longer one to evict).
  void unlist() {
    std::lock_guard lock(admission_->mu);
    if (!listed_) return;
    listed_ = false;
    auto it = admission_->by_addr.find(addr_);
    if (it != admission_->by_addr.end()) it->second.live.erase(slot_);
  }

  Server& server_;
  std::shared_ptr<proto::Channel> ch_;
  const std::uint64_t generation_;
  const Clock::time_point started_;
  const asio::ip::tcp::endpoint remote_;
  const std::shared_ptr<Admission> admission_;
  const AddrKey addr_;
  proto::FrameReader reader_;
  // Set-up deadline, then the check for silence; on the strand.
  asio::steady_timer timer_;
  PublicKey key_{};
  std::atomic<bool> authed_{false};
  bool timed_out_ = false;
  bool idle_ = false;
  // The drain check: the queue and what had been written when last looked
  // at; set when the session was closed for not reading.
  Clock::time_point drain_at_;
  std::size_t drain_queued_ = 0;
  std::uint64_t drain_written_ = 0;
  std::string stalled_;
  bool finished_ = false;
  std::atomic<bool> replaced_{false};
  std::atomic<bool> evicted_{false};
  std::atomic<std::int64_t> last_active_{0};

  // Under the admission lock: this session's place in its address's list.
  bool listed_ = false;
  std::list<Session*>::iterator slot_;

  // Strand-owned: what this client sent.
  std::uint64_t in_pkts_ = 0, in_bytes_ = 0, dropped_ = 0;
  double tokens_ = 0;
  Clock::time_point last_refill_{};
  PublicKey last_dest_{};
  std::uint64_t last_dest_generation_ = 0;
  PublicKey last_gone_{};
  Clock::time_point last_gone_at_{};

  // Written by other sessions: what was queued for this client.
  std::atomic<std::uint64_t> out_pkts_{0}, out_bytes_{0};

  std::mutex senders_mu_;
  std::unordered_set<PublicKey, KeyHash> senders_;
};

bool Admission::evict_from(Entry& e) {
  Session* victim = nullptr;
  for (Session* s : e.live) {
    if (s->evicted()) continue;
    if (!s->authenticated()) {
      victim = s;
      break;
    }
    if (!victim || s->last_active() < victim->last_active()) victim = s;
  }
  if (!victim) return false;
  victim->evict();
  evicted.fetch_add(1, std::memory_order_relaxed);
  return true;
}

asio::awaitable<Result<proto::Frame>> Session::read_frame() {
  for (;;) {
    auto r = reader_.next();
    if (r.state == proto::ParseState::kFrame) co_return r.frame;
    if (r.state == proto::ParseState::kMalformed) {
      server_.count_malformed();
      co_return make_error(std::string("malformed frame: ") + r.error);
    }
    // Only Auth may come before authentication: say so before waiting for a body.
    if (!reader_.unread().empty() && reader_.unread()[0] != std::uint8_t(proto::FrameType::kAuth)) {
      server_.count_malformed();
      co_return make_error("unexpected frame before authentication");
    }
    auto n = co_await ch_->read(reader_);
    if (!n) co_return n.error();
    if (*n == 0) co_return make_error("client closed the connection");
  }
}

asio::awaitable<std::string> Session::serve() {
  timer_.expires_after(kSetupTimeout);
  timer_.async_wait([this, self = shared_from_this()](std::error_code e) {
    if (e || authed_ || finished_) return;
    timed_out_ = true;
    ch_->close_now();
  });
  auto fail_setup = [&](std::string why) { return timed_out_ ? std::string("no authentication within 10 s") : why; };

  if (auto s = ch_->prepare(); !s) co_return s.message();
  {
    // What the system takes of a session's queue and has not sent yet
    // stays small: the rest waits in the queue, which the budget and the
    // drain check see (else a session that does not read holds megabytes
    // of socket buffer unseen).
    const int fd = ch_->socket().native_handle();
    sockopt::set_tcp_unsent_limit(fd, kUnsentLimit);
  }
  if (server_.credentials()) {
    if (auto s = ch_->start_tls_server(server_.credentials()); !s) co_return s.message();
    if (auto s = co_await ch_->handshake(); !s) co_return fail_setup(s.message());
  }

  // HTTP upgrade.
  std::size_t head_end = 0;
  while ((head_end = proto::http_head_end(reader_.unread())) == 0) {
    if (reader_.unread().size() >= proto::kMaxHttpHead) break;
    auto n = co_await ch_->read(reader_);
    if (!n) co_return fail_setup(n.error().message);
    if (*n == 0) co_return fail_setup("client closed the connection");
  }
  int status = 431;
  if (head_end != 0 && head_end <= proto::kMaxHttpHead) {
    auto head = reader_.unread().first(head_end);
    status = proto::check_upgrade_request({reinterpret_cast<const char*>(head.data()), head.size()});
    reader_.consume(head_end);
  }
  const std::string response = proto::http_response(status);
  if (status != 101) {
    ch_->push_bytes({reinterpret_cast<const std::uint8_t*>(response.data()), response.size()});
    co_return fmt::format("not a relay request (HTTP {})", status);
  }

  // Challenge and authentication.
  std::array<std::uint8_t, 1 + proto::kNonceSize> challenge{};
  challenge[0] = proto::kProtocolVersion;
  randombytes_buf(challenge.data() + 1, proto::kNonceSize);
  {
    std::vector<std::uint8_t> out(response.begin(), response.end());
    proto::append_frame(out, proto::FrameType::kChallenge, challenge);
    ch_->push_bytes(out, true);
  }
  auto auth = co_await read_frame();
  if (!auth) co_return fail_setup(auth.error().message);
  if (auth->type != proto::FrameType::kAuth) {
    server_.count_malformed();
    co_return "unexpected frame before authentication";
  }
  const PublicKey claimed = auth->key();
  auto binding = ch_->session_binding();
  if (!binding) co_return binding.error().message;
  const auto message = proto::auth_message(std::span(challenge).subspan(1), claimed, *binding);
  if (crypto_sign_verify_detached(auth->payload().data(), message.data(), message.size(), claimed.data()) != 0) {
    server_.count_refused();
    static constexpr std::string_view kWhy = "signature does not prove the key";
    ch_->push_frame(proto::FrameType::kRefused, {reinterpret_cast<const std::uint8_t*>(kWhy.data()), kWhy.size()},
                    true);
    co_return fmt::format("refused key {}: {}", ascii::hex(claimed), kWhy);
  }
  if (timed_out_) co_return "no authentication within 10 s";
  key_ = claimed;
  last_active_ = ticks(Clock::now());
  authed_ = true;
  timer_.cancel();
  drain_at_ = Clock::now();
  watch();
  reader_.set_limit(2 * proto::kMaxFrameSize);
  ch_->push_frame(proto::FrameType::kAccepted, {}, true);
  server_.add(shared_from_this());

  // Forwarding.
  const std::uint64_t rate = server_.options().rate_bytes_per_s;
  const double burst = std::max<double>(double(rate) / 4, 2.0 * proto::kMaxFrameSize);
  tokens_ = burst;
  last_refill_ = Clock::now();
  int reads = 0;
  for (;;) {
    const auto now = Clock::now();
    if (rate) {
      tokens_ = std::min(burst, tokens_ + double(rate) * std::chrono::duration<double>(now - last_refill_).count());
      last_refill_ = now;
    }
    bool active = false;
    for (;;) {
      auto r = reader_.next();
      if (r.state == proto::ParseState::kNeedMore) break;
      if (r.state == proto::ParseState::kMalformed) {
        server_.count_malformed();
        co_return std::string("malformed frame: ") + r.error;
      }
      if (r.frame.type != proto::FrameType::kSendPacket) {
        server_.count_malformed();
        co_return "unexpected frame";
      }
      active = true;
      const auto payload = r.frame.payload();
      if (rate) {
        if (tokens_ < double(payload.size())) {
          ++dropped_;
          continue;
        }
        tokens_ -= double(payload.size());
      }
      route(r.frame.key(), payload);
    }
    if (active) last_active_.store(ticks(now), std::memory_order_relaxed);
    if (++reads % kReadsPerTurn == 0) co_await asio::post(ch_->strand(), asio::use_awaitable);
    auto n = co_await ch_->read(reader_);
    if (!n) co_return replaced_ ? std::string("replaced by a newer session") : n.error().message;
    if (*n == 0) co_return "client closed the session";
  }
}

// On the strand: closes the session once it has sent nothing for the idle
// limit, or once it does not read what it is sent: when its queue has not
// gone down by half of what it held kDrainWindow earlier, whatever it sends.
void Session::watch() {
  const auto limit = server_.options().idle_timeout;
  timer_.expires_at(std::min(last_active() + limit, drain_at_ + kDrainWindow));
  timer_.async_wait([this, self = shared_from_this(), limit](std::error_code e) {
    if (e || finished_) return;
    const auto now = Clock::now();
    if (now - last_active() >= limit) {
      idle_ = true;
      server_.count_idle();
      ch_->close_now();
      return;
    }
    if (now - drain_at_ >= kDrainWindow) {
      const auto q = ch_->queue_state();
      const std::uint64_t written = q.written - drain_written_;
      if (2 * written < drain_queued_) {
        stalled_ = fmt::format("did not read what it was sent: {} of the {} bytes queued {:.0f} s before written",
                               written, drain_queued_, std::chrono::duration<double>(now - drain_at_).count());
        server_.count_stalled();
        ch_->abort_now();
        return;
      }
      drain_at_ = now;
      drain_queued_ = q.queued;
      drain_written_ = q.written;
    }
    watch();
  });
}

void Session::route(const PublicKey& dest, std::span<const std::uint8_t> packet) {
  if (dest == key_) return;  // a keep-alive
  ++in_pkts_;
  in_bytes_ += packet.size();
  std::shared_lock lock(server_.table_mutex());
  Session* d = server_.find_locked(dest);
  if (!d) {
    lock.unlock();
    ++dropped_;
    // Tell the sender, at most once a second for the same peer.
    const auto now = Clock::now();
    if (dest != last_gone_ || now - last_gone_at_ >= std::chrono::seconds(1)) {
      last_gone_ = dest;
      last_gone_at_ = now;
      notify_gone(dest);
    }
    return;
  }
  if (d->generation() != last_dest_generation_ || dest != last_dest_) {
    d->add_sender(key_);
    last_dest_ = dest;
    last_dest_generation_ = d->generation();
  }
  if (!d->deliver(key_, packet)) ++dropped_;
}

void Session::finish(const std::string& outcome) {
  finished_ = true;
  timer_.cancel();
  unlist();
  ch_->close_after_flush();
  if (!ch_->closed()) {
    // A client that does not read its last bytes gets a few seconds, not more.
    auto linger = std::make_shared<asio::steady_timer>(ch_->strand(), kFlushLinger);
    linger->async_wait([linger, weak = std::weak_ptr<proto::Channel>(ch_)](std::error_code) {
      if (auto ch = weak.lock()) ch->close_now();
    });
  }
  if (authed_) server_.remove(this);
  server_.count_ended();
  const double secs = std::chrono::duration<double>(Clock::now() - started_).count();
  const std::string why =
      evicted_            ? std::string("closed to make room for a client from another address")
      : !stalled_.empty() ? stalled_
      : idle_             ? fmt::format("nothing received for {} s",
                                        std::chrono::duration_cast<std::chrono::seconds>(server_.options().idle_timeout)
                                            .count())
                          : outcome;
  if (authed_) {
    VLOG_INFO(kLogTarget,
              "session {} from {}: {:.1f} s, in {} packets / {} bytes, out {} packets / {} bytes, dropped {}; "
              "ended: {}",
              ascii::hex(key_), endpoint_text(remote_), secs, in_pkts_, in_bytes_, out_pkts_.load(), out_bytes_.load(),
              dropped_, why);
  } else {
    VLOG_INFO_LIMITED(::velmora::log::shared_limiter(), "relay.unauthenticated", kLogTarget,
                      "session from {}: {:.1f} s, not authenticated; ended: {}", endpoint_text(remote_), secs, why);
  }
}

// ---- Server ----

Server::Server(asio::io_context& io, ServerOptions options)
    : io_(io),
      options_(std::move(options)),
      acceptor_(io),
      udp_(io),
      accept_failures_(std::make_unique<Episode>("accept failed")),
      turned_away_(std::make_unique<Episode>("connections turned away")) {}

Server::~Server() {
  close_spares();
  std::error_code ec;
  acceptor_.close(ec);
  udp_.close(ec);
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

Result<std::unique_ptr<Server>> Server::create(asio::io_context& io, const ServerOptions& options) {
  if (sodium_init() < 0) return make_error("libsodium could not be initialised");
  std::unique_ptr<Server> s(new Server(io, options));
  std::size_t cap = options.max_connections;
  if (cap == 0) {
    cap = connection_cap(process::open_file_limit().value_or(~std::uint64_t(0)));
  }
  s->admission_ = std::make_shared<Admission>(cap, std::max<std::size_t>(options.max_per_address, 1));
  s->budget_ = std::make_shared<proto::QueueBudget>(options.queue_budget, options.session_queue);
  if (!options.cert_file.empty()) {
    if (int r = gnutls_certificate_allocate_credentials(&s->cred_); r < 0) {
      s->cred_ = nullptr;
      return make_error(std::string("TLS setup failed: ") + gnutls_strerror(r));
    }
    int r = gnutls_certificate_set_x509_key_file(s->cred_, options.cert_file.c_str(), options.key_file.c_str(),
                                                 GNUTLS_X509_FMT_PEM);
    if (r < 0)
      return make_error(fmt::format("cannot load certificate \"{}\" with key \"{}\": {}", options.cert_file,
                                    options.key_file, gnutls_strerror(r)));
  }

  const auto addr = options.listen.address();
  // With port 0 the TCP port is the system's choice; the UDP socket must get
  // the same number, so try again when it is taken for UDP.
  const int attempts = options.listen.port() == 0 ? 50 : 1;
  std::error_code ec;
  for (int i = 0; i < attempts; ++i) {
    std::error_code e;
    s->acceptor_.close(e);
    s->udp_.close(e);
    s->acceptor_.open(options.listen.protocol(), ec);
    if (ec) break;
    s->acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    s->acceptor_.bind(options.listen, ec);
    if (ec) break;
    s->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) break;
    const auto port = s->acceptor_.local_endpoint().port();
    s->udp_.open(addr.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec);
    if (ec) break;
    s->udp_.bind(asio::ip::udp::endpoint(addr, port), ec);
    if (!ec) break;
  }
  if (ec)
    return make_error(fmt::format("cannot listen on {}: {}", endpoint_text(options.listen), ec.message()));
  s->udp_.non_blocking(true, ec);
  return s;
}

std::string Server::url() const {
  std::error_code ec;
  auto ep = acceptor_.local_endpoint(ec);
  return (cred_ ? "https://" : "http://") + endpoint_text(ep);
}

std::size_t Server::connection_limit() const {
  std::lock_guard lock(admission_->mu);
  return admission_->cap;
}

void Server::open_spares() {
  std::lock_guard lock(spares_mu_);
  while (spares_.size() < kSpareDescriptors) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    spares_.push_back(fd);
  }
}

void Server::close_spares() {
  std::lock_guard lock(spares_mu_);
  for (int fd : spares_) ::close(fd);
  spares_.clear();
}

void Server::start() {
  open_spares();
  asio::co_spawn(io_, accept_loop(), asio::detached);
  asio::co_spawn(io_, probe_loop(), asio::detached);
  asio::co_spawn(io_, report_loop(), asio::detached);
}

void Server::stop() {
  stopping_ = true;
  asio::post(io_, [this] {
    std::error_code ec;
    acceptor_.close(ec);
    udp_.close(ec);
  });
}

Server::Stats Server::stats() const {
  Stats s;
  s.sessions = sessions_;
  s.refused = refused_;
  s.malformed = malformed_;
  s.turned_away = admission_->turned_away;
  s.evicted = admission_->evicted;
  s.idle = idle_;
  s.stalled = stalled_;
  return s;
}

asio::awaitable<void> Server::accept_loop() {
  Admission& adm = *admission_;
  for (;;) {
    asio::ip::tcp::socket sock(io_);
    std::error_code ec;
    co_await acceptor_.async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || stopping_) co_return;
    if (ec) {
      if (ec == asio::error::no_descriptors) {
        // The spare descriptors make room at once (to log, among others);
        // then the relay serves fewer connections, so that it keeps room.
        close_spares();
        const std::size_t cap = adm.shrink(kSpareDescriptors * 2);
        accept_failures_->add(fmt::format("{}; serving at most {} connections from now on", ec.message(), cap));
      } else {
        accept_failures_->add(ec.message());
        // Out of memory or of descriptors system-wide: give some back, from
        // the address that holds the most.
        if (ec.value() == ENFILE || ec == asio::error::no_buffer_space || ec == asio::error::no_memory)
          adm.evict_one();
      }
      // Either way wait a moment instead of spinning.
      asio::steady_timer t(io_, std::chrono::milliseconds(100));
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    const auto remote = sock.remote_endpoint(ec);
    if (ec) continue;  // already gone
    const AddrKey addr = address_key(remote.address());

    // Admission: within the limit per address; at the limit in all, a client
    // from an address that holds fewer connections than the one that holds
    // the most gets in, and that one gives a connection up.
    std::string refusal;
    {
      std::lock_guard lock(adm.mu);
      auto& mine = adm.by_addr[addr];
      if (mine.conns >= adm.per_address) {
        refusal = fmt::format("{} holds {} connections, the most one address may hold",
                              remote.address().to_string(), mine.conns);
      } else if (adm.total >= adm.cap) {
        Admission::Entry* top = adm.heaviest();
        if (top->conns <= mine.conns || !adm.evict_from(*top))
          refusal = fmt::format("all {} connections taken; {} holds {}, as many as any address", adm.total,
                                remote.address().to_string(), mine.conns);
      }
      if (refusal.empty()) {
        ++mine.conns;
        ++adm.total;
      } else if (mine.conns == 0 && mine.live.empty()) {
        adm.by_addr.erase(addr);
      }
    }
    if (!refusal.empty()) {
      adm.turned_away.fetch_add(1, std::memory_order_relaxed);
      turned_away_->add(std::move(refusal));
      sock.close(ec);
      continue;
    }
    // The connection's place is given back when its socket is gone.
    std::shared_ptr<proto::Channel> ch(new proto::Channel(io_, std::move(sock), options_.session_queue, budget_),
                                       [admission = admission_, addr](proto::Channel* c) {
                                         delete c;
                                         admission->release(addr);
                                       });
    auto session = std::make_shared<Session>(*this, ch, remote, admission_, addr);
    {
      std::lock_guard lock(adm.mu);
      auto& live = adm.by_addr[addr].live;
      session->listed(live.insert(live.end(), session.get()));
    }
    sessions_.fetch_add(1, std::memory_order_relaxed);
    asio::co_spawn(ch->strand(), session->run(session), asio::detached);
  }
}

asio::awaitable<void> Server::report_loop() {
  asio::steady_timer t(io_);
  std::size_t freed = 0;
  auto trimmed_at = Clock::now();
  while (!stopping_) {
    t.expires_after(std::chrono::seconds(1));
    std::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    accept_failures_->tick();
    turned_away_->tick();
    open_spares();
    // The allocator keeps what is freed in the middle of its heaps: after a
    // flood (queues that filled, sessions by the hundred) give it back.
    freed += proto::ChunkPool::take_released() + ended_.exchange(0, std::memory_order_relaxed) * kSessionMemory;
    const auto now = Clock::now();
    if (freed >= kTrimAfter || (freed > 0 && now - trimmed_at >= kTrimQuiet)) {
#if defined(__SANITIZE_ADDRESS__)
      __sanitizer_purge_allocator();  // the sanitizer's allocator stands in for the C library's
#elif defined(__GLIBC__)
      ::malloc_trim(0);
#endif
      freed = 0;
      trimmed_at = now;
    }
  }
}

asio::awaitable<void> Server::probe_loop() {
  std::array<std::uint8_t, 256> buf;
  asio::ip::udp::endpoint from;
  for (;;) {
    std::error_code ec;
    std::size_t n = co_await udp_.async_receive_from(asio::buffer(buf), from,
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !udp_.is_open()) co_return;
    if (ec) continue;
    auto id = proto::parse_probe_request({buf.data(), n});
    if (!id) continue;
    // The reply is no larger than the request: the probe cannot amplify traffic.
    const auto reply = proto::encode_probe_reply(*id, from);
    udp_.send_to(asio::buffer(reply), from, 0, ec);
  }
}

void Server::add(const std::shared_ptr<Session>& s) {
  std::shared_ptr<Session> old;
  {
    std::unique_lock lock(mu_);
    auto& slot = by_key_[s->key()];
    old = std::move(slot);
    slot = s;
  }
  if (old) old->replaced();
}

void Server::remove(Session* s) {
  {
    std::unique_lock lock(mu_);
    auto it = by_key_.find(s->key());
    if (it == by_key_.end() || it->second.get() != s) return;
    by_key_.erase(it);
  }
  const auto senders = s->take_senders();
  std::shared_lock lock(mu_);
  for (const auto& k : senders)
    if (Session* peer = find_locked(k)) peer->notify_gone(s->key());
}

Session* Server::find_locked(const PublicKey& key) const {
  auto it = by_key_.find(key);
  return it == by_key_.end() ? nullptr : it->second.get();
}

}  // namespace velmora::relay_server
