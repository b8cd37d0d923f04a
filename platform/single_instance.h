#pragma once
// One instance per user: a lock that the first process takes and keeps.
#include <filesystem>

namespace velmora::platform::single_instance {

// Takes the lock file at `path` (created 0600 when missing; a link there is
// not followed; it must be a regular file of the real user) and holds it
// until the process ends. Processes started from this one do not inherit
// it. False when another process holds it or it cannot be taken.
bool hold_lock(const std::filesystem::path& path);

}  // namespace velmora::platform::single_instance
