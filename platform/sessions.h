#pragma once
// User sessions and starting a process as a session's user: the list of
// sessions, the user's token and environment, and process creation as that
// user.
//
// Linux backend: the session list comes from the file named by
// VELMORA_SESSIONS_FILE when that variable is set (one session a line:
// id, state, user; blank lines and lines starting with '#' are skipped),
// else from the system's login records. Processes are started with an
// argument vector (no shell), detached (double fork), with the user's
// groups, group and user id.
//
// Failed calls give an error whose text is the system error text
// ("{message} (os error {n})"); `code` in the error-returning calls below
// receives the errno.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/user.h"
#include "rt/result.h"

namespace velmora::platform::sessions {

inline constexpr const char* kSessionsFileVariable = "VELMORA_SESSIONS_FILE";

enum class SessionState : std::uint32_t {
  Active = 0,
  Connected = 1,
  ConnectQuery = 2,
  Shadow = 3,
  Disconnected = 4,
  Idle = 5,
  Listen = 6,
  Reset = 7,
  Down = 8,
  Init = 9,
};

struct SessionInfo {
  std::uint32_t id = 0;
  SessionState state = SessionState::Down;
  std::string user;
  std::string display;  // the session's display (":0"), empty when unknown
};

// The session list: the sessions file's lines in order, or the login
// records. An unreadable or malformed file is an error.
Result<std::vector<SessionInfo>> enumerate_sessions();
// The lines of a sessions file.
Result<std::vector<SessionInfo>> parse_sessions_text(std::string_view text);

// A group's number (gid on Linux).
using GroupId = std::uint32_t;

// A session's user: what starting a process as that user needs.
struct UserToken {
  std::uint32_t session_id = 0;
  std::string user;
  user::Id uid = 0;
  GroupId gid = 0;
  std::vector<GroupId> groups;
  std::filesystem::path home;
  std::string shell;
  std::string display;
};

// The user of an active session; fails for a session that is missing or
// not active (ENOENT) and for a user the system does not know (ENOENT).
Result<UserToken> query_user_token(std::uint32_t session_id, int* code = nullptr);

// The user's own environment ("NAME=value" entries): HOME, USER, LOGNAME,
// SHELL, PATH, XDG_RUNTIME_DIR when that folder exists, DISPLAY when the
// session has one; with `inherit` the calling process's variables come
// first.
Result<std::vector<std::string>> create_environment_block(const UserToken& token, bool inherit);

struct ProcessInfo {
  std::int64_t pid = 0;
};

// Starts `application` with `argv` (argv[0] included) as the token's user:
// its groups, group and user, in `current_dir`, with `environment` (the
// token's own when absent), standard streams on /dev/null, in a session of
// its own, not a child of the caller. Fails when the program cannot be
// started (the exec error is reported back).
Result<ProcessInfo> create_process_as_user(const UserToken& token, const std::filesystem::path& application,
                                           const std::vector<std::string>& argv,
                                           const std::optional<std::vector<std::string>>& environment,
                                           const std::filesystem::path& current_dir, int* code = nullptr);

}  // namespace velmora::platform::sessions
