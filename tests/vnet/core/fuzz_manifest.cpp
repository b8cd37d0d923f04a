// manifest.json as the update feed serves it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vnet/core/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)velmora::core::api::deserialize_manifest(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
