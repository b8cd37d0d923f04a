// Linux backend: O_APPEND and fstat.
#include "platform/append_file.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace velmora::platform::append_file {

std::optional<File> File::open(const std::filesystem::path& path) {
  // O_APPEND makes the kernel move to the current end as part of each write, so no seek is needed,
  // and bytes another process added in between are not overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::nullopt;
  return File(fd);
}

std::optional<std::uint64_t> File::size() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

bool File::write(std::string_view data) { return write_all(fd_.get(), data.data(), data.size()) == 0; }

}  // namespace velmora::platform::append_file
