// Request lines from any local process: the reader must never crash, and
// what it accepts must write back to a line that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vnet/core/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto r = velmora::core::api::parse_control_request(line);
  if (r.ok()) {
    auto again = velmora::core::api::parse_control_request(velmora::core::api::write_request_json(*r));
    if (!again.ok() || !(*again == *r)) std::abort();
  } else if (r.message().find(" at line ") == std::string::npos) {
    std::abort();
  }
  return 0;
}
