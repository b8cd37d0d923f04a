// Linux backend of the stream socket reads and writes.
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>

#include "platform/stream_io.h"

namespace velmora::platform::streamio {

static_assert(sizeof(Piece) == sizeof(iovec) && offsetof(Piece, data) == offsetof(iovec, iov_base) &&
              offsetof(Piece, size) == offsetof(iovec, iov_len));

IoResult send(int fd, std::span<const Piece> pieces) {
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(reinterpret_cast<const iovec*>(pieces.data()));
  msg.msg_iovlen = pieces.size();
  for (;;) {
    const ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return {std::size_t(n), 0};
    if (errno != EINTR) return {0, errno};
  }
}

IoResult receive(int fd, void* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(fd, data, size, MSG_DONTWAIT);
    if (n >= 0) return {std::size_t(n), 0};
    if (errno != EINTR) return {0, errno};
  }
}

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace velmora::platform::streamio
