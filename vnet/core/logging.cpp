#include "vnet/core/logging.h"

#include <cstdlib>
#include <mutex>
#include <system_error>

#include "platform/append_file.h"

namespace velmora::core {
namespace {

// The service's log file: one write per line under a mutex, so lines from
// different threads never interleave; before a line that would take the file
// past the cap, the file is set aside as at start and a new one begun.
class LogFileSink final : public log::Sink {
 public:
  LogFileSink(std::filesystem::path file, platform::append_file::File out, std::uintmax_t cap)
      : file_(std::move(file)), out_(std::move(out)), cap_(cap) {}

  void write_line(std::string_view line) override {
    std::lock_guard lock(mu_);
    const auto size = out_.size();
    if (size && *size > 0 && *size + line.size() > cap_) start_new_file();
    out_.write(line);  // write errors are dropped: logging must never stop the program
  }

 private:
  void start_new_file() {
    std::error_code ec;
    std::filesystem::rename(file_, old_log_path(file_), ec);
    // A file that cannot be set aside is appended to, as at start.
    if (ec && std::filesystem::exists(file_, ec)) return;
    auto next = platform::append_file::File::open(file_);
    if (!next) return;  // tried again at the next line
    out_ = std::move(*next);
  }

  const std::filesystem::path file_;
  platform::append_file::File out_;
  const std::uintmax_t cap_;
  std::mutex mu_;
};

}  // namespace

log::Filter choose_log_filter(const char* env_text) {
  if (env_text != nullptr) {
    if (auto f = log::Filter::parse(env_text)) return std::move(*f);
  }
  return *log::Filter::parse(kDefaultLogFilter);
}

std::filesystem::path old_log_path(const std::filesystem::path& log_file) {
  auto p = log_file;
  p.replace_extension("old.log");
  return p;
}

void set_aside_oversized_log(const std::filesystem::path& log_file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(log_file, ec);
  if (ec || size < kLogSetAsideSize) return;
  std::filesystem::rename(log_file, old_log_path(log_file), ec);  // a failure is ignored
}

std::shared_ptr<log::Sink> open_log_output(const std::optional<std::filesystem::path>& log_file, std::uintmax_t cap) {
  if (!log_file) return log::stdout_sink();
  set_aside_oversized_log(*log_file);
  if (log_file->has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(log_file->parent_path(), ec);  // a failure is ignored
  }
  auto out = platform::append_file::File::open(*log_file);
  if (!out) return log::stdout_sink();
  return std::make_shared<LogFileSink>(*log_file, std::move(*out), cap);
}

Status init_logging(const std::optional<std::filesystem::path>& log_file) {
  if (!log::install(choose_log_filter(std::getenv(kLogFilterVariable)), open_log_output(log_file))) {
    return make_error("Unable to install global subscriber");
  }
  return {};
}

}  // namespace velmora::core
