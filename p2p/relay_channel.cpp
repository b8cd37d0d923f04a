#include "p2p/relay_channel.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string_view>

#include "platform/socket_options.h"

namespace velmora::p2p::relay {

namespace {
constexpr std::string_view kExporterLabel = "EXPORTER-velmora-relay";
}  // namespace

// GnuTLS hands its writes over as a list of pieces of the same layout.
static_assert(sizeof(giovec_t) == sizeof(platform::streamio::Piece) &&
              offsetof(giovec_t, iov_base) == offsetof(platform::streamio::Piece, data) &&
              offsetof(giovec_t, iov_len) == offsetof(platform::streamio::Piece, size));

Channel::Channel(asio::io_context& io, std::size_t queue_limit, std::shared_ptr<QueueBudget> budget)
    : strand_(asio::make_strand(io)), socket_(io), queue_limit_(queue_limit), budget_(std::move(budget)) {}

Channel::Channel(asio::io_context& io, asio::ip::tcp::socket socket, std::size_t queue_limit,
                 std::shared_ptr<QueueBudget> budget)
    : strand_(asio::make_strand(io)),
      socket_(std::move(socket)),
      queue_limit_(queue_limit),
      budget_(std::move(budget)) {}

Channel::~Channel() {
  Taken all;
  take_queue(all);
  give_back(all);
  if (tls_) gnutls_deinit(tls_);
}

Status Channel::prepare() {
  std::error_code ec;
  socket_.non_blocking(true, ec);
  if (ec) return make_error(ec.message());
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  socket_.set_option(asio::socket_base::keep_alive(true), ec);
  // A dead peer or path shows within about a minute even on an idle session.
  const int fd = socket_.native_handle();
  int idle = 30, interval = 10, count = 3;
  unsigned user_timeout_ms = 60000;
  platform::sockopt::set_tcp_keepalive(fd, idle, interval, count);
  platform::sockopt::set_tcp_user_timeout(fd, user_timeout_ms);
  return {};
}

Status Channel::start_tls(gnutls_certificate_credentials_t cred, bool server) {
  int r = gnutls_init(&tls_, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NONBLOCK);
  if (r < 0) {
    tls_ = nullptr;
    return make_error(std::string("TLS setup failed: ") + gnutls_strerror(r));
  }
  if ((r = gnutls_set_default_priority(tls_)) < 0 ||
      (r = gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, cred)) < 0)
    return make_error(std::string("TLS setup failed: ") + gnutls_strerror(r));
  gnutls_transport_set_ptr(tls_, this);
  gnutls_transport_set_pull_function(tls_, &Channel::tls_pull);
  gnutls_transport_set_vec_push_function(tls_, &Channel::tls_push);
  return {};
}

Status Channel::start_tls_client(gnutls_certificate_credentials_t cred, const std::string& verify_host) {
  if (auto s = start_tls(cred, false); !s) return s;
  std::error_code ec;
  asio::ip::make_address(verify_host, ec);
  if (ec) {  // a name, not an address literal: also tell the server which certificate we want
    int r = gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, verify_host.data(), verify_host.size());
    if (r < 0) return make_error(std::string("TLS setup failed: ") + gnutls_strerror(r));
  }
  gnutls_session_set_verify_cert(tls_, verify_host.c_str(), 0);
  return {};
}

Status Channel::start_tls_server(gnutls_certificate_credentials_t cred) {
  if (auto s = start_tls(cred, true); !s) return s;
  gnutls_certificate_server_set_request(tls_, GNUTLS_CERT_IGNORE);
  return {};
}

ssize_t Channel::tls_pull(gnutls_transport_ptr_t ptr, void* data, size_t size) {
  auto* self = static_cast<Channel*>(ptr);
  const auto r = platform::streamio::receive(self->socket_.native_handle(), data, size);
  if (r.error == 0) return ssize_t(r.bytes);
  gnutls_transport_set_errno(self->tls_, r.error);
  return -1;
}

ssize_t Channel::tls_push(gnutls_transport_ptr_t ptr, const giovec_t* iov, int iovcnt) {
  auto* self = static_cast<Channel*>(ptr);
  const auto r = platform::streamio::send(self->socket_.native_handle(),
                                {reinterpret_cast<const platform::streamio::Piece*>(iov), std::size_t(iovcnt)});
  if (r.error == 0) return ssize_t(r.bytes);
  gnutls_transport_set_errno(self->tls_, r.error);
  return -1;
}

asio::awaitable<Status> Channel::handshake() {
  for (;;) {
    int r = gnutls_handshake(tls_);
    if (r == 0) co_return Status{};
    if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) {
      auto dir = gnutls_record_get_direction(tls_) ? asio::socket_base::wait_write : asio::socket_base::wait_read;
      std::error_code ec;
      co_await socket_.async_wait(dir, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return make_error(closed() ? "connection closed" : ec.message());
      continue;
    }
    if (!gnutls_error_is_fatal(r)) continue;
    std::string why = gnutls_strerror(r);
    if (r == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
      gnutls_datum_t out{};
      if (gnutls_certificate_verification_status_print(gnutls_session_get_verify_cert_status(tls_),
                                                       gnutls_certificate_type_get(tls_), &out, 0) == 0) {
        why += ": " + std::string(reinterpret_cast<const char*>(out.data), out.size);
        gnutls_free(out.data);
      }
    }
    co_return make_error("TLS handshake failed: " + why);
  }
}

Result<std::vector<std::uint8_t>> Channel::session_binding() {
  if (!tls_) return std::vector<std::uint8_t>{};
  std::vector<std::uint8_t> out(32);
  int r = gnutls_prf_rfc5705(tls_, kExporterLabel.size(), kExporterLabel.data(), 0, nullptr, out.size(),
                             reinterpret_cast<char*>(out.data()));
  if (r < 0) return make_error(std::string("TLS exporter failed: ") + gnutls_strerror(r));
  return out;
}

long Channel::raw_read(std::uint8_t* p, std::size_t n) {
  if (tls_) {
    for (;;) {
      ssize_t r = gnutls_record_recv(tls_, p, n);
      if (r >= 0) return long(r);
      if (r == GNUTLS_E_AGAIN) return -1;
      if (r == GNUTLS_E_INTERRUPTED) continue;
      if (r == GNUTLS_E_PREMATURE_TERMINATION) return 0;
      if (!gnutls_error_is_fatal(int(r)) && r != GNUTLS_E_REHANDSHAKE) continue;
      fail(std::string("TLS: ") + gnutls_strerror(int(r)));
      return -2;
    }
  }
  const auto r = platform::streamio::receive(socket_.native_handle(), p, n);
  if (r.error == 0) return long(r.bytes);
  if (platform::streamio::would_block(r.error)) return -1;
  fail(closed() ? "connection closed" : os_error_text(r.error));
  return -2;
}

long Channel::raw_write(const platform::streamio::Piece* iov, int count) {
  if (tls_) {
    // A write that would have blocked is repeated with the same bytes, as
    // GnuTLS asks; they are still the first ones queued.
    const std::size_t n = tls_again_ ? tls_again_ : iov[0].size;
    for (;;) {
      ssize_t r = gnutls_record_send(tls_, iov[0].data, n);
      if (r > 0) {
        tls_again_ = 0;
        return long(r);
      }
      if (r == GNUTLS_E_AGAIN) {
        tls_again_ = n;
        return -1;
      }
      if (r == GNUTLS_E_INTERRUPTED) continue;
      fail(std::string("TLS: ") + gnutls_strerror(int(r)));
      return -2;
    }
  }
  const auto r = platform::streamio::send(socket_.native_handle(), {iov, std::size_t(count)});
  if (r.error == 0 && r.bytes > 0) return long(r.bytes);
  if (r.error != 0 && platform::streamio::would_block(r.error)) return -1;
  fail(closed() ? "connection closed" : r.error != 0 ? os_error_text(r.error) : "connection closed");
  return -2;
}

asio::awaitable<Result<std::size_t>> Channel::read(std::span<std::uint8_t> buf) {
  for (;;) {
    long n = raw_read(buf.data(), buf.size());
    if (n >= 0) co_return std::size_t(n);
    if (n == -2) co_return make_error(error());
    std::error_code ec;
    co_await socket_.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return make_error(closed() ? "connection closed" : ec.message());
  }
}

asio::awaitable<Result<std::size_t>> Channel::read(FrameReader& reader) {
  for (;;) {
    auto room = reader.space();
    if (room.empty()) co_return make_error("receive buffer full");
    long n = raw_read(room.data(), room.size());
    if (n >= 0) {
      reader.commit(std::size_t(n));
      co_return std::size_t(n);
    }
    if (n == -2) co_return make_error(error());
    reader.release();
    std::error_code ec;
    co_await socket_.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return make_error(closed() ? "connection closed" : ec.message());
  }
}

Channel::Push Channel::push(std::span<const std::span<const std::uint8_t>> parts, bool control) {
  std::size_t size = 0;
  for (auto part : parts) size += part.size();
  const std::size_t limit = queue_limit_ + (control ? kControlRoom : 0);
  if (queued_hint_.load(std::memory_order_relaxed) + size > limit) return Push::kFull;
  bool kick = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Push::kClosed;
    if (queued_ + size > limit) return Push::kFull;
    if (size == 0) return Push::kOk;
    const std::size_t room = tail_ ? kChunkData - tail_->size : 0;
    const std::size_t need = size > room ? (size - room + kChunkData - 1) / kChunkData : 0;
    if (need && budget_ && !budget_->take(chunks_, need, control)) return Push::kFull;
    OutChunk* at = room ? tail_ : nullptr;
    for (std::size_t i = 0; i < need; ++i) {
      OutChunk* c = ChunkPool::take();
      (tail_ ? tail_->next : head_) = c;
      tail_ = c;
      if (!at) at = c;
    }
    chunks_ += need;
    queued_ += size;
    publish_queued();
    for (auto part : parts) {
      while (!part.empty()) {
        if (at->size == kChunkData) at = at->next;
        const std::size_t n = std::min(part.size(), kChunkData - at->size);
        std::memcpy(at->data + at->size, part.data(), n);
        at->size += n;
        part = part.subspan(n);
      }
    }
    if (!writing_) writing_ = kick = true;
  }
  if (kick) schedule_flush();
  return Push::kOk;
}

Channel::Push Channel::push_bytes(std::span<const std::uint8_t> bytes, bool control) {
  const std::span<const std::uint8_t> parts[] = {bytes};
  return push(parts, control);
}

Channel::Push Channel::push_frame(FrameType type, std::span<const std::uint8_t> body, bool control) {
  const auto h = frame_header(type, body.size());
  const std::span<const std::uint8_t> parts[] = {h, body};
  return push(parts, control);
}

Channel::Push Channel::push_keyed_frame(FrameType type, const PublicKey& key, std::span<const std::uint8_t> payload,
                                        bool control) {
  const auto h = frame_header(type, kKeySize + payload.size());
  const std::span<const std::uint8_t> parts[] = {h, key, payload};
  return push(parts, control);
}

Channel::QueueState Channel::queue_state() const {
  std::lock_guard lock(mu_);
  return {queued_, written_};
}

std::size_t Channel::queue_chunks() const {
  std::lock_guard lock(mu_);
  return chunks_;
}

void Channel::take_head(Taken& out) {
  OutChunk* c = head_;
  head_ = c->next;
  if (!head_) tail_ = nullptr;
  head_off_ = 0;
  --chunks_;
  c->next = nullptr;
  (out.last ? out.last->next : out.first) = c;
  out.last = c;
  ++out.count;
}

void Channel::take_queue(Taken& out) {
  while (head_) take_head(out);
  queued_ = 0;
  publish_queued();
}

void Channel::give_back(Taken& t) {
  if (!t.count) return;
  ChunkPool::give_list(t.first, t.count);
  if (budget_) budget_->give(t.count);
  t = {};
}

void Channel::schedule_flush() {
  asio::post(strand_, [self = shared_from_this()] { self->flush(); });
}

void Channel::flush() {
  // After this many writes other work on the strand gets a turn.
  constexpr int kWritesPerTurn = 16;
  // Chunks handed to one write: 1 MiB.
  constexpr int kMaxIov = 64;
  platform::streamio::Piece iov[kMaxIov];
  long n = 0;  // result of the last write
  bool drained_close = false, yield = false, was_closed = false;
  for (int writes = 0;; ++writes) {
    // One turn of the lock per write: account for the last write (its
    // chunks come out of the queue, to be given back after unlocking) and
    // gather the next.
    Taken written;
    int count = 0;
    {
      std::lock_guard lock(mu_);
      in_write_ = false;
      if (closed_) {
        // Closed during the write (or before this turn): the queue is the
        // writer's to free.
        take_queue(written);
        was_closed = true;
      } else {
        if (n > 0) {
          written_ += std::uint64_t(n);
          queued_ -= std::size_t(n);
          publish_queued();
          for (std::size_t left = std::size_t(n); left > 0;) {
            const std::size_t avail = head_->size - head_off_;
            if (left < avail) {
              head_off_ += left;
              break;
            }
            left -= avail;
            take_head(written);
          }
        }
        if (n < 0) {
          // would block (-1), or failed (-2: closed by fail())
        } else if (!head_) {
          writing_ = false;
          drained_close = close_when_drained_;
        } else if (writes >= kWritesPerTurn) {
          yield = true;
        } else {
          std::size_t off = head_off_;
          for (OutChunk* c = head_; c && count < kMaxIov; c = c->next, off = 0)
            iov[count++] = {c->data + off, c->size - off};
          in_write_ = true;
        }
      }
    }
    give_back(written);
    if (count == 0) break;
    n = raw_write(iov, count);
  }
  if (drained_close) close_now();
  if (yield) schedule_flush();
  if (n == -1 && !was_closed) {
    socket_.async_wait(asio::socket_base::wait_write,
                       asio::bind_executor(strand_, [self = shared_from_this()](std::error_code ec) {
                         if (ec) {
                           self->fail(ec.message());
                           return;
                         }
                         self->flush();
                       }));
  }
}

void Channel::fail(std::string why) {
  {
    std::lock_guard lock(mu_);
    if (error_.empty()) error_ = std::move(why);
  }
  close_now();
}

void Channel::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    publish_queued();
  }
  asio::post(strand_, [self = shared_from_this()] { self->close_now(); });
}

void Channel::close_now() {
  Taken taken;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // A write in progress (the writer's strand may be another) still uses
    // the queue: the writer frees it when the write returns.
    if (!in_write_) take_queue(taken);
    publish_queued();
  }
  give_back(taken);
  std::error_code ec;
  socket_.close(ec);
}

void Channel::abort_now() {
  platform::sockopt::set_reset_on_close(socket_.native_handle());
  close_now();
}

void Channel::close_after_flush() {
  bool now;
  {
    std::lock_guard lock(mu_);
    close_when_drained_ = true;
    now = !writing_;
  }
  if (now) close_now();
}

bool Channel::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::string Channel::error() const {
  std::lock_guard lock(mu_);
  return error_.empty() ? std::string("connection closed") : error_;
}

}  // namespace velmora::p2p::relay
