#pragma once
// Logging set-up of the dravik program: the directive filter (from
// "DRAVIK_LOG" when it parses, else the default) and the one output, the
// log file for the service or standard output for everything else.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "rt/log.h"
#include "rt/result.h"

namespace velmora::core {

inline constexpr const char* kDefaultLogFilter = "dravik=info,wintun=off,error";
inline constexpr const char* kLogFilterVariable = "DRAVIK_LOG";
// A log file of more than 5 MiB at start is set aside.
inline constexpr std::uintmax_t kLogSetAsideSize = 5u * 1024 * 1024 + 1;
// While running, the log file never grows past 5 MiB: before a line would
// take it further, it is set aside the same way and a new file is started.
inline constexpr std::uintmax_t kLogSizeCap = kLogSetAsideSize - 1;

// The filter for this text: the text's own when it parses, else the default.
// A text that does not parse is not reported.
log::Filter choose_log_filter(const char* env_text);

// "dravik.log" → "dravik.old.log": the stem, a dot and "old.log".
std::filesystem::path old_log_path(const std::filesystem::path& log_file);

// When `log_file` holds kLogSetAsideSize bytes or more, renames it to
// `old_log_path` (replacing an older copy). Absent or unreadable files and
// a failed rename are ignored.
void set_aside_oversized_log(const std::filesystem::path& log_file);

// The output for an optional log file: the file (set aside when oversized,
// its folders created, opened for appending; set aside again whenever a line
// would take it past `cap`) when given and it opens, standard output
// otherwise. Never both.
std::shared_ptr<log::Sink> open_log_output(const std::optional<std::filesystem::path>& log_file,
                                           std::uintmax_t cap = kLogSizeCap);

// Builds the filter and the output and installs them for the whole process.
// Called once, right after the command line is parsed. Fails only when a
// pipeline is already installed ("Unable to install global subscriber").
Status init_logging(const std::optional<std::filesystem::path>& log_file);

}  // namespace velmora::core
