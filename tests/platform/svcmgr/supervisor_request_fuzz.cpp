// Requests on a supervisor's socket come from any local user: the message
// reader and the status fields must take any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/svcmgr_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::platform::scm::store;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto m = decode_message(bytes)) {
    (void)status_from_fields(m->fields, 0);
    (void)status_from_fields(m->fields, 1);
    if (!m->fields.empty()) (void)parse_u32(m->fields.front());
    auto again = decode_message(encode_message(*m));
    if (!again || again->type != m->type || again->fields != m->fields) __builtin_trap();
  }
  (void)status_from_text(bytes);
  (void)config_from_text(bytes);
  return 0;
}
