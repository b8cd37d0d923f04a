// settings.json as a person may have edited it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vnet/core/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = velmora::core::api::parse_settings(text);
  if (r.ok()) {
    auto again = velmora::core::api::parse_settings(velmora::core::api::settings_to_json(*r));
    if (!again.ok() || !(*again == *r)) std::abort();
  }
  return 0;
}
