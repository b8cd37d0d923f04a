#include "platform/paths.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "platform/fs.h"

namespace velmora::platform {

std::optional<std::filesystem::path> current_exe_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

std::filesystem::path default_wintun_path() {
  auto exe = current_exe_path();
  if (!exe || !exe->has_parent_path()) return "wintun.dll";
  return exe->parent_path() / "wintun.dll";
}

std::string computer_name() {
  if (const char* v = std::getenv("COMPUTERNAME")) {
    std::string s(v);
    return fs::is_valid_utf8(s) ? s : std::string();
  }
  // The last byte stays zero, so a cut-off name still ends properly.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  std::string s(buf);
  return fs::is_valid_utf8(s) ? s : std::string();
}

}  // namespace velmora::platform
