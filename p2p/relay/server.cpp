#include "p2p/relay/server.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <unordered_set>

#include "p2p/relay_proto.h"
#include "rt/log.h"

namespace velmora::relay_server {

namespace proto = p2p::relay;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kQueueLimit = 2 * 1024 * 1024;
constexpr auto kSetupTimeout = std::chrono::seconds(10);
constexpr std::size_t kMaxSenders = 4096;
constexpr int kReadsPerTurn = 16;

std::string key_hex(const PublicKey& k) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (auto b : k) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

std::string endpoint_text(const asio::ip::tcp::endpoint& ep) {
  const auto a = ep.address();
  return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), ep.port()) : fmt::format("{}:{}", a.to_string(), ep.port());
}

}  // namespace


// ---- Session ----

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server& server, std::shared_ptr<proto::Channel> ch)
      : server_(server), ch_(std::move(ch)), generation_(server.next_generation()), started_(Clock::now()) {}

  const PublicKey& key() const { return key_; }
  std::uint64_t generation() const { return generation_; }
  proto::Channel& channel() { return *ch_; }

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
    auto r = ch_->push(proto::keyed_frame_size(packet.size()), [&](std::vector<std::uint8_t>& out) {
      proto::append_keyed_frame(out, proto::FrameType::kRecvPacket, from, packet);
    });
    if (r != proto::Channel::Push::kOk) return false;
    out_pkts_.fetch_add(1, std::memory_order_relaxed);
    out_bytes_.fetch_add(packet.size(), std::memory_order_relaxed);
    return true;
  }

  void notify_gone(const PublicKey& key) {
    ch_->push(
        proto::keyed_frame_size(0),
        [&](std::vector<std::uint8_t>& out) { proto::append_keyed_frame(out, proto::FrameType::kPeerGone, key, {}); },
        true);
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
  void refill(Clock::time_point now);
  void finish(const std::string& outcome);

  Server& server_;
  std::shared_ptr<proto::Channel> ch_;
  const std::uint64_t generation_;
  const Clock::time_point started_;
  asio::ip::tcp::endpoint remote_;
  proto::FrameReader reader_;
  PublicKey key_{};
  bool authed_ = false;
  bool timed_out_ = false;
  std::atomic<bool> replaced_{false};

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

asio::awaitable<Result<proto::Frame>> Session::read_frame() {
  for (;;) {
    auto r = reader_.next();
    if (r.state == proto::ParseState::kFrame) co_return r.frame;
    if (r.state == proto::ParseState::kMalformed) {
      server_.count_malformed();
      co_return make_error(std::string("malformed frame: ") + r.error);
    }
    auto n = co_await ch_->read(reader_.space());
    if (!n) co_return n.error();
    if (*n == 0) co_return make_error("client closed the connection");
    reader_.commit(*n);
  }
}

asio::awaitable<std::string> Session::serve() {
  std::error_code ec;
  remote_ = ch_->socket().remote_endpoint(ec);
  asio::steady_timer watchdog(ch_->strand());
  watchdog.expires_after(kSetupTimeout);
  watchdog.async_wait([this, self = shared_from_this()](std::error_code e) {
    if (e || authed_) return;
    timed_out_ = true;
    ch_->close_now();
  });
  auto fail_setup = [&](std::string why) { return timed_out_ ? std::string("no authentication within 10 s") : why; };

  if (auto s = ch_->prepare(); !s) co_return s.message();
  if (server_.credentials()) {
    if (auto s = ch_->start_tls_server(server_.credentials()); !s) co_return s.message();
    if (auto s = co_await ch_->handshake(); !s) co_return fail_setup(s.message());
  }

  // HTTP upgrade.
  std::size_t head_end = 0;
  while ((head_end = proto::http_head_end(reader_.unread())) == 0) {
    if (reader_.unread().size() >= proto::kMaxHttpHead) break;
    auto n = co_await ch_->read(reader_.space());
    if (!n) co_return fail_setup(n.error().message);
    if (*n == 0) co_return fail_setup("client closed the connection");
    reader_.commit(*n);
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
    ch_->close_after_flush();
    co_return fmt::format("not a relay request (HTTP {})", status);
  }

  // Challenge and authentication.
  std::array<std::uint8_t, 1 + proto::kNonceSize> challenge{};
  challenge[0] = proto::kProtocolVersion;
  randombytes_buf(challenge.data() + 1, proto::kNonceSize);
  ch_->push(
      response.size() + proto::kFrameHeaderSize + challenge.size(),
      [&](std::vector<std::uint8_t>& out) {
        out.insert(out.end(), response.begin(), response.end());
        proto::append_frame(out, proto::FrameType::kChallenge, challenge);
      },
      true);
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
    ch_->push(
        proto::kFrameHeaderSize + kWhy.size(),
        [&](std::vector<std::uint8_t>& out) {
          proto::append_frame(out, proto::FrameType::kRefused,
                              {reinterpret_cast<const std::uint8_t*>(kWhy.data()), kWhy.size()});
        },
        true);
    ch_->close_after_flush();
    co_return fmt::format("refused key {}: {}", key_hex(claimed), kWhy);
  }
  key_ = claimed;
  authed_ = true;
  watchdog.cancel();
  if (timed_out_) co_return "no authentication within 10 s";
  ch_->push(
      proto::kFrameHeaderSize,
      [&](std::vector<std::uint8_t>& out) { proto::append_frame(out, proto::FrameType::kAccepted, {}); }, true);
  server_.add(shared_from_this());

  // Forwarding.
  const std::uint64_t rate = server_.options().rate_bytes_per_s;
  const double burst = std::max<double>(double(rate) / 4, 2.0 * proto::kMaxFrameSize);
  tokens_ = burst;
  last_refill_ = Clock::now();
  int reads = 0;
  for (;;) {
    if (rate) {
      const auto now = Clock::now();
      tokens_ = std::min(burst, tokens_ + double(rate) * std::chrono::duration<double>(now - last_refill_).count());
      last_refill_ = now;
    }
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
    if (++reads % kReadsPerTurn == 0) co_await asio::post(ch_->strand(), asio::use_awaitable);
    auto n = co_await ch_->read(reader_.space());
    if (!n) co_return replaced_ ? std::string("replaced by a newer session") : n.error().message;
    if (*n == 0) co_return "client closed the session";
    reader_.commit(*n);
  }
}

void Session::route(const PublicKey& dest, std::span<const std::uint8_t> packet) {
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
  ch_->close_after_flush();
  if (authed_) server_.remove(this);
  const double secs = std::chrono::duration<double>(Clock::now() - started_).count();
  if (authed_) {
    VLOG_INFO(kLogTarget,
              "session {} from {}: {:.1f} s, in {} packets / {} bytes, out {} packets / {} bytes, dropped {}; "
              "ended: {}",
              key_hex(key_), endpoint_text(remote_), secs, in_pkts_, in_bytes_, out_pkts_.load(), out_bytes_.load(),
              dropped_, outcome);
  } else {
    VLOG_INFO_LIMITED(::velmora::log::shared_limiter(), "relay.unauthenticated", kLogTarget,
                      "session from {}: {:.1f} s, not authenticated; ended: {}", endpoint_text(remote_), secs, outcome);
  }
}

// ---- Server ----

Server::Server(asio::io_context& io, ServerOptions options)
    : io_(io), options_(std::move(options)), acceptor_(io), udp_(io) {}

Server::~Server() {
  std::error_code ec;
  acceptor_.close(ec);
  udp_.close(ec);
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

Result<std::unique_ptr<Server>> Server::create(asio::io_context& io, const ServerOptions& options) {
  if (sodium_init() < 0) return make_error("libsodium could not be initialised");
  std::unique_ptr<Server> s(new Server(io, options));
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

void Server::start() {
  asio::co_spawn(io_, accept_loop(), asio::detached);
  asio::co_spawn(io_, probe_loop(), asio::detached);
}

void Server::stop() {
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
  return s;
}

asio::awaitable<void> Server::accept_loop() {
  for (;;) {
    auto ch = std::make_shared<proto::Channel>(io_, kQueueLimit);
    std::error_code ec;
    co_await acceptor_.async_accept(ch->socket(), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: do not spin.
      VLOG_WARN_LIMITED(::velmora::log::shared_limiter(), "relay.accept", kLogTarget, "accept failed: {}", ec.message());
      asio::steady_timer t(io_, std::chrono::milliseconds(100));
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    sessions_.fetch_add(1, std::memory_order_relaxed);
    auto session = std::make_shared<Session>(*this, ch);
    asio::co_spawn(ch->strand(), session->run(session), asio::detached);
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
