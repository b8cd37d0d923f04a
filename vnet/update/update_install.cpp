// The installer on the shelf: download, digest check and silent start.
#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "platform/file_status.h"
#include "rt/ascii.h"
#include "platform/process.h"
#include "vnet/update/update.h"

namespace velmora::update {
namespace {

// Puts a verified release's installer on the shelf and starts it without waiting.
// download_to_shelf prepares the folder, reuses or fetches the file, and clears out what is left
// from other releases; start_installer then checks folder, file and digest again, since the file
// may have changed in between. Both rely on matches_manifest, so the manifest passed in must
// already have come through verify_manifest.
constexpr std::string_view kInstallerLog = "установка.log";

// The shelf folder: created (with its parents) when missing, and kept closed
// to everyone but its owner, who must be this process's user.
Status prepare_shelf_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return make_error(path_error_text(dir, os_error_text(ec.value())));
  auto st = platform::file_status::of(dir);
  if (!st) return make_error(path_error_text(dir, st.message()));
  if (!st->is_dir) return make_error(path_error_text(dir, os_error_text(ENOTDIR)));
  if (!st->owned_by_us) return make_error(path_error_text(dir, "папка принадлежит другому пользователю"));
  if (st->mode != 0700) {
    if (auto set = platform::file_status::set_mode(dir, 0700); !set)
      return make_error(path_error_text(dir, set.message()));
  }
  return {};
}

void clear_shelf(const std::filesystem::path& dir, const std::string& keep) {
  const std::string_view kept[] = {keep, kInstallerLog};
  platform::file_status::remove_files_except(dir, kept);
}

}  // namespace

std::string path_error_text(const std::filesystem::path& path, std::string_view error) {
  return fmt::format("{}: {}", path.string(), error);
}

bool matches_manifest(const core::api::Manifest& manifest, std::span<const std::uint8_t> bytes) {
  if (bytes.size() != manifest.size) return false;
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, bytes.data(), bytes.size());
  return ascii::hex(digest) == ascii::lower(manifest.sha256);
}

Result<std::filesystem::path> download_to_shelf(UpdateShelf& shelf, const core::api::Manifest& manifest) {
  if (auto ready = prepare_shelf_folder(shelf.shelf); !ready) return ready.error();
  const std::filesystem::path target = shelf.shelf / manifest.file;

  bool have_copy = false;
  {
    auto file = platform::file_status::OpenFile::open(target);
    std::vector<std::uint8_t> existing;
    have_copy = file && file->read_all(existing) && matches_manifest(manifest, existing);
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
    if (auto st = platform::file_status::write_program_file(part, *body); !st) {
      return make_error(path_error_text(part, st.message()));
    }
    if (auto st = platform::file_status::rename_over(part, target); !st)
      return make_error(path_error_text(target, st.message()));
    platform::file_status::flush_folder(shelf.shelf);
  }

  clear_shelf(shelf.shelf, manifest.file);
  return target;
}

Result<StartedProcess> start_installer(const std::filesystem::path& path, std::string_view log_arg, std::uint32_t flags,
                                       const core::api::Manifest& manifest) {
  // Only an installer in a folder that nobody but us can change is started.
  const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  auto dst = platform::file_status::of(folder);
  if (!dst) return make_error(path_error_text(folder, dst.message()));
  if (!dst->is_dir || !dst->owned_by_us || (dst->mode & 077) != 0) {
    return make_error(path_error_text(folder, "папка обновлений доступна не только администратору"));
  }

  auto opened = platform::file_status::OpenFile::open(path);
  if (!opened) return make_error(path_error_text(path, opened.message()));
  const platform::file_status::OpenFile& fd = *opened;
  auto st = fd.status();
  if (!st) return make_error(path_error_text(path, st.message()));
  if (!st->is_regular || !st->owned_by_us || (st->mode & 022) != 0) {
    return make_error(path_error_text(path, "файл доступен не только администратору"));
  }
  // The bytes behind this descriptor are the ones that run.
  std::vector<std::uint8_t> bytes;
  if (st->size != manifest.size) {
    return make_error("скачанный файл не сходится с манифестом");
  }
  if (auto read = fd.read_all(bytes); !read) return make_error(path_error_text(path, read.message()));
  if (!matches_manifest(manifest, bytes)) return make_error("скачанный файл не сходится с манифестом");

  const std::string args[] = {path.string(), "/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/autoupdate=1",
                              std::string(log_arg)};
  platform::process::DetachedStart how;
  how.hand_over = (flags & kCreateBreakawayFromJob) != 0;
  how.new_group = (flags & (kCreateNewProcessGroup | kDetachedProcess)) != 0;
  auto started = platform::process::start_detached(fd, args, how);
  if (!started) return started.error();
  return StartedProcess{*started};
}

}  // namespace velmora::update
