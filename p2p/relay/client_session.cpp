#include "p2p/relay/client_session.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <vector>

#include "p2p/relay/server.h"
#include "p2p/relay_upgrade.h"
#include "platform/socket_options.h"
#include "rt/ascii.h"
#include "rt/log.h"
#include "rt/net_text.h"

namespace velmora::p2p::relay::server {

namespace proto = p2p::relay;
using Clock = Session::Clock;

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

std::int64_t ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

}  // namespace

Session::Session(Server& server, std::shared_ptr<proto::Channel> ch, asio::ip::tcp::endpoint remote,
                 std::shared_ptr<AddressLimits> limits, const AddressLimits::Key& addr)
    : server_(server),
      ch_(std::move(ch)),
      generation_(server.next_generation()),
      started_(Clock::now()),
      remote_(std::move(remote)),
      limits_(std::move(limits)),
      addr_(addr),
      reader_(kSetupBuffer),
      timer_(ch_->strand()) {}

Session::~Session() { unlist(); }

asio::awaitable<void> Session::run(std::shared_ptr<Session> self) {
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

bool Session::deliver(const PublicKey& from, std::span<const std::uint8_t> packet) {
  if (ch_->push_keyed_frame(proto::FrameType::kRecvPacket, from, packet) != proto::Channel::Push::kOk) return false;
  out_pkts_.fetch_add(1, std::memory_order_relaxed);
  out_bytes_.fetch_add(packet.size(), std::memory_order_relaxed);
  return true;
}

void Session::notify_gone(const PublicKey& key) { ch_->push_keyed_frame(proto::FrameType::kPeerGone, key, {}, true); }

void Session::add_sender(const PublicKey& sender) {
  std::lock_guard lock(senders_mu_);
  if (senders_.size() < kMaxSenders) senders_.insert(sender);
}

std::unordered_set<PublicKey, PublicKeyHash> Session::take_senders() {
  std::lock_guard lock(senders_mu_);
  return std::move(senders_);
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
    platform::sockopt::set_tcp_unsent_limit(fd, kUnsentLimit);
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
              ascii::hex(key_), rt::endpoint_text(remote_), secs, in_pkts_, in_bytes_, out_pkts_.load(), out_bytes_.load(),
              dropped_, why);
  } else {
    VLOG_INFO_LIMITED(::velmora::log::shared_limiter(), "relay.unauthenticated", kLogTarget,
                      "session from {}: {:.1f} s, not authenticated; ended: {}", rt::endpoint_text(remote_), secs, why);
  }
}

}  // namespace velmora::p2p::relay::server
