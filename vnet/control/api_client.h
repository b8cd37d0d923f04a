#pragma once
// The control-API client used by the command line and the GUI: one TCP
// connection per request, one JSON request line out, one reply line in.
//
// Before a token leaves this process the client makes sure it can only
// reach the local node: the address must be a loopback literal
// (127.0.0.0/8 or ::1), and the socket that accepted the connection must
// belong to root or to the owner of the token file. A request with an empty
// token (the tray's "brief") carries no secret and skips the owner check.
//
// Time-outs: connect 700 ms; each write wait 2 s; each wait for reply data
// 5 s, 40 s for `join`. Calls block their thread and share no state.
#include <asio/ip/tcp.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/user.h"
#include "rt/result.h"
#include "vnet/core/records.h"

namespace velmora::control {

// A literal socket address: "a.b.c.d:port" or "[v6]:port"; host names are
// not resolved.
struct ControlAddr {
  asio::ip::tcp::endpoint endpoint;
  bool is_loopback() const;  // 127.0.0.0/8 or ::1
};

// Errors: "{text}: invalid socket address syntax".
Result<ControlAddr> parse_control_addr(std::string_view text);
// As above, and a non-loopback address is refused with
// "{text}: адрес управления не локальный (допустимы только 127.0.0.0/8 и ::1)".
Result<ControlAddr> parse_loopback_control_addr(std::string_view text);

// The control token as read from "api.token": the file's text trimmed of
// white space, and the uid that owns the file (taken from the open file).
struct TokenFile {
  std::string token;
  platform::user::Id owner = 0;
};
// Errors: the system's message ("… (os error {})") or "stream did not
// contain valid UTF-8".
Result<TokenFile> read_token_file(const std::filesystem::path& path);

// The uid that owns the accepting side of a connected loopback TCP socket,
// from /proc/net/tcp and /proc/net/tcp6: the accepted socket when it is
// listed, else the listener on the connection's remote address and port.
Result<platform::user::Id> tcp_listener_owner(int fd);

// Sends `cmd` with `token` and returns the node's reply, whether its "ok"
// is true or false. The listener must belong to root or to `token_owner`.
// Error texts: see parse_loopback_control_addr; "служба не отвечает"
// (no connection within 700 ms); the owner check's refusal; a write
// failure's own text; "ответ службы: {}" for a reply that could not be
// received, is not UTF-8 or is not a valid `Response`.
Result<core::api::Response> send_control_command(std::string_view addr, std::string_view token,
                                                 const core::api::Cmd& cmd, platform::user::Id token_owner);
// The same, trusting listeners of root and of this process's user.
Result<core::api::Response> send_control_command(std::string_view addr, std::string_view token,
                                                 const core::api::Cmd& cmd);

// Builds the caller's text for an unreadable token file from its path and
// the reason.
using TokenFileErrorText = std::function<std::string(const std::filesystem::path&, const std::string&)>;

// The whole road for callers that hold the token file's path: checks the
// address (a non-loopback one is refused before the file is opened), reads
// the token file (its failure goes through `token_error`), then sends with
// the file's owner as the trusted owner.
Result<core::api::Response> send_control_command_with_token_file(std::string_view addr,
                                                                 const std::filesystem::path& token_file,
                                                                 const core::api::Cmd& cmd,
                                                                 const TokenFileErrorText& token_error);

}  // namespace velmora::control
