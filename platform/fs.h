#pragma once
// File helpers for the data folder: whole-file reads that tell "not found"
// from other errors, atomic replacement, secret files and folder rights.
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "rt/result.h"

namespace velmora::platform::fs {

// Outcome of reading a whole file: `err` is 0 on success, else the errno.
struct ReadOutcome {
  int err = 0;
  std::string bytes;
  bool ok() const { return err == 0; }
  bool not_found() const { return err == ENOENT; }
  std::string error_text() const;  // os_error_text(err)
};

ReadOutcome read_whole_file(const std::filesystem::path& path);

// Writes `data` to `tmp` (created or truncated, links not followed, `mode`
// for a new file), flushes it to disk and renames it over `target`, then
// flushes the folder. On failure the old `target` is untouched; `tmp` may
// be left behind. Errors are OS messages ("{msg} (os error {n})").
Status replace_file_via(const std::filesystem::path& target, const std::filesystem::path& tmp,
                        std::string_view data, std::uint32_t mode = 0644);

// Writes a secret file in one step: a new uniquely named temporary file in
// the same folder, created 0600 with O_EXCL, is filled, flushed and renamed
// over `target`. A link at `target` is replaced, never followed. The
// temporary file is removed on failure.
Status write_secret_file(const std::filesystem::path& target, std::string_view data);

// Creates `dir` and every missing folder above it with mode 0700; existing
// folders are left as they are. Errors are OS messages.
Status create_private_dirs(const std::filesystem::path& dir);

// Makes `dir` owned by root:root with mode 0700. Errors are OS messages.
Status restrict_folder(const std::filesystem::path& dir);

// Why an existing file that holds a secret of this node cannot be trusted:
// it (or a link in its place) belongs to another user than the effective
// one ("принадлежит другому пользователю (uid {n})"), or group or others may
// write it ("его могут менять другие (права {mode, octal})"). Nothing when
// it can be trusted or does not exist.
std::optional<std::string> untrusted_reason(const std::filesystem::path& path);

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlongs).
bool is_valid_utf8(std::string_view bytes);

}  // namespace velmora::platform::fs
