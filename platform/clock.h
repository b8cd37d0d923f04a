#pragma once
// The system's two clocks that tell how long this computer was away.
#include <chrono>

namespace velmora::platform {

struct ClockReadings {
  // Stands still while the computer sleeps; runs while a process is stopped.
  std::chrono::nanoseconds monotonic{0};
  // Runs on through sleep as well.
  std::chrono::nanoseconds boottime{0};
};

// Both clocks, read one right after the other. Never fails (a clock the
// system cannot read counts as zero).
ClockReadings read_clocks();

}  // namespace velmora::platform
