// The installer on the shelf: download, digest check and silent start.
#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <thread>

#include "vnet/update/update.h"

extern char** environ;

namespace velmora {
namespace {

constexpr std::string_view kInstallerLog = "установка.log";

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Reads an open file from its start to its end; errno on failure.
int read_all(int fd, std::vector<std::uint8_t>& out) {
  std::vector<std::uint8_t> buf(65536);
  off_t offset = 0;
  while (true) {
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out.insert(out.end(), buf.begin(), buf.begin() + n);
    offset += n;
  }
}

// The shelf folder: created (with its parents) when missing, and kept closed
// to everyone but its owner, who must be this process's user.
Status prepare_shelf_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return make_error(path_error_text(dir, os_error_text(ec.value())));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return make_error(path_error_text(dir, os_error_text(errno)));
  if (!S_ISDIR(st.st_mode)) return make_error(path_error_text(dir, os_error_text(ENOTDIR)));
  if (st.st_uid != ::geteuid()) return make_error(path_error_text(dir, "папка принадлежит другому пользователю"));
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return make_error(path_error_text(dir, os_error_text(errno)));
  }
  return {};
}

int write_installer_file(const std::filesystem::path& path, std::span<const std::uint8_t> data) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!fd) return errno;
  if (::fchmod(fd.get(), 0700) != 0) return errno;
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return errno;
  return 0;
}

void clear_shelf(const std::filesystem::path& dir, const std::string& keep) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  const int dfd = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == ".." || name == keep || name == kInstallerLog) continue;
    ::unlinkat(dfd, e->d_name, 0);  // folders and undeletable files stay
  }
  ::closedir(d);
}

void write_fully(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    const ssize_t n = ::write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    len -= static_cast<size_t>(n);
  }
}

// What the child reports through the status pipe before it becomes the installer.
struct ChildReport {
  std::int32_t kind;  // 1: pid of the installer, 2: errno of a failed step
  std::int32_t value;
};

}  // namespace

std::string path_error_text(const std::filesystem::path& path, std::string_view error) {
  return fmt::format("{}: {}", path.string(), error);
}

bool matches_manifest(const api::Manifest& manifest, std::span<const std::uint8_t> bytes) {
  if (bytes.size() != manifest.size) return false;
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, bytes.data(), bytes.size());
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return std::string_view(hex) == lower_ascii(manifest.sha256);
}

Result<std::filesystem::path> download_to_shelf(UpdateShelf& shelf, const api::Manifest& manifest) {
  if (auto ready = prepare_shelf_folder(shelf.shelf); !ready) return ready.error();
  const std::filesystem::path target = shelf.shelf / manifest.file;

  bool have_copy = false;
  {
    Fd fd(::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    std::vector<std::uint8_t> existing;
    have_copy = fd && read_all(fd.get(), existing) == 0 && matches_manifest(manifest, existing);
  }

  if (!have_copy) {
    {
      std::lock_guard lock(shelf.mu);
      shelf.text = fmt::format("скачиваю {}…", manifest.version);
    }
    const platform::HttpGetOptions options{download_deadline(shelf.deadlines, manifest.size)};
    auto body = http_get(shelf.feed + "/" + manifest.file, manifest.size + 1, options);
    if (!body) return body.error();
    if (!matches_manifest(manifest, *body)) return make_error("скачанный файл не сходится с манифестом");

    std::filesystem::path part = target;
    part.replace_extension("part");
    if (int err = write_installer_file(part, *body)) return make_error(path_error_text(part, os_error_text(err)));
    if (::rename(part.c_str(), target.c_str()) != 0) {
      return make_error(path_error_text(target, os_error_text(errno)));
    }
    if (Fd dir(::open(shelf.shelf.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) ::fsync(dir.get());
  }

  clear_shelf(shelf.shelf, manifest.file);
  return target;
}

Result<StartedProcess> start_installer(const std::filesystem::path& path, std::string_view log_arg,
                                       std::uint32_t flags, const api::Manifest& manifest) {
  // Only an installer in a folder that nobody but us can change is started.
  const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  struct stat dst {};
  if (::lstat(folder.c_str(), &dst) != 0) return make_error(path_error_text(folder, os_error_text(errno)));
  if (!S_ISDIR(dst.st_mode) || dst.st_uid != ::geteuid() || (dst.st_mode & 077) != 0) {
    return make_error(path_error_text(folder, "папка обновлений доступна не только администратору"));
  }

  Fd opened(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!opened) return make_error(path_error_text(path, os_error_text(errno)));
  // Kept above the standard streams, which the child replaces.
  Fd moved(opened.get() <= 2 ? ::fcntl(opened.get(), F_DUPFD_CLOEXEC, 3) : -1);
  if (opened.get() <= 2 && !moved) return make_error(path_error_text(path, os_error_text(errno)));
  const Fd& fd = moved ? moved : opened;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return make_error(path_error_text(path, os_error_text(errno)));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    return make_error(path_error_text(path, "файл доступен не только администратору"));
  }
  // The bytes behind this descriptor are the ones that run.
  std::vector<std::uint8_t> bytes;
  if (static_cast<std::uint64_t>(st.st_size) != manifest.size) {
    return make_error("скачанный файл не сходится с манифестом");
  }
  if (int err = read_all(fd.get(), bytes)) return make_error(path_error_text(path, os_error_text(err)));
  if (!matches_manifest(manifest, bytes)) return make_error("скачанный файл не сходится с манифестом");

  // Everything the child needs is prepared before the fork: after it only
  // async-signal-safe calls are made.
  const std::string program = path.string();
  const std::string log(log_arg);
  const char* argv[] = {program.c_str(), "/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/autoupdate=1",
                        log.c_str(), nullptr};
  const bool breakaway = (flags & kCreateBreakawayFromJob) != 0;
  rlimit files{};
  const int max_fd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536 ? int(files.rlim_cur) : 65536;
  const bool new_group = (flags & (kCreateNewProcessGroup | kDetachedProcess)) != 0;

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return make_error(os_error_text(errno));
  const pid_t child = ::fork();
  if (child < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return make_error(os_error_text(err));
  }
  if (child == 0) {
    ::close(report[0]);
    auto fail = [&](int err) {
      ChildReport r{2, err};
      write_fully(report[1], &r, sizeof r);
      ::_exit(127);
    };
    if (new_group && ::setsid() < 0) fail(errno);
    if (breakaway) {
      // The installer is handed over to the system: our intermediate process
      // ends at once, so the installer is neither our child nor in our group.
      const pid_t grandchild = ::fork();
      if (grandchild < 0) fail(errno);
      if (grandchild > 0) {
        ChildReport r{1, static_cast<std::int32_t>(grandchild)};
        write_fully(report[1], &r, sizeof r);
        ::_exit(0);
      }
    }
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0) fail(errno);
    if (::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) fail(errno);
    if (null > 2) ::close(null);
    // The installer inherits none of the node's descriptors (a listening
    // socket kept open by it would block the restarted service), except the
    // one it is executed from: a script installer is read by its interpreter
    // through /dev/fd.
    const int keep = fd.get();
    if ((keep > 3 && ::close_range(3, keep - 1, CLOSE_RANGE_CLOEXEC) != 0) ||
        ::close_range(keep + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int other = 3; other < max_fd; ++other) {
        if (other != keep) ::fcntl(other, F_SETFD, FD_CLOEXEC);
      }
    }
    if (::fcntl(keep, F_SETFD, 0) < 0) fail(errno);
    ::fexecve(fd.get(), const_cast<char* const*>(argv), environ);
    fail(errno);
  }

  ::close(report[1]);
  pid_t installer = breakaway ? -1 : child;
  int child_error = 0;
  while (true) {
    ChildReport r{};
    const ssize_t n = ::read(report[0], &r, sizeof r);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof r)) break;
    if (r.kind == 1) installer = r.value;
    if (r.kind == 2) child_error = r.value;
  }
  ::close(report[0]);

  if (breakaway || child_error != 0) {
    // The intermediate process (or a child that failed before exec) has ended.
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  } else {
    // Our own child: reaped in the background, never waited for here.
    try {
      std::thread([child] {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    } catch (...) {
    }
  }
  if (child_error != 0) return make_error(os_error_text(child_error));
  return StartedProcess{installer};
}

}  // namespace velmora
