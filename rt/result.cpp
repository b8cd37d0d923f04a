/*
 * Formats an errno value through the strerror_r form that returns a pointer, which need not point
 * into buf.
 */
#include "rt/result.h"

#include <cstring>
#include <fmt/format.h>

namespace velmora {

std::string os_error_text(int err) {
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, err);
}

}  // namespace velmora
