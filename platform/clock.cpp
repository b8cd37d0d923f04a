#include "platform/clock.h"

#include <time.h>

namespace velmora::platform {
namespace {

std::chrono::nanoseconds read(clockid_t id) {
  timespec ts{};
  if (::clock_gettime(id, &ts) != 0) return std::chrono::nanoseconds{0};
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

ClockReadings read_clocks() {
  ClockReadings r;
  r.monotonic = read(CLOCK_MONOTONIC);
  r.boottime = read(CLOCK_BOOTTIME);
  return r;
}

}  // namespace velmora::platform
