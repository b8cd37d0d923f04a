#include "platform/fd.h"

#include <unistd.h>

namespace velmora {

// Not retried on EINTR: on Linux the descriptor is released either way.
void UniqueFd::close_descriptor(int fd) { ::close(fd); }

}  // namespace velmora
