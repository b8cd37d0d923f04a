#include "vnet/control/api_client.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <optional>

#include "platform/owned_file.h"
#include "platform/socket_owner.h"
#include "platform/tcp_client.h"
#include "platform/user.h"
#include "vnet/core/json.h"

namespace velmora::control {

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

// Takes decimal digits only, so a sign or space fails, and leaves `port` untouched on failure. The
// limit is tested after each digit, so v cannot overflow: "65536" is refused at its fifth digit.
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
  // Gives the byte length of the one white space character at the front, or 0 if there is none.
  auto ws_at_front = [](std::string_view t) -> std::size_t {
    static constexpr std::string_view multi[] = {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8",
                                                 "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    if (t.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(t[0]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    // Covers U+2000 to U+200A, which differ only in their third byte.
    if (t.size() >= 3 && t[0] == '\xE2' && t[1] == '\x80' && static_cast<unsigned char>(t[2]) >= 0x80 &&
        static_cast<unsigned char>(t[2]) <= 0x8A)
      return 3;
    for (auto m : multi)
      if (t.substr(0, m.size()) == m) return m.size();
    return 0;
  };
  // Tries the last 1, 2 and 3 bytes and accepts only a match of exactly that length, so no
  // character is cut in half. A final "à" (C3 A0) stays, while a no-break space (C2 A0) goes.
  auto ws_at_back = [&](std::string_view t) -> std::size_t {
    for (std::size_t n = 1; n <= 3 && n <= t.size(); ++n)
      if (ws_at_front(t.substr(t.size() - n)) == n) return n;
    return 0;
  };
  while (auto n = ws_at_front(s)) s.remove_prefix(n);
  while (auto n = ws_at_back(s)) s.remove_suffix(n);
  return s;
}

milliseconds read_timeout_for(const core::api::Cmd& cmd) {
  return std::holds_alternative<core::api::cmd::Join>(cmd) ? kJoinReadTimeout : kReadTimeout;
}

// The exchange itself, on an address that passed the loopback check.
Result<core::api::Response> exchange(std::string_view addr_text, const ControlAddr& addr, std::string_view token,
                                     const core::api::Cmd& cmd, platform::user::Id token_owner) {
  auto connected = platform::tcp_client::Connection::connect(addr.endpoint, kConnectTimeout);
  if (!connected) return Error(kNoService);
  platform::tcp_client::Connection& sock = *connected;

  // The token goes only to a node run by root or by the token's owner.
  if (!token.empty()) {
    auto owner = tcp_listener_owner(sock.native_handle());
    if (!owner.ok())
      return Error("порт управления " + std::string(addr_text) + ": " + owner.message() + " — пароль не отправлен");
    if (*owner != 0 && *owner != token_owner)
      return Error("порт управления " + std::string(addr_text) + " открыт чужим процессом (uid " +
                   std::to_string(*owner) + ") — пароль не отправлен");
  }

  std::string line = core::api::write_request_json(core::api::Request{std::string(token), cmd});
  line += '\n';

  if (auto sent = sock.send_all(line, kWriteTimeout); !sent) return sent.error();

  const milliseconds read_timeout = read_timeout_for(cmd);
  std::string reply;
  std::array<char, kReadBuffer> buf;
  for (;;) {
    auto got_n = sock.receive_some(buf, read_timeout);
    if (!got_n) return Error(kReplyPrefix + got_n.message());
    const std::size_t n = *got_n;
    if (n > 0) {
      std::string_view got(buf.data(), n);
      auto nl = got.find('\n');
      if (nl != std::string_view::npos) {
        reply.append(got.substr(0, nl + 1));  // the rest is not ours to read
        break;
      }
      reply.append(got);
      continue;
    }
    break;
  }
  if (!core::json::is_valid_utf8(reply)) return Error(std::string(kReplyPrefix) + "stream did not contain valid UTF-8");

  auto response = core::api::deserialize_response(reply);
  if (!response.ok()) return Error(kReplyPrefix + response.message());
  return std::move(response).value();
}

}  // namespace

bool ControlAddr::is_loopback() const { return endpoint.address().is_loopback(); }

Result<ControlAddr> parse_control_addr(std::string_view text) {
  auto bad = [&] { return Error(std::string(text) + ": invalid socket address syntax"); };
  ControlAddr out;
  std::uint16_t port = 0;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return bad();
    std::string host(text.substr(1, close - 1));
    if (!parse_port(text.substr(close + 2), port)) return bad();
    std::uint32_t scope_id = 0;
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
      scope_id = static_cast<std::uint32_t>(id);
      host.resize(pct);
    }
    auto a = platform::tcp_client::parse_ipv6_literal(host);
    if (!a) return bad();
    a->scope_id(scope_id);
    out.endpoint = asio::ip::tcp::endpoint(*a, port);
    return out;
  }
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad();
  std::string host(text.substr(0, colon));
  if (!parse_port(text.substr(colon + 1), port)) return bad();
  auto a = platform::tcp_client::parse_ipv4_literal(host);
  if (!a) return bad();
  out.endpoint = asio::ip::tcp::endpoint(*a, port);
  return out;
}

// Keeps two refusals apart: text that does not parse returns the syntax error, a parsed address
// off this computer the "не локальный" one. run_ctl calls it for that second text.
Result<ControlAddr> parse_loopback_control_addr(std::string_view text) {
  auto addr = parse_control_addr(text);
  if (!addr.ok()) return addr;
  if (!addr->is_loopback())
    return Error(std::string(text) + ": адрес управления не локальный (допустимы только 127.0.0.0/8 и ::1)");
  return addr;
}

Result<TokenFile> read_token_file(const std::filesystem::path& path) {
  auto file = platform::owned_file::read(path);
  if (!file) return file.error();
  if (!core::json::is_valid_utf8(file->bytes)) return Error("stream did not contain valid UTF-8");
  return TokenFile{std::string(trim(file->bytes)), file->owner};
}

Result<platform::user::Id> tcp_listener_owner(int fd) { return platform::socket_owner::accepting_owner(fd); }

Result<core::api::Response> send_control_command(std::string_view addr, std::string_view token,
                                                 const core::api::Cmd& cmd, platform::user::Id token_owner) {
  auto parsed = parse_loopback_control_addr(addr);
  if (!parsed.ok()) return parsed.error();
  return exchange(addr, *parsed, token, cmd, token_owner);
}

Result<core::api::Response> send_control_command(std::string_view addr, std::string_view token,
                                                 const core::api::Cmd& cmd) {
  return send_control_command(addr, token, cmd, platform::user::effective_id());
}

Result<core::api::Response> send_control_command_with_token_file(std::string_view addr,
                                                                 const std::filesystem::path& token_file,
                                                                 const core::api::Cmd& cmd,
                                                                 const TokenFileErrorText& token_error) {
  auto parsed = parse_loopback_control_addr(addr);
  if (!parsed.ok()) return parsed.error();
  auto token = read_token_file(token_file);
  if (!token.ok()) return Error(token_error(token_file, token.message()));
  return exchange(addr, *parsed, token->token, cmd, token->owner);
}

}  // namespace velmora::control
