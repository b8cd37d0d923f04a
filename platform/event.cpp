// Linux backend: eventfd, waited on with poll.
#include "platform/event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace velmora::platform::event {

Result<Handle> create() {
  // The counter starts at 0, which is the unset state. Nothing here reads it back, so after the
  // first set the descriptor stays readable for later waits.
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return Error(os_error_text(errno));
  return fd;
}

Status set(Handle event) {
  const std::uint64_t one = 1;
  // EAGAIN means the counter cannot grow further. It is then nonzero and the event already set, so
  // this counts as success.
  if (::write(event, &one, sizeof one) < 0 && errno != EAGAIN) return Error(os_error_text(errno));
  return {};
}

void destroy(Handle event) {
  if (event >= 0) ::close(event);
}

Status wait_any(std::span<const Handle> handles, std::span<Seen> seen, int timeout_ms) {
  constexpr std::size_t kInline = 4;
  pollfd inline_fds[kInline];
  std::vector<pollfd> more;
  pollfd* fds = inline_fds;
  if (handles.size() > kInline) {
    more.resize(handles.size());
    fds = more.data();
  }
  for (std::size_t i = 0; i < handles.size(); ++i) fds[i] = {handles[i], POLLIN, 0};
  for (;;) {
    const int n = ::poll(fds, handles.size(), timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(os_error_text(errno));
    }
    // A time-out comes here too: poll then leaves the revents at 0, so the entries of seen become
    // false and the call still succeeds.
    for (std::size_t i = 0; i < handles.size() && i < seen.size(); ++i) {
      seen[i].ready = (fds[i].revents & POLLIN) != 0;
      seen[i].failed = (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    }
    return {};
  }
}

}  // namespace velmora::platform::event
