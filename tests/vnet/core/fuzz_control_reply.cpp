// Reply lines, pairing replies and requests: readers never crash, and an
// accepted record writes back to a text that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vnet/core/records.h"

using namespace velmora::core::api;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto r = deserialize_response(text); r.ok()) {
    auto again = deserialize_response(write_response_json(*r));
    if (!again.ok() || !(*again == *r)) std::abort();
    if (r->status) {
      auto pretty = deserialize_status(status_to_pretty_json(*r->status));
      if (!pretty.ok() || !(*pretty == *r->status)) std::abort();
    }
  }
  if (auto r = deserialize_pair_response(text); r.ok()) {
    auto again = deserialize_pair_response(write_pair_response_json(*r));
    if (!again.ok() || !(*again == *r)) std::abort();
  }
  if (auto r = deserialize_pair_request(text); r.ok()) {
    auto again = deserialize_pair_request(write_pair_request_json(*r));
    if (!again.ok() || !(*again == *r)) std::abort();
  }
  (void)deserialize_brief(text);
  return 0;
}
