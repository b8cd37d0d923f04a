#pragma once
// What the update shelf needs of the file system beyond std::filesystem:
// who owns a file and who may change it, files written for execution, and
// clearing a folder. Errors are OS messages.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "platform/fd.h"
#include "rt/result.h"

namespace velmora::platform::file_status {

struct Info {
  bool is_dir = false;
  bool is_regular = false;
  bool owned_by_us = false;     // owned by the process's effective user
  bool owned_by_admin = false;  // owned by the administrator (root)
  std::uint32_t mode = 0;    // permission bits (07777)
  std::uint64_t size = 0;
};

// The status of `path` itself (a link is not followed).
Result<Info> of(const std::filesystem::path& path);
// The status of what `path` leads to (links followed).
Result<Info> of_target(const std::filesystem::path& path);

// Sets the permission bits of `path`.
velmora::Status set_mode(const std::filesystem::path& path, std::uint32_t mode);

// Writes `data` to `path` (created or truncated, a link there is not
// followed), executable by its owner only (0700), and flushes it to disk.
velmora::Status write_program_file(const std::filesystem::path& path, std::span<const std::uint8_t> data);

// Renames `from` over `to`.
velmora::Status rename_over(const std::filesystem::path& from, const std::filesystem::path& to);

// Flushes the folder's entries to disk; failures are ignored.
void flush_folder(const std::filesystem::path& dir);

// Removes the files in `dir` whose names are not in `keep`; folders and
// files that cannot be removed stay.
void remove_files_except(const std::filesystem::path& dir, std::span<const std::string_view> keep);

// A file held open for reading: what was checked is what is read or run.
class OpenFile {
 public:
  // Opens `path` for reading, a link there not followed; the handle is kept
  // above the standard streams.
  static Result<OpenFile> open(const std::filesystem::path& path);
  OpenFile(OpenFile&& other) noexcept = default;
  OpenFile& operator=(OpenFile&&) = delete;

  Result<Info> status() const;
  // Reads the whole file from its start.
  velmora::Status read_all(std::vector<std::uint8_t>& out) const;
  int native_handle() const { return fd_.get(); }

 private:
  explicit OpenFile(int fd) : fd_(fd) {}
  UniqueFd fd_;
};

}  // namespace velmora::platform::file_status
