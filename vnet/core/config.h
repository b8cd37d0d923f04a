#pragma once
// The data folder: where it is, its files, its access rights, and the node's
// start configuration with its built-in defaults. Also the participants
// list "peers.txt", the control token "api.token" and "settings.json".
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keys/keys.h"
#include "rt/result.h"

namespace velmora::core {

namespace api {
struct Settings;  // vnet/core/records.h
}  // namespace api

// ---- data folder and node defaults ----

struct NodeConfig {
  std::filesystem::path data_dir;
  std::string adapter = "Velmora";
  std::string api = "127.0.0.1:47310";
  std::optional<std::string> relay_url;  // absent: no relay servers
  std::filesystem::path wintun;
  std::vector<PublicKey> peers;
  bool service = false;
};

// "Velmora-Set" under the folder named by "ProgramData" (whatever its value,
// when it is set), else under "/var/lib".
std::filesystem::path default_data_dir();
// The "--data" folder unchanged when given, else `default_data_dir()`.
std::filesystem::path data_dir_or_default(const std::optional<std::filesystem::path>& data);
// Every default: adapter "Velmora", control address "127.0.0.1:47310", the
// built-in relay URL, "wintun.dll" beside the program, no keys, not a service.
NodeConfig default_node_config(const std::optional<std::filesystem::path>& data);

std::filesystem::path key_file_path(const std::filesystem::path& data_dir);       // "dravik.key"
std::filesystem::path log_file_path(const std::filesystem::path& data_dir);       // "dravik.log"
std::filesystem::path peers_file_path(const std::filesystem::path& data_dir);     // "peers.txt"
std::filesystem::path token_file_path(const std::filesystem::path& data_dir);     // "api.token"
std::filesystem::path settings_file_path(const std::filesystem::path& data_dir);  // "settings.json"

// Creates the data folder (and missing folders above it) with mode 0700.
Status create_data_dir(const std::filesystem::path& data_dir);
// Limits the folder to the system account: owner root, mode 0700. The error
// text is "icacls: {}" with the system's message; callers log it as a
// warning and go on.
Status restrict_data_dir(const std::filesystem::path& data_dir);

// ---- participants list ----

struct SavedPeer {
  PublicKey key{};
  std::string name;  // cleaned, may be empty
  bool operator==(const SavedPeer&) const = default;
};

enum class PeersFileState {
  Read,        // the file was read (lines with bad keys may have been skipped)
  Missing,     // no such file
  Unreadable,  // present but could not be read, or not valid UTF-8
};

struct PeersLoad {
  PeersFileState state = PeersFileState::Missing;
  std::vector<SavedPeer> peers;
  std::string error;  // why the file was unreadable
};

// Reads the list and says whether it was read, missing or unreadable, so a
// caller never rewrites an unreadable list with a shorter one.
PeersLoad read_peers_file(const std::filesystem::path& path);
// The same for the file's bytes (no file access).
PeersLoad peers_from_bytes(std::string_view bytes);
// Only the list: a missing or unreadable file gives the empty list.
std::vector<SavedPeer> load_peers(const std::filesystem::path& path);
// Parses the text line by line; each refused line is logged as a warning
// (target "dravik::config") and, when `refused` is given, its text is added.
std::vector<SavedPeer> parse_peers_text(std::string_view text, std::vector<std::string>* refused = nullptr);
// The whole file as `save_peers` writes it.
std::string peers_file_text(std::span<const SavedPeer> peers);
// Writes the list to "<name>.tmp" beside it and renames that over `path`.
Status save_peers(const std::filesystem::path& path, std::span<const SavedPeer> peers);

// ---- control token and settings ----

// The file's trimmed text when it is exactly 64 bytes; otherwise a new token
// of 64 lower-case hex digits from 32 random bytes, written to the file
// (created 0600, links not followed). A file that another user owns, or that
// group or others may write, is replaced the same way, with a WARN line.
// Errors: the random generator's or the file system's message.
Result<std::string> load_or_create_token(const std::filesystem::path& path);

// Constant time for equal lengths; different lengths give false at once.
bool tokens_equal(std::string_view a, std::string_view b);

// The settings file, or the defaults when it is missing, unreadable or
// invalid (the invalid case logs "{path}: {reason} — беру настройки по
// умолчанию" as a warning, target "dravik::config"; when `warning` is given
// the same text is stored there too).
api::Settings load_settings(const std::filesystem::path& path, std::string* warning = nullptr);

}  // namespace velmora::core
