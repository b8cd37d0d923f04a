#pragma once
// A file written only at its end, as a log is: created when missing, every
// write added after what is there, even when another process appends too.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/fd.h"

namespace velmora::platform::append_file {

class File {
 public:
  // Opens `path` for appending, created (0644) when missing; nothing when it
  // cannot be opened.
  static std::optional<File> open(const std::filesystem::path& path);

  // The file's size now; nothing when it cannot be read.
  std::optional<std::uint64_t> size() const;

  // Adds all of `data` at the end; false when a write fails (what was
  // written before the failure stays).
  bool write(std::string_view data);

 private:
  explicit File(int fd) : fd_(fd) {}
  UniqueFd fd_;
};

}  // namespace velmora::platform::append_file
