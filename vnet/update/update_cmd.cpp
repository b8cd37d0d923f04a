// The `update` subcommand: check the feed and, when asked, download and check
// the installer; installing is the service's job.
#include <fmt/format.h>

#include <ostream>

#include "vnet/update/update.h"

namespace velmora::update {

// Checks the feed in the foreground and reports each step on a stream, ending before any installer
// is started. The overloads form a chain: run_update_command turns a Status into an exit code, the
// next builds a shelf, and the last does the work through check_shelf and download_to_shelf.
Status run_update_subcommand(const std::filesystem::path& data_dir, const std::optional<std::string>& feed,
                             bool download, std::ostream& out) {
  // The temporary shared_ptr lives until this full expression ends, so the shelf outlasts the
  // call.
  return run_update_subcommand(*new_update_shelf(feed, data_dir), download, out);
}

Status run_update_subcommand(UpdateShelf& shelf, bool download, std::ostream& out) {
  out << fmt::format("установлена {}\n", shelf.version) << std::flush;
  auto checked = check_shelf(shelf);
  if (!checked) return checked.error();
  if (!checked->has_value()) {
    out << fmt::format("на полке {} — новее нет\n", update_view(shelf).latest) << std::flush;
    return {};
  }
  const core::api::Manifest& manifest = **checked;
  out << fmt::format("на полке {} ({} байт): {}\n", manifest.version, manifest.size, manifest.notes) << std::flush;
  if (download) {
    auto installer = download_to_shelf(shelf, manifest);
    if (!installer) return installer.error();
    out << fmt::format("скачано и сверено: {}\n", installer->string()) << std::flush;
  }
  return {};
}

int run_update_command(const std::filesystem::path& data_dir, const std::optional<std::string>& feed,
                       bool download, std::ostream& out, std::ostream& err) {
  auto done = run_update_subcommand(data_dir, feed, download, out);
  if (done) return 0;
  err << fmt::format("ошибка: {}\n", done.message()) << std::flush;
  return 1;
}

}  // namespace velmora::update
