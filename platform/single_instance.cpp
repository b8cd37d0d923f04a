// Linux backend: an flock on an open descriptor, kept until exit.
#include "platform/single_instance.h"
#include "platform/fd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora::platform::single_instance {

bool hold_lock(const std::filesystem::path& path) {
  // Close-on-exec: a program started from this one must not carry the lock.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() ||
      ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    return false;
  }
  fd.release();  // the descriptor stays open until the process ends
  return true;
}

}  // namespace velmora::platform::single_instance
