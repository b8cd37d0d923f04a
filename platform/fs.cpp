#include "platform/fs.h"
#include "platform/fd.h"
#include "rt/utf8.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace velmora::platform::fs {
namespace {

Error os_error(int err) { return make_error(os_error_text(err)); }

// Flushes the folder that holds `p`, so a rename in it survives a crash.
// Failures here are not reported: the data itself is already on disk.
void sync_parent(const std::filesystem::path& p) {
  auto dir = p.parent_path();
  // A bare file name has an empty parent path, which open would refuse; its folder is the current
  // one.
  if (dir.empty()) dir = ".";
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

}  // namespace

std::string ReadOutcome::error_text() const { return os_error_text(err); }

ReadOutcome read_whole_file(const std::filesystem::path& path) {
  ReadOutcome out;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    out.err = errno;
    return out;
  }
  UniqueFd guard(fd);
  struct stat st {};
  // Opening a folder read-only succeeds, so it is caught here and reported as EISDIR before any
  // read.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    out.err = EISDIR;
    return out;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.err = errno;
      // Bytes read before the failure are dropped, so a partial file is not mistaken for a short
      // one.
      out.bytes.clear();
      return out;
    }
    if (n == 0) break;
    out.bytes.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Status replace_file_via(const std::filesystem::path& target, const std::filesystem::path& tmp,
                        std::string_view data, std::uint32_t mode) {
  int fd;
  do {
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error(errno);
  {
    UniqueFd guard(fd);
    if (int e = write_all(fd, data.data(), data.size())) return os_error(e);
    if (::fsync(fd) != 0) return os_error(errno);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) return os_error(errno);
  sync_parent(target);
  return {};
}

Status write_secret_file(const std::filesystem::path& target, std::string_view data) {
  std::string templ = target.string() + ".tmpXXXXXX";
  // mkostemp writes the name it chose into this buffer, so it must be writable and end in a zero
  // byte. Later steps use the name from here.
  std::vector<char> name(templ.begin(), templ.end());
  name.push_back('\0');
  // mkostemp creates the file with O_EXCL and mode 0600.
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  // The errno comes in as an argument, so it is saved before unlink can overwrite it.
  auto fail = [&](int e) {
    ::unlink(name.data());
    return Status(os_error(e));
  };
  {
    UniqueFd guard(fd);
    if (::fchmod(fd, 0600) != 0) return fail(errno);
    if (int e = write_all(fd, data.data(), data.size())) return fail(e);
    if (::fsync(fd) != 0) return fail(errno);
  }
  if (::rename(name.data(), target.c_str()) != 0) return fail(errno);
  sync_parent(target);
  return {};
}

Status create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::filesystem::path cur;
  for (const auto& part : dir) {
    // The path grows part by part: "/a/b" yields "/", "a" and "b", so mkdir runs on "/a" and then
    // "/a/b". An empty part comes from a trailing slash.
    cur /= part;
    if (part == "/" || part.empty()) continue;
    if (::mkdir(cur.c_str(), 0700) == 0) continue;
    int e = errno;
    if (e == EEXIST) {
      struct stat st {};
      // stat follows links, so a link to a folder counts as an existing folder.
      if (::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return os_error(ENOTDIR);
    }
    return os_error(e);
  }
  return {};
}

Status restrict_folder(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  UniqueFd guard(fd);
  if (::fchown(fd, 0, 0) != 0) return os_error(errno);
  if (::fchmod(fd, 0700) != 0) return os_error(errno);
  return {};
}

bool is_valid_utf8(std::string_view s) { return utf8::is_valid(s); }

std::optional<std::string> untrusted_reason(const std::filesystem::path& path) {
  const uid_t me = ::geteuid();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode)) {
    // The link's own owner is checked first, since that user could point it elsewhere. After that
    // st is refilled from the target, and the checks below judge the target's owner and mode.
    if (st.st_uid != me) return "принадлежит другому пользователю (uid " + std::to_string(st.st_uid) + ")";
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  }
  if (st.st_uid != me) return "принадлежит другому пользователю (uid " + std::to_string(st.st_uid) + ")";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("его могут менять другие (права ") + mode + ")";
  }
  return std::nullopt;
}

}  // namespace velmora::platform::fs
