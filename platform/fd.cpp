#include "platform/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace velmora::platform {

// Not retried on EINTR: on Linux the descriptor is released either way.
void UniqueFd::close_descriptor(int fd) { ::close(fd); }

UniqueFd open_spare_descriptor() { return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

int write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace velmora::platform
