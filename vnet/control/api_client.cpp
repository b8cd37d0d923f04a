#include "vnet/control/api_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "vnet/core/json.h"

namespace velmora {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kConnectTimeout{700};
constexpr milliseconds kWriteTimeout{2000};
constexpr milliseconds kReadTimeout{5000};
constexpr milliseconds kJoinReadTimeout{40000};
constexpr std::size_t kReadBuffer = 8192;

const char* const kNoService = "служба не отвечает";
const char* const kReplyPrefix = "ответ службы: ";

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Waits for `events` on `fd` for at most `timeout`; false on time-out.
// Interrupted waits go on with the time that is left.
Result<bool> wait_for(int fd, short events, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() < 0) left = milliseconds(0);
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return Error(os_error_text(errno));
  }
}

bool parse_port(std::string_view s, std::uint16_t& port) {
  if (s.empty()) return false;
  unsigned long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned long>(c - '0');
    if (v > 65535) return false;
  }
  port = static_cast<std::uint16_t>(v);
  return true;
}

// Unicode white space at both ends (the token file may end in a line end).
std::string_view trim(std::string_view s) {
  auto ws_at_front = [](std::string_view t) -> std::size_t {
    static constexpr std::string_view multi[] = {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8",
                                                 "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    if (t.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(t[0]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    if (t.size() >= 3 && t[0] == '\xE2' && t[1] == '\x80' && static_cast<unsigned char>(t[2]) >= 0x80 &&
        static_cast<unsigned char>(t[2]) <= 0x8A)
      return 3;
    for (auto m : multi)
      if (t.substr(0, m.size()) == m) return m.size();
    return 0;
  };
  auto ws_at_back = [&](std::string_view t) -> std::size_t {
    for (std::size_t n = 1; n <= 3 && n <= t.size(); ++n)
      if (ws_at_front(t.substr(t.size() - n)) == n) return n;
    return 0;
  };
  while (auto n = ws_at_front(s)) s.remove_prefix(n);
  while (auto n = ws_at_back(s)) s.remove_suffix(n);
  return s;
}

// An address and port in the IPv6 form (IPv4 as ::ffff:a.b.c.d).
struct Endpoint {
  std::array<std::uint8_t, 16> addr{};
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
  bool any() const {
    static const std::array<std::uint8_t, 16> zero{};
    static const std::array<std::uint8_t, 16> mapped_zero{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
    return addr == zero || addr == mapped_zero;
  }
};

std::optional<Endpoint> endpoint_of(const sockaddr_storage& ss) {
  Endpoint e;
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    e.addr[10] = e.addr[11] = 0xff;
    std::memcpy(e.addr.data() + 12, &a.sin_addr, 4);
    e.port = ntohs(a.sin_port);
    return e;
  }
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    std::memcpy(e.addr.data(), &a.sin6_addr, 16);
    e.port = ntohs(a.sin6_port);
    return e;
  }
  return std::nullopt;
}

// "0100007F:B8A6" (IPv4) or 32 hex digits and a port (IPv6); the address
// words are printed from memory as native 32-bit numbers.
std::optional<Endpoint> parse_proc_endpoint(std::string_view s) {
  auto colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view hex = s.substr(0, colon);
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  Endpoint e;
  std::array<std::uint8_t, 16> raw{};
  for (std::size_t w = 0; w < hex.size() / 8; ++w) {
    std::uint32_t word = 0;
    for (char c : hex.substr(w * 8, 8)) {
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
      if (d < 0) return std::nullopt;
      word = (word << 4) | static_cast<std::uint32_t>(d);
    }
    std::memcpy(raw.data() + 4 * w, &word, 4);
  }
  if (hex.size() == 8) {
    e.addr[10] = e.addr[11] = 0xff;
    std::memcpy(e.addr.data() + 12, raw.data(), 4);
  } else {
    e.addr = raw;
  }
  unsigned long port = 0;
  std::string_view ps = s.substr(colon + 1);
  if (ps.empty() || ps.size() > 4) return std::nullopt;
  for (char c : ps) {
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (d < 0) return std::nullopt;
    port = port * 16 + static_cast<unsigned long>(d);
  }
  e.port = static_cast<std::uint16_t>(port);
  return e;
}

milliseconds read_timeout_for(const api::Cmd& cmd) {
  return std::holds_alternative<api::cmd::Join>(cmd) ? kJoinReadTimeout : kReadTimeout;
}

// The exchange itself, on an address that passed the loopback check.
Result<api::Response> exchange(std::string_view addr_text, const ControlAddr& addr, std::string_view token,
                               const api::Cmd& cmd, uid_t token_owner) {
  Fd sock(::socket(addr.ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.fd() < 0) return Error(kNoService);
  if (::connect(sock.fd(), reinterpret_cast<const sockaddr*>(&addr.ss), addr.len) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return Error(kNoService);
    auto ready = wait_for(sock.fd(), POLLOUT, kConnectTimeout);
    if (!ready.ok() || !*ready) return Error(kNoService);
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return Error(kNoService);
  }

  // The token goes only to a node run by root or by the token's owner.
  if (!token.empty()) {
    auto owner = tcp_listener_owner(sock.fd());
    if (!owner.ok())
      return Error("порт управления " + std::string(addr_text) + ": " + owner.message() + " — пароль не отправлен");
    if (*owner != 0 && *owner != token_owner)
      return Error("порт управления " + std::string(addr_text) + " открыт чужим процессом (uid " +
                   std::to_string(*owner) + ") — пароль не отправлен");
  }

  std::string line = api::write_request_json(api::Request{std::string(token), cmd});
  line += '\n';

  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::send(sock.fd(), line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return Error("failed to write whole buffer");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error(os_error_text(errno));
    auto ready = wait_for(sock.fd(), POLLOUT, kWriteTimeout);
    if (!ready.ok()) return ready.error();
    if (!*ready) return Error(os_error_text(ETIMEDOUT));
  }

  const milliseconds read_timeout = read_timeout_for(cmd);
  std::string reply;
  std::array<char, kReadBuffer> buf;
  for (;;) {
    ssize_t n = ::recv(sock.fd(), buf.data(), buf.size(), 0);
    if (n > 0) {
      std::string_view got(buf.data(), static_cast<std::size_t>(n));
      auto nl = got.find('\n');
      if (nl != std::string_view::npos) {
        reply.append(got.substr(0, nl + 1));  // the rest is not ours to read
        break;
      }
      reply.append(got);
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error(kReplyPrefix + os_error_text(errno));
    auto ready = wait_for(sock.fd(), POLLIN, read_timeout);
    if (!ready.ok()) return Error(kReplyPrefix + ready.message());
    if (!*ready) return Error(kReplyPrefix + os_error_text(ETIMEDOUT));
  }
  if (!json::is_valid_utf8(reply)) return Error(std::string(kReplyPrefix) + "stream did not contain valid UTF-8");

  auto response = api::deserialize_response(reply);
  if (!response.ok()) return Error(kReplyPrefix + response.message());
  return std::move(response).value();
}

}  // namespace

bool ControlAddr::is_loopback() const {
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    return (ntohl(a.sin_addr.s_addr) >> 24) == 127;
  }
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    return IN6_IS_ADDR_LOOPBACK(&a.sin6_addr);
  }
  return false;
}

Result<ControlAddr> parse_control_addr(std::string_view text) {
  auto bad = [&] { return Error(std::string(text) + ": invalid socket address syntax"); };
  ControlAddr out;
  std::uint16_t port = 0;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return bad();
    std::string host(text.substr(1, close - 1));
    if (!parse_port(text.substr(close + 2), port)) return bad();
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    // An optional numeric scope: "[fe80::1%2]:port".
    if (auto pct = host.find('%'); pct != std::string::npos) {
      std::string_view scope = std::string_view(host).substr(pct + 1);
      std::uint64_t id = 0;
      if (scope.empty()) return bad();
      for (char c : scope) {
        if (c < '0' || c > '9') return bad();
        id = id * 10 + static_cast<std::uint64_t>(c - '0');
        if (id > 0xFFFFFFFFu) return bad();
      }
      a.sin6_scope_id = static_cast<std::uint32_t>(id);
      host.resize(pct);
    }
    if (::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr) != 1) return bad();
    std::memcpy(&out.ss, &a, sizeof a);
    out.len = sizeof a;
    return out;
  }
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad();
  std::string host(text.substr(0, colon));
  if (!parse_port(text.substr(colon + 1), port)) return bad();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return bad();
  std::memcpy(&out.ss, &a, sizeof a);
  out.len = sizeof a;
  return out;
}

Result<ControlAddr> parse_loopback_control_addr(std::string_view text) {
  auto addr = parse_control_addr(text);
  if (!addr.ok()) return addr;
  if (!addr->is_loopback())
    return Error(std::string(text) + ": адрес управления не локальный (допустимы только 127.0.0.0/8 и ::1)");
  return addr;
}

Result<TokenFile> read_token_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(os_error_text(errno));
  Fd file(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Error(os_error_text(errno));
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    return Error(os_error_text(errno));
  }
  if (!json::is_valid_utf8(text)) return Error("stream did not contain valid UTF-8");
  return TokenFile{std::string(trim(text)), st.st_uid};
}

Result<uid_t> tcp_listener_owner(int fd) {
  sockaddr_storage local{}, peer{};
  socklen_t llen = sizeof local, plen = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0)
    return Error(os_error_text(errno));
  auto ours = endpoint_of(local);
  auto theirs = endpoint_of(peer);
  if (!ours || !theirs) return Error("владелец не найден");

  std::optional<uid_t> listener;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, loc, rem, st, queues, timer, retr;
      unsigned long uid = 0;
      if (!(fields >> sl >> loc >> rem >> st >> queues >> timer >> retr >> uid)) continue;
      auto l = parse_proc_endpoint(loc);
      auto r = parse_proc_endpoint(rem);
      if (!l || !r) continue;
      // The socket that accepted our connection: exact, and what we talk to.
      if (*l == *theirs && *r == *ours) return static_cast<uid_t>(uid);
      if (st == "0A" && l->port == theirs->port && (l->addr == theirs->addr || l->any()) && !listener)
        listener = static_cast<uid_t>(uid);
    }
  }
  if (listener) return *listener;
  return Error("владелец не найден");
}

Result<api::Response> send_control_command(std::string_view addr, std::string_view token, const api::Cmd& cmd,
                                           uid_t token_owner) {
  auto parsed = parse_loopback_control_addr(addr);
  if (!parsed.ok()) return parsed.error();
  return exchange(addr, *parsed, token, cmd, token_owner);
}

Result<api::Response> send_control_command(std::string_view addr, std::string_view token, const api::Cmd& cmd) {
  return send_control_command(addr, token, cmd, ::geteuid());
}

Result<api::Response> send_control_command_with_token_file(std::string_view addr,
                                                           const std::filesystem::path& token_file,
                                                           const api::Cmd& cmd,
                                                           const TokenFileErrorText& token_error) {
  auto parsed = parse_loopback_control_addr(addr);
  if (!parsed.ok()) return parsed.error();
  auto token = read_token_file(token_file);
  if (!token.ok()) return Error(token_error(token_file, token.message()));
  return exchange(addr, *parsed, token->token, cmd, token->owner);
}

}  // namespace velmora
