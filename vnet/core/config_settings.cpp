// Reading "settings.json".
#include <fmt/format.h>

#include "platform/fs.h"
#include "rt/log.h"
#include "vnet/core/config.h"
#include "vnet/core/records.h"

namespace velmora::core {

api::Settings load_settings(const std::filesystem::path& path, std::string* warning) {
  auto read = platform::fs::read_whole_file(path);
  if (!read.ok() || !platform::fs::is_valid_utf8(read.bytes)) return api::Settings{};
  std::string_view text = read.bytes;
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  while (text.starts_with(bom)) text.remove_prefix(bom.size());
  auto parsed = api::parse_settings(text);
  if (!parsed) {
    std::string w = fmt::format("{}: {} — беру настройки по умолчанию", path.string(), parsed.message());
    VLOG_WARN("dravik::config", "{}", w);
    if (warning) *warning = std::move(w);
    return api::Settings{};
  }
  return *parsed;
}

}  // namespace velmora::core
