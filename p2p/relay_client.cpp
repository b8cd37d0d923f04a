#include "p2p/relay_client.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "p2p/relay_upgrade.h"
#include "rt/ascii.h"
#include "rt/log.h"

namespace velmora::p2p {

namespace {

constexpr std::string_view kLogTarget = "velmora_p2p::relay";
constexpr auto kMinBackoff = std::chrono::milliseconds(250);
// Short enough that a relay back from an outage is noticed within a couple
// of seconds; with the jitter below, clients do not all return at once.
constexpr auto kMaxBackoff = std::chrono::milliseconds(2000);
constexpr auto kSetupTimeout = std::chrono::seconds(15);
// Reads handled back to back before the session lets other work on the strand run.
constexpr int kReadsPerTurn = 16;

std::string printable(std::string_view s) {
  std::string out;
  for (char c : s.substr(0, 200)) out += (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) ? c : '?';
  return out;
}

bool valid_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (char c : host)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_')) return false;
  return host.front() != '.' && host.find("..") == std::string_view::npos;
}

std::chrono::milliseconds jittered(std::chrono::milliseconds d) {
  // Between half and all of `d`, so that clients of a restarted relay spread out.
  const auto half = d.count() / 2;
  return std::chrono::milliseconds(half + randombytes_uniform(std::uint32_t(half + 1)));
}

}  // namespace

std::string RelayUrl::authority() const {
  std::string a = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != (tls() ? 443 : 80)) a += ":" + std::to_string(port);
  return a;
}

Result<RelayUrl> parse_relay_url(std::string_view url) {
  const std::string shown = "relay URL \"" + printable(url) + "\"";
  if (url.empty()) return make_error("relay URL is empty");
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return make_error(shown + " has no scheme (expected http:// or https://)");
  RelayUrl r;
  r.scheme = ascii::lower(url.substr(0, sep));
  if (r.scheme != "http" && r.scheme != "https")
    return make_error(shown + ": scheme \"" + printable(r.scheme) + "\" is not supported (expected http or https)");
  std::string_view rest = url.substr(sep + 3);
  if (rest.find_first_of("?#") != std::string_view::npos)
    return make_error(shown + " must not have a query or fragment");
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos && rest.substr(slash) != "/") return make_error(shown + " must not have a path");
  if (authority.find('@') != std::string_view::npos) return make_error(shown + " must not carry user information");
  if (authority.empty()) return make_error(shown + " has no host");

  std::string_view host, port;
  bool has_port = false;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return make_error(shown + " has an unclosed '[' in its host");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return make_error(shown + " has text after its IPv6 address");
      port = after.substr(1);
      has_port = true;
    }
    std::error_code ec;
    asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return make_error(shown + ": \"" + printable(host) + "\" is not an IPv6 address");
    r.host = ascii::lower(host);
  } else {
    auto colon = authority.find(':');
    if (colon != std::string_view::npos && authority.find(':', colon + 1) != std::string_view::npos)
      return make_error(shown + ": an IPv6 address must be written in brackets");
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      has_port = true;
    }
    r.host = ascii::lower(host);
    if (!valid_host_name(r.host)) return make_error(shown + ": \"" + printable(host) + "\" is not a valid host name");
  }
  if (has_port) {
    unsigned long v = 0;
    bool ok = !port.empty() && port.size() <= 5;
    for (char c : port) {
      if (c < '0' || c > '9') ok = false;
      else v = v * 10 + unsigned(c - '0');
    }
    if (!ok || v == 0 || v > 65535)
      return make_error(shown + ": port \"" + printable(port) + "\" is not a number from 1 to 65535");
    r.port = std::uint16_t(v);
  } else {
    r.port = r.tls() ? 443 : 80;
  }
  return r;
}

Result<std::shared_ptr<RelayClient>> RelayClient::create(asio::io_context& io, const NodeKey& key, std::string url,
                                                         PacketHandler on_packet, PeerGoneHandler on_gone) {
  if (sodium_init() < 0) return make_error("libsodium could not be initialised");
  auto parsed = parse_relay_url(url);
  if (!parsed) return parsed.error();
  auto client = std::make_shared<RelayClient>(Tag{}, io, key, std::move(*parsed), std::move(url),
                                              std::move(on_packet), std::move(on_gone));
  if (client->public_key_ != key.public_key) return make_error("node key: public key does not match the secret key");
  if (client->relay_.tls()) {
    if (int r = gnutls_certificate_allocate_credentials(&client->cred_); r < 0) {
      client->cred_ = nullptr;
      return make_error(std::string("TLS setup failed: ") + gnutls_strerror(r));
    }
    gnutls_certificate_set_x509_system_trust(client->cred_);
    if (const char* ca = std::getenv("VELMORA_RELAY_CA_FILE"); ca && *ca) {
      int n = gnutls_certificate_set_x509_trust_file(client->cred_, ca, GNUTLS_X509_FMT_PEM);
      if (n <= 0)
        return make_error(std::string("VELMORA_RELAY_CA_FILE: no usable certificate in \"") + printable(ca) + "\"" +
                          (n < 0 ? std::string(" (") + gnutls_strerror(n) + ")" : std::string()));
    }
  }
  return client;
}

RelayClient::RelayClient(Tag, asio::io_context& io, const NodeKey& key, RelayUrl parsed, std::string url,
                         PacketHandler on_packet, PeerGoneHandler on_gone)
    : io_(io),
      strand_(asio::make_strand(io)),
      relay_(std::move(parsed)),
      url_(std::move(url)),
      on_packet_(std::move(on_packet)),
      on_gone_(std::move(on_gone)),
      backoff_timer_(strand_),
      watchdog_(strand_),
      resolver_(strand_) {
  crypto_sign_seed_keypair(public_key_.data(), sign_key_.data(), key.secret.data());
}

RelayClient::~RelayClient() {
  sodium_memzero(sign_key_.data(), sign_key_.size());
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

void RelayClient::start() {
  if (closed_ || started_.exchange(true)) return;
  asio::co_spawn(strand_, run(shared_from_this()), asio::detached);
}

bool RelayClient::online() const { return online_; }

bool RelayClient::wait_online(std::chrono::milliseconds t) {
  std::unique_lock lock(mu_);
  online_cv_.wait_for(lock, t, [&] { return online_.load() || closed_.load(); });
  return online_;
}

void RelayClient::on_online_change(std::function<void(bool)> cb) {
  std::lock_guard lock(mu_);
  on_online_ = std::move(cb);
}

bool RelayClient::send(const PublicKey& to, std::span<const std::uint8_t> packet) {
  if (packet.empty() || packet.size() > kMaxPacket) return false;
  std::lock_guard lock(live_mu_);
  if (!live_) return false;
  auto r = live_->push_keyed_frame(relay::FrameType::kSendPacket, to, packet);
  if (r != relay::Channel::Push::kOk) return false;
  sent_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void RelayClient::close() {
  if (closed_.exchange(true)) return;
  {
    std::lock_guard lock(live_mu_);
    live_.reset();
  }
  {
    std::lock_guard lock(mu_);
    online_ = false;
  }
  online_cv_.notify_all();
  asio::post(strand_, [self = shared_from_this()] { self->stop_on_strand(); });
}

void RelayClient::stop_on_strand() {
  backoff_timer_.cancel();
  watchdog_.cancel();
  resolver_.cancel();
  if (current_) current_->close_now();
}

std::string RelayClient::last_error() const {
  std::lock_guard lock(mu_);
  return last_error_;
}

RelayClient::Stats RelayClient::stats() const {
  Stats s;
  s.sessions = sessions_;
  s.malformed = malformed_;
  s.sent = sent_;
  s.received = received_;
  return s;
}

void RelayClient::set_online(bool on) {
  std::function<void(bool)> cb;
  {
    std::lock_guard lock(mu_);
    if (on && closed_) return;
    if (online_ == on) return;
    online_ = on;
    cb = on_online_;
  }
  online_cv_.notify_all();
  if (cb && !closed_) cb(on);
}

void RelayClient::set_error(std::string why) {
  VLOG_DEBUG(kLogTarget, "relay {}: {}", url_, why);
  std::lock_guard lock(mu_);
  last_error_ = std::move(why);
}

asio::awaitable<void> RelayClient::run(std::shared_ptr<RelayClient> self) {
  auto backoff = kMinBackoff;
  while (!closed_) {
    bool was_online = false;
    try {
      was_online = co_await session();
    } catch (const std::exception& e) {
      set_error(std::string("relay session failed: ") + e.what());
    } catch (...) {
      set_error("relay session failed");
    }
    if (closed_) break;
    if (was_online) backoff = kMinBackoff;
    auto delay = jittered(backoff);
    backoff = std::min(backoff * 2, kMaxBackoff);
    backoff_timer_.expires_after(delay);
    std::error_code ec;
    co_await backoff_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  (void)self;
}

asio::awaitable<bool> RelayClient::session() {
  if (closed_) co_return false;
  auto ch = std::make_shared<relay::Channel>(io_, kQueueLimit);
  current_ = ch;
  setup_timed_out_ = false;
  watchdog_.expires_after(kSetupTimeout);
  watchdog_.async_wait(asio::bind_executor(strand_, [this, self = shared_from_this(), ch](std::error_code ec) {
    if (ec || current_ != ch || online_) return;
    setup_timed_out_ = true;
    resolver_.cancel();
    ch->close_now();
  }));

  relay::FrameReader reader;
  Status st = co_await establish(ch, reader);
  bool went_online = false;
  if (st && !closed_) {
    went_online = true;
    watchdog_.cancel();
    sessions_.fetch_add(1, std::memory_order_relaxed);
    {
      std::lock_guard lock(live_mu_);
      if (!closed_) live_ = ch;
    }
    VLOG_DEBUG(kLogTarget, "relay {}: online", url_);
    set_online(true);
    auto keep_alive_timer = std::make_shared<asio::steady_timer>(strand_);
    keep_alive(keep_alive_timer, ch);
    st = co_await pump(ch, reader);
    keep_alive_timer->cancel();
    std::lock_guard lock(live_mu_);
    live_.reset();
  }
  watchdog_.cancel();
  ch->close_now();
  current_.reset();
  set_online(false);
  if (!closed_ && !st)
    set_error(setup_timed_out_ ? "relay did not accept the session within 15 s" : st.message());
  co_return went_online;
}

// On the strand: a keep-alive to the relay every keep_alive_ while `ch` is up
// (a packet to this node's own key, which the relay forwards nowhere).
void RelayClient::keep_alive(std::shared_ptr<asio::steady_timer> timer, std::shared_ptr<relay::Channel> ch) {
  timer->expires_after(keep_alive_);
  timer->async_wait([this, self = shared_from_this(), timer, ch](std::error_code ec) {
    if (ec || closed_ || ch->closed()) return;
    static constexpr std::uint8_t kNothing[1] = {0};
    ch->push_keyed_frame(relay::FrameType::kSendPacket, public_key_, kNothing);
    keep_alive(timer, ch);
  });
}

namespace {

// Reads until the reader holds one whole frame.
asio::awaitable<Result<relay::Frame>> read_frame(relay::Channel& ch, relay::FrameReader& reader,
                                                 std::atomic<std::uint64_t>& malformed) {
  for (;;) {
    auto r = reader.next();
    if (r.state == relay::ParseState::kFrame) co_return r.frame;
    if (r.state == relay::ParseState::kMalformed) {
      malformed.fetch_add(1, std::memory_order_relaxed);
      co_return make_error(std::string("relay sent a malformed frame: ") + r.error);
    }
    auto n = co_await ch.read(reader.space());
    if (!n) co_return n.error();
    if (*n == 0) co_return make_error("relay closed the connection");
    reader.commit(*n);
  }
}

}  // namespace

asio::awaitable<Status> RelayClient::establish(std::shared_ptr<relay::Channel> ch, relay::FrameReader& reader) {
  std::error_code ec;
  const std::string where = relay_.authority();
  auto endpoints = co_await resolver_.async_resolve(relay_.host, std::to_string(relay_.port),
                                                    asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return make_error("cannot resolve relay host " + relay_.host + ": " + ec.message());
  if (ch->closed()) co_return make_error("connection closed");
  co_await asio::async_connect(ch->socket(), endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return make_error("cannot connect to relay " + where + ": " + ec.message());
  if (auto s = ch->prepare(); !s) co_return s;
  if (relay_.tls()) {
    if (auto s = ch->start_tls_client(cred_, relay_.host); !s) co_return s;
    if (auto s = co_await ch->handshake(); !s) co_return s;
  }

  const std::string request = relay::upgrade_request(where);
  ch->push_bytes({reinterpret_cast<const std::uint8_t*>(request.data()), request.size()});
  std::size_t head_end = 0;
  while ((head_end = relay::http_head_end(reader.unread())) == 0) {
    if (reader.unread().size() >= relay::kMaxHttpHead) co_return make_error("relay sent an oversized HTTP answer");
    auto n = co_await ch->read(reader.space());
    if (!n) co_return n.error();
    if (*n == 0) co_return make_error("relay closed the connection");
    reader.commit(*n);
  }
  if (head_end > relay::kMaxHttpHead) co_return make_error("relay sent an oversized HTTP answer");
  auto head = reader.unread().first(head_end);
  if (auto s = relay::check_upgrade_response({reinterpret_cast<const char*>(head.data()), head.size()}); !s)
    co_return s;
  reader.consume(head_end);

  auto challenge = co_await read_frame(*ch, reader, malformed_);
  if (!challenge) co_return challenge.error();
  if (challenge->type != relay::FrameType::kChallenge) {
    malformed_.fetch_add(1, std::memory_order_relaxed);
    co_return make_error("relay sent an unexpected frame instead of its challenge");
  }
  if (challenge->body[0] != relay::kProtocolVersion)
    co_return make_error("relay speaks protocol version " + std::to_string(challenge->body[0]) + ", this node " +
                         std::to_string(relay::kProtocolVersion));
  auto binding = ch->session_binding();
  if (!binding) co_return binding.error();
  const auto message = relay::auth_message(challenge->body.subspan(1), public_key_, *binding);
  std::array<std::uint8_t, relay::kKeySize + relay::kSignatureSize> auth{};
  std::copy(public_key_.begin(), public_key_.end(), auth.begin());
  crypto_sign_detached(auth.data() + relay::kKeySize, nullptr, message.data(), message.size(), sign_key_.data());
  ch->push_frame(relay::FrameType::kAuth, auth, true);

  auto answer = co_await read_frame(*ch, reader, malformed_);
  if (!answer) co_return answer.error();
  if (answer->type == relay::FrameType::kAccepted) co_return Status{};
  if (answer->type == relay::FrameType::kRefused)
    co_return make_error("relay refused the session: " +
                         printable({reinterpret_cast<const char*>(answer->body.data()), answer->body.size()}));
  malformed_.fetch_add(1, std::memory_order_relaxed);
  co_return make_error("relay sent an unexpected frame instead of its answer");
}

asio::awaitable<Status> RelayClient::pump(std::shared_ptr<relay::Channel> ch, relay::FrameReader& reader) {
  int reads = 0;
  for (;;) {
    for (;;) {
      auto r = reader.next();
      if (r.state == relay::ParseState::kNeedMore) break;
      if (r.state == relay::ParseState::kMalformed) {
        malformed_.fetch_add(1, std::memory_order_relaxed);
        co_return make_error(std::string("relay sent a malformed frame: ") + r.error);
      }
      if (closed_) co_return make_error("closed");
      switch (r.frame.type) {
        case relay::FrameType::kRecvPacket:
          if (r.frame.key() == public_key_) break;  // our keep-alive, sent back by an older relay
          received_.fetch_add(1, std::memory_order_relaxed);
          if (on_packet_) on_packet_(r.frame.key(), r.frame.payload());
          break;
        case relay::FrameType::kPeerGone:
          if (on_gone_) on_gone_(r.frame.key());
          break;
        default:
          malformed_.fetch_add(1, std::memory_order_relaxed);
          co_return make_error("relay sent an unexpected frame");
      }
    }
    if (++reads % kReadsPerTurn == 0) co_await asio::post(strand_, asio::use_awaitable);
    auto n = co_await ch->read(reader.space());
    if (!n) co_return n.error();
    if (*n == 0) co_return make_error("relay closed the session");
    reader.commit(*n);
  }
}

}  // namespace velmora::p2p
