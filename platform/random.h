#pragma once
// The system random generator.
#include <cstdint>
#include <span>

#include "rt/result.h"

namespace velmora::platform {

// Fills `out` from the kernel generator (getrandom). On failure the error
// text is "unexpected situation" and `out` must not be used.
Status fill_random(std::span<std::uint8_t> out);

}  // namespace velmora::platform
