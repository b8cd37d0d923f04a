#pragma once
// Starting a program that runs on its own, and the limits of this process.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/file_status.h"
#include "rt/result.h"

namespace velmora::platform::process {

struct DetachedStart {
  bool new_group = false;  // in a process group (session) of its own
  bool hand_over = false;  // handed over to the system: not our child
};

// Starts the program held open in `program` (the very bytes behind it run)
// with `args` (args[0] is the program's own name), its standard streams on
// the null device, inheriting no other handle of this process. Never waits
// for it. Returns its process id, or -1 when it was handed over. Errors are
// OS messages.
Result<std::int64_t> start_detached(const file_status::OpenFile& program, std::span<const std::string> args,
                                    DetachedStart how);

// How many descriptors (handles) this process may hold open at once; none
// when there is no limit or it cannot be read.
std::optional<std::uint64_t> open_file_limit();

}  // namespace velmora::platform::process
