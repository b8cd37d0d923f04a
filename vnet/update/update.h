#pragma once
// Keeping the program current from the update feed: the update shelf and its
// state, the signed manifest, the download of the installer into the shelf
// folder and the silent start of the installer.
//
// The feed is a base URL with "manifest.json", its Ed25519 signature
// "manifest.sig" (128 hexadecimal digits) and the installer the manifest
// names. Only a manifest signed with the release key, for this product and in
// the release form, is believed; the installer is stored on the shelf only
// when its size and SHA-256 match the manifest, and it is started from that
// same file, checked once more through the descriptor that is executed.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.h"
#include "rt/result.h"
#include "vnet/core/records.h"

namespace velmora::update {

using platform::http_get;

// The release public key built into the program (64 hexadecimal digits; the
// build setting VELMORA_RELEASE_KEY).
std::string_view release_public_key();

// Overall limits on the feed's transfers. The HTTP layer's limit on each wait
// for data holds within them; these stop a feed that keeps a transfer alive
// with a byte now and then.
struct UpdateDeadlines {
  // "manifest.json" and "manifest.sig", each.
  std::chrono::milliseconds feed_file{std::chrono::seconds(120)};
  // The installer: its announced size at the slowest rate allowed, and never
  // less than the floor.
  std::chrono::milliseconds download_floor{std::chrono::seconds(120)};
  std::uint64_t download_min_bytes_per_second = 128 * 1024;
};

// max(download_floor, size / download_min_bytes_per_second).
std::chrono::milliseconds download_deadline(const UpdateDeadlines& deadlines, std::uint64_t size);

// The whole update state of one node, or of one `update` command.
struct UpdateShelf {
  std::string feed;                   // base URL without trailing "/"
  std::filesystem::path shelf;        // data folder / "обновления"
  std::string version;                // the program's own version
  std::string release_key;            // key the manifest must be signed with
  UpdateDeadlines deadlines;          // overall limits on the feed's transfers
  std::atomic<bool> busy{false};      // an update check runs

  mutable std::mutex mu;              // guards the three fields below
  std::string latest;                 // version of the last verified manifest
  bool available = false;             // that version is newer than ours
  std::string text = "обновления ещё не проверялись";
};

// `feed` absent: the built-in feed URL. Every trailing "/" is removed.
// Creates nothing on disk.
std::shared_ptr<UpdateShelf> new_update_shelf(const std::optional<std::string>& feed,
                                              const std::filesystem::path& data_dir,
                                              const UpdateDeadlines& deadlines = {});

// Copies of latest, available and text; `auto` is left false for the caller.
core::api::UpdateView update_view(const UpdateShelf& shelf);

// Fetches and verifies the feed's manifest. The verified manifest when it is
// newer than our version; std::nullopt when it is not; or an error text.
Result<std::optional<core::api::Manifest>> check_shelf(UpdateShelf& shelf);

// One whole update check; outcomes go to the shelf's text and the log. Returns
// at once when another check is running.
void run_update_check(UpdateShelf& shelf, bool install);

// Runs `run_update_check` on a new detached thread that holds its own
// reference to the shelf. Throws std::system_error when the thread cannot be
// started.
void start_update_thread(std::shared_ptr<UpdateShelf> shelf, bool install);

// The control command `update`: refused unless the node is the service;
// otherwise a check (installing when `install`) starts on a thread of its own
// and "ok" is answered at once. Throws std::system_error when the thread
// cannot be started.
core::api::Response update_command(const std::shared_ptr<UpdateShelf>& shelf, bool service_mode, bool install);

// "0.3.5" -> [0, 3, 5]; a piece that is empty, not all digits or too large is 0.
std::vector<std::uint64_t> parse_version(std::string_view text);
// True when `candidate` is a later version than `own` (numeric, piece by piece;
// when one is a prefix of the other, the longer one is later).
bool version_newer(std::string_view candidate, std::string_view own);

// 64 hexadecimal digits (either case), white space around them allowed.
std::optional<std::array<std::uint8_t, 32>> decode_hex32(std::string_view text);

// Checks the signature over the exact manifest bytes with the release key,
// then reads the manifest and checks its product, version form, file name,
// size and digest form. The first failing check decides the error text.
Result<core::api::Manifest> verify_manifest(std::span<const std::uint8_t> manifest_bytes,
                                            std::string_view signature_text, std::string_view release_key);

// The bytes are exactly `size` long and their SHA-256 is `sha256` (any case).
bool matches_manifest(const core::api::Manifest& manifest, std::span<const std::uint8_t> bytes);

// Puts the installer the verified manifest names on the shelf (reusing a valid
// copy already there) and clears every other file but the installer's log.
// Returns the installer's path.
Result<std::filesystem::path> download_to_shelf(UpdateShelf& shelf, const core::api::Manifest& manifest);

// Creation flags of the first and of the fallback installer start.
inline constexpr std::uint32_t kInstallerFlagsBreakaway = 0x01000208;
inline constexpr std::uint32_t kInstallerFlagsPlain = 0x00000208;
// The parts of those flags that mean something here.
inline constexpr std::uint32_t kCreateBreakawayFromJob = 0x01000000;
inline constexpr std::uint32_t kCreateNewProcessGroup = 0x00000200;
inline constexpr std::uint32_t kDetachedProcess = 0x00000008;

struct StartedProcess {
  std::int64_t pid = -1;  // -1: handed over to the system
};

// Starts the installer at `path` with "/VERYSILENT" "/SUPPRESSMSGBOXES"
// "/NORESTART" "/autoupdate=1" and `log_arg`, standard streams on the null
// device, in its own session. The file is opened once; it must be a regular
// file in an admin-only shelf folder, and the bytes behind that descriptor
// must match `manifest` — the descriptor that was checked is the one executed.
// With kCreateBreakawayFromJob the installer is handed to the system (double
// fork) instead of staying our child. Never waits for the installer.
Result<StartedProcess> start_installer(const std::filesystem::path& path, std::string_view log_arg, std::uint32_t flags,
                                       const core::api::Manifest& manifest);

// "{path}: {error}".
std::string path_error_text(const std::filesystem::path& path, std::string_view error);

// The `update` subcommand: prints "установлена {version}", checks the feed
// (`feed` absent: the built-in feed URL; the settings file is not read) and,
// with `download`, downloads and checks a newer installer; never installs.
// Normal lines go to `out`. The error text when the command fails.
Status run_update_subcommand(const std::filesystem::path& data_dir, const std::optional<std::string>& feed,
                             bool download, std::ostream& out);
// The same with a shelf made by the caller.
Status run_update_subcommand(UpdateShelf& shelf, bool download, std::ostream& out);
// The same, as an exit code: 0, or 1 after "ошибка: {}" on `err`.
int run_update_command(const std::filesystem::path& data_dir, const std::optional<std::string>& feed,
                       bool download, std::ostream& out, std::ostream& err);

}  // namespace velmora::update
