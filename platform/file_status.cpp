// Linux backend: lstat/fstat, open without following links, pread.
#include "platform/file_status.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace velmora::platform::file_status {
namespace {

Info info_of(const struct stat& st) {
  Info i;
  i.is_dir = S_ISDIR(st.st_mode);
  i.is_regular = S_ISREG(st.st_mode);
  i.owned_by_us = st.st_uid == ::geteuid();
  i.owned_by_admin = st.st_uid == 0;
  // The mask drops the file type bits, so a regular file's 0100644 becomes 0644.
  i.mode = st.st_mode & 07777;
  i.size = static_cast<std::uint64_t>(st.st_size);
  return i;
}

}  // namespace

Result<Info> of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Error(os_error_text(errno));
  return info_of(st);
}

Result<Info> of_target(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error(os_error_text(errno));
  return info_of(st);
}

velmora::Status set_mode(const std::filesystem::path& path, std::uint32_t mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return Error(os_error_text(errno));
  return {};
}

velmora::Status write_program_file(const std::filesystem::path& path, std::span<const std::uint8_t> data) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!fd) return Error(os_error_text(errno));
  // The mode given to open applies only to a new file and is reduced by the umask. This sets
  // exactly 0700 on an existing file as well, before any data goes in.
  if (::fchmod(fd.get(), 0700) != 0) return Error(os_error_text(errno));
  if (int e = write_all(fd.get(), data.data(), data.size())) return Error(os_error_text(e));
  // The contents must be on disk before a rename_over gives the file its final name, or a crash
  // could leave that name on incomplete data.
  if (::fsync(fd.get()) != 0) return Error(os_error_text(errno));
  return {};
}

velmora::Status rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Error(os_error_text(errno));
  return {};
}

void flush_folder(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

void remove_files_except(const std::filesystem::path& dir, std::span<const std::string_view> keep) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  // Removing relative to the open folder keeps the work in the folder being listed, even if its
  // path is renamed meanwhile. The descriptor belongs to d and is closed by closedir.
  const int dfd = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool kept = false;
    // Names must match exactly; with an empty keep, no file is spared.
    for (std::string_view k : keep) kept = kept || name == k;
    if (kept) continue;
    ::unlinkat(dfd, e->d_name, 0);  // folders and undeletable files stay
  }
  ::closedir(d);
}

Result<OpenFile> OpenFile::open(const std::filesystem::path& path) {
  OpenFile opened(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!opened.fd_) return Error(os_error_text(errno));
  // open returns the lowest free number, so with standard input closed it can return 0. The
  // duplicate then gets the first free number from 3 up, and the low one is closed when opened
  // goes out of scope.
  if (opened.fd_.get() <= 2) {
    // Kept above the standard streams, which a started program replaces.
    OpenFile moved(::fcntl(opened.fd_.get(), F_DUPFD_CLOEXEC, 3));
    if (!moved.fd_) return Error(os_error_text(errno));
    return moved;
  }
  return opened;
}

Result<Info> OpenFile::status() const {
  struct stat st {};
  // Asking the descriptor rather than the path describes the same file that read_all reads, even
  // if the path has since been replaced.
  if (::fstat(fd_.get(), &st) != 0) return Error(os_error_text(errno));
  return info_of(st);
}

velmora::Status OpenFile::read_all(std::vector<std::uint8_t>& out) const {
  std::vector<std::uint8_t> buf(65536);
  off_t offset = 0;
  while (true) {
    // pread takes its own offset and leaves the descriptor's position alone, so each call starts
    // at byte 0. A file of 70000 bytes typically gives 65536, then 4464, then 0 for the end.
    const ssize_t n = ::pread(fd_.get(), buf.data(), buf.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(os_error_text(errno));
    }
    if (n == 0) return {};
    out.insert(out.end(), buf.begin(), buf.begin() + n);
    offset += n;
  }
}

}  // namespace velmora::platform::file_status
