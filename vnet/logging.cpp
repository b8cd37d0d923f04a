/*
 * Installs the process's logger from a filter, taken from the environment or a default, and an
 * output, which is standard output when no file is given or it cannot be opened.
 */
#include "vnet/logging.h"

#include <fcntl.h>

#include <cstdlib>
#include <system_error>

namespace velmora {

log::Filter choose_log_filter(const char* env_text) {
  if (env_text != nullptr) {
    if (auto f = log::Filter::parse(env_text)) return std::move(*f);
  }
  // Reached when the variable is unset or its text does not parse; the default text must parse, as
  // its result is used unchecked.
  return *log::Filter::parse(kDefaultLogFilter);
}

std::filesystem::path old_log_path(const std::filesystem::path& log_file) {
  auto p = log_file;
  // For example, run.log becomes run.old.log in the same folder.
  p.replace_extension("old.log");
  return p;
}

void set_aside_oversized_log(const std::filesystem::path& log_file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(log_file, ec);
  if (ec || size < kLogSetAsideSize) return;
  std::filesystem::rename(log_file, old_log_path(log_file), ec);  // a failure is ignored
}

std::shared_ptr<log::Sink> open_log_output(const std::optional<std::filesystem::path>& log_file) {
  if (!log_file) return log::stdout_sink();
  // Must come before the open: a descriptor opened earlier would follow the renamed file.
  set_aside_oversized_log(*log_file);
  if (log_file->has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(log_file->parent_path(), ec);  // a failure is ignored
  }
  const int fd = ::open(log_file->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return log::stdout_sink();
  return log::fd_sink(fd);
}

Status init_logging(const std::optional<std::filesystem::path>& log_file) {
  if (!log::install(choose_log_filter(std::getenv(kLogFilterVariable)), open_log_output(log_file))) {
    return make_error("Unable to install global subscriber");
  }
  return {};
}

}  // namespace velmora
