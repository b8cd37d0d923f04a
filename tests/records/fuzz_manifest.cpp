// manifest.json from the update feed (read before its signature is known
// to be good, so any bytes may arrive).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vnet/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)velmora::api::deserialize_manifest(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
