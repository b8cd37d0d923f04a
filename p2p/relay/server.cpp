#include "p2p/relay/server.h"

#include <fmt/format.h>
#include <sodium.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#ifdef __SANITIZE_ADDRESS__
extern "C" void __sanitizer_purge_allocator();
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "p2p/relay/address_limits.h"
#include "p2p/relay/client_session.h"
#include "p2p/relay/episode.h"
#include "p2p/relay/probe_responder.h"
#include "p2p/relay_channel.h"
#include "p2p/relay_queue.h"
#include "p2p/source_key.h"
#include "platform/process.h"
#include "rt/net_text.h"

namespace velmora::p2p::relay::server {

namespace proto = p2p::relay;
using Clock = std::chrono::steady_clock;

namespace {

// Descriptors held in reserve, given up when the process runs out.
constexpr std::size_t kSpareDescriptors = 8;
// Freed memory is given back to the system once this much has been freed
// (queue chunks, and about this much per ended session), at most once a
// second, and at least every kTrimQuiet while anything is.
constexpr std::size_t kTrimAfter = 8 * 1024 * 1024;
constexpr std::size_t kSessionMemory = 64 * 1024;
constexpr auto kTrimQuiet = std::chrono::seconds(10);

}  // namespace

Server::Server(asio::io_context& io, ServerOptions options)
    : io_(io),
      options_(std::move(options)),
      acceptor_(io),
      probes_(std::make_unique<ProbeResponder>(io)),
      accept_failures_(std::make_unique<Episode>("accept failed")),
      turned_away_(std::make_unique<Episode>("connections turned away")) {}

Server::~Server() {
  close_spares();
  std::error_code ec;
  acceptor_.close(ec);
  probes_->close();
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

Result<std::unique_ptr<Server>> Server::create(asio::io_context& io, const ServerOptions& options) {
  if (sodium_init() < 0) return make_error("libsodium could not be initialised");
  std::unique_ptr<Server> s(new Server(io, options));
  std::size_t cap = options.max_connections;
  if (cap == 0) {
    cap = connection_cap(platform::process::open_file_limit().value_or(~std::uint64_t(0)));
  }
  s->limits_ = std::make_shared<AddressLimits>(cap, std::max<std::size_t>(options.max_per_address, 1));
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
    s->probes_->close();
    s->acceptor_.open(options.listen.protocol(), ec);
    if (ec) break;
    s->acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    s->acceptor_.bind(options.listen, ec);
    if (ec) break;
    s->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) break;
    const auto port = s->acceptor_.local_endpoint().port();
    ec = s->probes_->bind(asio::ip::udp::endpoint(addr, port));
    if (!ec) break;
  }
  if (ec)
    return make_error(fmt::format("cannot listen on {}: {}", rt::endpoint_text(options.listen), ec.message()));
  return s;
}

std::string Server::url() const {
  std::error_code ec;
  auto ep = acceptor_.local_endpoint(ec);
  return (cred_ ? "https://" : "http://") + rt::endpoint_text(ep);
}

std::size_t Server::connection_limit() const {
  return limits_->cap();
}

void Server::open_spares() {
  std::lock_guard lock(spares_mu_);
  while (spares_.size() < kSpareDescriptors) {
    platform::UniqueFd fd = platform::open_spare_descriptor();
    if (!fd) return;
    spares_.push_back(std::move(fd));
  }
}

void Server::close_spares() {
  std::lock_guard lock(spares_mu_);
  spares_.clear();
}

void Server::start() {
  open_spares();
  asio::co_spawn(io_, accept_loop(), asio::detached);
  asio::co_spawn(io_, probes_->run(), asio::detached);
  asio::co_spawn(io_, report_loop(), asio::detached);
}

void Server::stop() {
  stopping_ = true;
  asio::post(io_, [this] {
    std::error_code ec;
    acceptor_.close(ec);
    probes_->close();
  });
}

Server::Stats Server::stats() const {
  Stats s;
  s.sessions = sessions_;
  s.refused = refused_;
  s.malformed = malformed_;
  s.turned_away = limits_->turned_away();
  s.evicted = limits_->evicted();
  s.idle = idle_;
  s.stalled = stalled_;
  return s;
}

asio::awaitable<void> Server::accept_loop() {
  AddressLimits& limits = *limits_;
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
        const std::size_t cap = limits.shrink(kSpareDescriptors * 2);
        accept_failures_->add(fmt::format("{}; serving at most {} connections from now on", ec.message(), cap));
      } else {
        accept_failures_->add(ec.message());
        // Out of memory or of descriptors system-wide: give some back, from
        // the address that holds the most.
        if (ec.value() == ENFILE || ec == asio::error::no_buffer_space || ec == asio::error::no_memory)
          limits.evict_one();
      }
      // Either way wait a moment instead of spinning.
      asio::steady_timer t(io_, std::chrono::milliseconds(100));
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    const auto remote = sock.remote_endpoint(ec);
    if (ec) continue;  // already gone
    const AddressLimits::Key addr = p2p::source_key(remote.address());
    if (std::string refusal = limits.admit(addr, remote.address()); !refusal.empty()) {
      turned_away_->add(std::move(refusal));
      sock.close(ec);
      continue;
    }
    // The connection's place is given back when its socket is gone.
    std::shared_ptr<proto::Channel> ch(new proto::Channel(io_, std::move(sock), options_.session_queue, budget_),
                                       [limits = limits_, addr](proto::Channel* c) {
                                         delete c;
                                         limits->release(addr);
                                       });
    auto session = std::make_shared<Session>(*this, ch, remote, limits_, addr);
    limits.list(addr, *session);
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

}  // namespace velmora::p2p::relay::server
