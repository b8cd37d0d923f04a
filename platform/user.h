#pragma once
// The user this process runs as.
#include <cstdint>

namespace velmora::platform::user {

// A user's number (uid on Linux).
using Id = std::uint32_t;

Id real_id();       // the user who started the process
Id effective_id();  // the user whose rights the process has

// True when the process has administrator rights.
bool is_admin();

}  // namespace velmora::platform::user
