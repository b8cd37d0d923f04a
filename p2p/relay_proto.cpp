#include "p2p/relay_proto.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/socket_options.h"
#include "rt/ascii.h"

namespace velmora::p2p::relay {

namespace {

constexpr std::string_view kAuthLabel = "velmora-relay-auth-v1";
constexpr std::string_view kExporterLabel = "EXPORTER-velmora-relay";
constexpr std::array<std::uint8_t, 4> kProbeMagic = {'v', 'r', 'l', 'y'};
constexpr std::uint8_t kProbeRequest = 1;
constexpr std::uint8_t kProbeReply = 2;

struct Bounds {
  std::size_t min;
  std::size_t max;
};

// Body length bounds of each frame type; nullopt for unknown types.
std::optional<Bounds> body_bounds(std::uint8_t type) {
  switch (static_cast<FrameType>(type)) {
    case FrameType::kChallenge: return Bounds{1 + kNonceSize, 1 + kNonceSize};
    case FrameType::kAuth: return Bounds{kKeySize + kSignatureSize, kKeySize + kSignatureSize};
    case FrameType::kAccepted: return Bounds{0, 0};
    case FrameType::kRefused: return Bounds{0, kMaxReasonSize};
    case FrameType::kSendPacket:
    case FrameType::kRecvPacket: return Bounds{kKeySize + 1, kMaxFrameBody};
    case FrameType::kPeerGone: return Bounds{kKeySize, kKeySize};
  }
  return std::nullopt;
}

void put_header(std::vector<std::uint8_t>& out, FrameType type, std::size_t body) {
  const std::uint8_t h[kFrameHeaderSize] = {static_cast<std::uint8_t>(type), std::uint8_t(body >> 24),
                                            std::uint8_t(body >> 16), std::uint8_t(body >> 8), std::uint8_t(body)};
  out.insert(out.end(), h, h + kFrameHeaderSize);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when the comma-separated header value holds `token` (case-insensitive).
bool has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    if (ascii::iequals(trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// Splits an HTTP head into its first line and its header lines. False when a
// header line has no colon.
struct Head {
  std::string_view first;
  std::vector<std::pair<std::string_view, std::string_view>> headers;
};
std::optional<Head> split_head(std::string_view head) {
  Head h;
  bool first = true;
  while (!head.empty()) {
    auto eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 2);
    if (first) {
      h.first = line;
      first = false;
      continue;
    }
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    h.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
  }
  if (first) return std::nullopt;
  return h;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 101: return "Switching Protocols";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 426: return "Upgrade Required";
    case 431: return "Request Header Fields Too Large";
    case 505: return "HTTP Version Not Supported";
    default: return "Error";
  }
}

// Printable, bounded copy of peer-supplied text for error messages.
std::string printable(std::string_view s) {
  std::string out;
  for (char c : s.substr(0, 120)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  return out;
}

}  // namespace

bool sent_by_client(FrameType type) { return type == FrameType::kAuth || type == FrameType::kSendPacket; }

PublicKey Frame::key() const {
  PublicKey k{};
  std::memcpy(k.data(), body.data(), kKeySize);
  return k;
}

ParseResult parse_frame(std::span<const std::uint8_t> buf) {
  ParseResult r;
  if (buf.size() < kFrameHeaderSize) return r;
  const auto bounds = body_bounds(buf[0]);
  if (!bounds) {
    r.state = ParseState::kMalformed;
    r.error = "unknown frame type";
    return r;
  }
  const std::size_t len = (std::size_t(buf[1]) << 24) | (std::size_t(buf[2]) << 16) | (std::size_t(buf[3]) << 8) |
                          std::size_t(buf[4]);
  if (len < bounds->min || len > bounds->max) {
    r.state = ParseState::kMalformed;
    r.error = "frame length out of bounds";
    return r;
  }
  if (buf.size() - kFrameHeaderSize < len) return r;
  r.state = ParseState::kFrame;
  r.frame.type = static_cast<FrameType>(buf[0]);
  r.frame.body = buf.subspan(kFrameHeaderSize, len);
  r.size = kFrameHeaderSize + len;
  return r;
}

void append_frame(std::vector<std::uint8_t>& out, FrameType type, std::span<const std::uint8_t> body) {
  put_header(out, type, body.size());
  out.insert(out.end(), body.begin(), body.end());
}

void append_keyed_frame(std::vector<std::uint8_t>& out, FrameType type, const PublicKey& key,
                        std::span<const std::uint8_t> payload) {
  put_header(out, type, kKeySize + payload.size());
  out.insert(out.end(), key.begin(), key.end());
  out.insert(out.end(), payload.begin(), payload.end());
}

std::vector<std::uint8_t> auth_message(std::span<const std::uint8_t> nonce, const PublicKey& key,
                                       std::span<const std::uint8_t> binding) {
  std::vector<std::uint8_t> m(kAuthLabel.begin(), kAuthLabel.end());
  m.push_back(0);
  m.insert(m.end(), nonce.begin(), nonce.end());
  m.insert(m.end(), key.begin(), key.end());
  m.insert(m.end(), binding.begin(), binding.end());
  return m;
}

// ---- HTTP upgrade ----

std::size_t http_head_end(std::span<const std::uint8_t> buf) {
  static constexpr std::uint8_t kEnd[] = {'\r', '\n', '\r', '\n'};
  auto it = std::search(buf.begin(), buf.end(), std::begin(kEnd), std::end(kEnd));
  return it == buf.end() ? 0 : std::size_t(it - buf.begin()) + 4;
}

std::string upgrade_request(std::string_view host) {
  std::string r = "GET ";
  r += kRelayPath;
  r += " HTTP/1.1\r\nHost: ";
  r += host;
  r += "\r\nConnection: Upgrade\r\nUpgrade: ";
  r += kUpgradeToken;
  r += "\r\n\r\n";
  return r;
}

int check_upgrade_request(std::string_view head) {
  auto h = split_head(head);
  if (!h) return 400;
  std::string_view line = h->first;
  auto sp1 = line.find(' ');
  auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return 400;
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (version.substr(0, 5) != "HTTP/" || version.find(' ') != std::string_view::npos) return 400;
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return 505;
  if (target != kRelayPath) return 404;
  if (method != "GET") return 405;
  for (auto& [name, value] : h->headers)
    if (ascii::iequals(name, "upgrade") && has_token(value, kUpgradeToken)) return 101;
  return 426;
}

std::string http_response(int status) {
  std::string r = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_phrase(status)) + "\r\n";
  if (status == 101) {
    r += "Connection: Upgrade\r\nUpgrade: ";
    r += kUpgradeToken;
    r += "\r\n\r\n";
    return r;
  }
  if (status == 426) {
    r += "Upgrade: ";
    r += kUpgradeToken;
    r += "\r\n";
  }
  r += "Content-Length: 0\r\nConnection: close\r\n\r\n";
  return r;
}

Status check_upgrade_response(std::string_view head) {
  auto h = split_head(head);
  if (!h) return make_error("relay sent a malformed HTTP answer");
  std::string_view line = h->first;
  const bool is_101 = line.size() >= 12 && line.substr(0, 7) == "HTTP/1." && line.substr(8, 4) == " 101" &&
                      (line.size() == 12 || line[12] == ' ');
  if (!is_101) return make_error("relay answered \"" + printable(line) + "\" instead of switching protocols");
  for (auto& [name, value] : h->headers)
    if (ascii::iequals(name, "upgrade") && has_token(value, kUpgradeToken)) return {};
  return make_error("relay switched to another protocol");
}

// ---- UDP address probe ----

namespace {
std::array<std::uint8_t, kProbeSize> probe_base(std::uint8_t kind, const ProbeId& id) {
  std::array<std::uint8_t, kProbeSize> d{};
  d[0] = kProbeMarker;
  std::copy(kProbeMagic.begin(), kProbeMagic.end(), d.begin() + 1);
  d[5] = kind;
  std::copy(id.begin(), id.end(), d.begin() + 6);
  return d;
}
bool probe_head_ok(std::span<const std::uint8_t> d, std::uint8_t kind) {
  return d.size() == kProbeSize && d[0] == kProbeMarker && std::equal(kProbeMagic.begin(), kProbeMagic.end(), d.begin() + 1) &&
         d[5] == kind;
}
ProbeId probe_id(std::span<const std::uint8_t> d) {
  ProbeId id;
  std::copy(d.begin() + 6, d.begin() + 18, id.begin());
  return id;
}
}  // namespace

std::array<std::uint8_t, kProbeSize> encode_probe_request(const ProbeId& id) { return probe_base(kProbeRequest, id); }

std::optional<ProbeId> parse_probe_request(std::span<const std::uint8_t> datagram) {
  if (!probe_head_ok(datagram, kProbeRequest)) return std::nullopt;
  return probe_id(datagram);
}

std::array<std::uint8_t, kProbeSize> encode_probe_reply(const ProbeId& id, const asio::ip::udp::endpoint& observed) {
  auto d = probe_base(kProbeReply, id);
  asio::ip::address a = observed.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v4()) {
    d[18] = 4;
    auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), d.begin() + 19);
  } else {
    d[18] = 6;
    auto b = a.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), d.begin() + 19);
  }
  d[35] = std::uint8_t(observed.port() >> 8);
  d[36] = std::uint8_t(observed.port());
  return d;
}

std::optional<ProbeReply> parse_probe_reply(std::span<const std::uint8_t> datagram) {
  if (!probe_head_ok(datagram, kProbeReply)) return std::nullopt;
  ProbeReply r;
  r.id = probe_id(datagram);
  asio::ip::address addr;
  if (datagram[18] == 4) {
    asio::ip::address_v4::bytes_type b;
    std::copy(datagram.begin() + 19, datagram.begin() + 23, b.begin());
    addr = asio::ip::address_v4(b);
  } else if (datagram[18] == 6) {
    asio::ip::address_v6::bytes_type b;
    std::copy(datagram.begin() + 19, datagram.begin() + 35, b.begin());
    addr = asio::ip::address_v6(b);
  } else {
    return std::nullopt;
  }
  r.observed = asio::ip::udp::endpoint(addr, std::uint16_t((datagram[35] << 8) | datagram[36]));
  return r;
}

// ---- FrameReader ----

namespace {
// A read offers at least this much room, and a new buffer starts this large.
constexpr std::size_t kMinRead = 4096;
constexpr std::size_t kFirstCapacity = 16 * 1024;

// Header plus body of the frame that starts `buf`, once its header is there
// and within bounds; 0 otherwise.
std::size_t frame_in_progress(std::span<const std::uint8_t> buf) {
  if (buf.size() < kFrameHeaderSize) return 0;
  const auto bounds = body_bounds(buf[0]);
  const std::size_t len = (std::size_t(buf[1]) << 24) | (std::size_t(buf[2]) << 16) | (std::size_t(buf[3]) << 8) |
                          std::size_t(buf[4]);
  return bounds && len >= bounds->min && len <= bounds->max ? kFrameHeaderSize + len : 0;
}
}  // namespace

FrameReader::FrameReader(std::size_t limit) : limit_(limit), want_(kFirstCapacity) {}

std::span<std::uint8_t> FrameReader::space() {
  const std::size_t held = end_ - begin_;
  if (held == 0) begin_ = end_ = 0;
  const std::size_t need = std::min(std::max({held + kMinRead, frame_in_progress(unread()), want_}), limit_);
  if (cap_ < need) {
    auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(need);
    if (held) std::memcpy(bigger.get(), buf_.get() + begin_, held);
    buf_ = std::move(bigger);
    cap_ = need;
    begin_ = 0;
    end_ = held;
  } else if (begin_ > 0 && cap_ - end_ < std::max<std::size_t>(need > held ? need - held : 0, 1)) {
    std::memmove(buf_.get(), buf_.get() + begin_, held);
    begin_ = 0;
    end_ = held;
  }
  offered_ = cap_ - end_;
  return {buf_.get() + end_, offered_};
}

void FrameReader::commit(std::size_t n) {
  end_ += n;
  // A read that filled all the room offered: the next buffer may be larger.
  if (n == offered_ && n > 0) want_ = std::min(std::max(want_, cap_) * 2, limit_);
  offered_ = 0;
}

ParseResult FrameReader::next() {
  ParseResult r = parse_frame(unread());
  if (r.state == ParseState::kFrame) begin_ += r.size;
  return r;
}

void FrameReader::release() {
  if (begin_ != end_) return;
  buf_.reset();
  cap_ = begin_ = end_ = 0;
}

// ---- Outgoing queue memory ----

struct OutChunk {
  OutChunk* next = nullptr;
  std::size_t size = 0;  // bytes in data
  std::uint8_t data[kChunkSize - sizeof(OutChunk*) - sizeof(std::size_t)];
};
static_assert(sizeof(OutChunk) == kChunkSize);

namespace {

constexpr std::size_t kChunkData = sizeof(OutChunk::data);

struct PoolState {
  std::mutex mu;
  std::vector<OutChunk*> kept;
  std::atomic<std::size_t> released{0};
};

// Never destroyed: channels may outlive static objects.
PoolState& pool_state() {
  static PoolState* p = [] {
    auto* s = new PoolState;
    s->kept.reserve(ChunkPool::kKept);
    return s;
  }();
  return *p;
}

}  // namespace

OutChunk* ChunkPool::take() {
  auto& p = pool_state();
  {
    std::lock_guard lock(p.mu);
    if (!p.kept.empty()) {
      OutChunk* c = p.kept.back();
      p.kept.pop_back();
      c->next = nullptr;
      c->size = 0;
      return c;
    }
  }
  return new OutChunk;
}

void ChunkPool::give(OutChunk* c) {
  auto& p = pool_state();
  {
    std::lock_guard lock(p.mu);
    if (p.kept.size() < kKept) {
      p.kept.push_back(c);
      return;
    }
  }
  delete c;
  p.released.fetch_add(kChunkSize, std::memory_order_relaxed);
}

void ChunkPool::give_list(OutChunk* first, std::size_t n) {
  if (!first) return;
  auto& p = pool_state();
  {
    std::lock_guard lock(p.mu);
    while (first && p.kept.size() < kKept) {
      OutChunk* next = first->next;
      p.kept.push_back(first);
      first = next;
      --n;
    }
  }
  if (!first) return;
  for (OutChunk* next; first; first = next) {
    next = first->next;
    delete first;
  }
  p.released.fetch_add(n * kChunkSize, std::memory_order_relaxed);
}

std::size_t ChunkPool::take_released() { return pool_state().released.exchange(0, std::memory_order_relaxed); }

QueueBudget::QueueBudget(std::size_t total_bytes, std::size_t max_share_bytes)
    : total_(std::max<std::size_t>(total_bytes / kChunkSize, 1)),
      reserve_(total_ / 16),
      // A queue of max_share_bytes may start in the middle of its first chunk.
      max_share_((max_share_bytes + kChunkData - 1) / kChunkData + 1) {}

std::size_t QueueBudget::share(std::size_t used) const {
  const std::size_t free = used < total_ ? total_ - used : 0;
  return std::clamp<std::size_t>(free / kShareDivisor, 1, max_share_);
}

bool QueueBudget::take(std::size_t held, std::size_t n, bool control) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  for (;;) {
    if (used + n > total_ + (control ? reserve_ : 0)) return false;
    if (!control && held >= share(used)) return false;
    if (used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed)) return true;
  }
}

void QueueBudget::give(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

// ---- Channel ----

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
  sockopt::set_tcp_keepalive(fd, idle, interval, count);
  sockopt::set_tcp_user_timeout(fd, user_timeout_ms);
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
  ssize_t n;
  do n = ::recv(self->socket_.native_handle(), data, size, MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  if (n < 0) gnutls_transport_set_errno(self->tls_, errno);
  return n;
}

ssize_t Channel::tls_push(gnutls_transport_ptr_t ptr, const giovec_t* iov, int iovcnt) {
  auto* self = static_cast<Channel*>(ptr);
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(reinterpret_cast<const iovec*>(iov));
  msg.msg_iovlen = std::size_t(iovcnt);
  ssize_t n;
  do n = ::sendmsg(self->socket_.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  if (n < 0) gnutls_transport_set_errno(self->tls_, errno);
  return n;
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
  for (;;) {
    ssize_t r = ::recv(socket_.native_handle(), p, n, MSG_DONTWAIT);
    if (r >= 0) return long(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
    fail(closed() ? "connection closed" : os_error_text(errno));
    return -2;
  }
}

long Channel::raw_write(const iovec* iov, int count) {
  if (tls_) {
    // A write that would have blocked is repeated with the same bytes, as
    // GnuTLS asks; they are still the first ones queued.
    const std::size_t n = tls_again_ ? tls_again_ : iov[0].iov_len;
    for (;;) {
      ssize_t r = gnutls_record_send(tls_, iov[0].iov_base, n);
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
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(iov);
  msg.msg_iovlen = std::size_t(count);
  for (;;) {
    ssize_t r = ::sendmsg(socket_.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r > 0) return long(r);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return -1;
    fail(closed() ? "connection closed" : r < 0 ? os_error_text(errno) : "connection closed");
    return -2;
  }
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
  const std::size_t n = body.size();
  const std::uint8_t h[kFrameHeaderSize] = {static_cast<std::uint8_t>(type), std::uint8_t(n >> 24),
                                            std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)};
  const std::span<const std::uint8_t> parts[] = {h, body};
  return push(parts, control);
}

Channel::Push Channel::push_keyed_frame(FrameType type, const PublicKey& key, std::span<const std::uint8_t> payload,
                                        bool control) {
  const std::size_t n = kKeySize + payload.size();
  const std::uint8_t h[kFrameHeaderSize] = {static_cast<std::uint8_t>(type), std::uint8_t(n >> 24),
                                            std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)};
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
  iovec iov[kMaxIov];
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
  sockopt::set_reset_on_close(socket_.native_handle());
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
