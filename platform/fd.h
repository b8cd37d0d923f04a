#pragma once
// Sole owner of a descriptor: closed when the owner goes, moved but never
// copied; and writing a whole buffer to a descriptor. Interface headers may
// hold one (an open file, a connection), so this header pulls in no system
// header.
#include <cstddef>
#include <utility>

namespace velmora::platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (if any) and takes `fd`.
  void reset(int fd = -1) {
    if (fd_ >= 0) close_descriptor(fd_);
    fd_ = fd;
  }

 private:
  static void close_descriptor(int fd);
  int fd_ = -1;
};

// A descriptor that only holds a place (the null device, read-only), to be
// closed when the process runs out of descriptors and needs one at once.
// Invalid when none is left.
UniqueFd open_spare_descriptor();

// Writes all `size` bytes at `data` to `fd`, going on after interrupted
// writes: 0, or the errno of the write that failed (EIO for one that wrote
// nothing).
int write_all(int fd, const void* data, std::size_t size);

}  // namespace velmora::platform
