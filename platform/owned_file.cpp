// Linux backend: open, fstat and read on one descriptor.
#include "platform/owned_file.h"
#include "platform/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velmora::platform::owned_file {

Result<Contents> read(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(os_error_text(errno));
  const UniqueFd closer(fd);
  struct stat st {};
  // Asking the descriptor ties owner and bytes to the same file, even if the path is renamed or
  // replaced meanwhile.
  if (::fstat(fd, &st) != 0) return Error(os_error_text(errno));
  Contents out;
  out.owner = st.st_uid;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A short read is not the end of the file; only 0 is. A real error drops what was read so far.
    if (n > 0) {
      out.bytes.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    return Error(os_error_text(errno));
  }
  return out;
}

}  // namespace velmora::platform::owned_file
