#include "rt/time_stamp.h"

#include <fmt/format.h>

#include <cstdint>
#include <ctime>

namespace velmora::rt {

std::string time_stamp(std::chrono::system_clock::time_point when, StampForm form) {
  using namespace std::chrono;
  // Floored, so that the cut fraction of a time before 1970 moves it earlier too.
  if (form == StampForm::EpochSeconds) {
    const std::int64_t ms = floor<milliseconds>(when.time_since_epoch()).count();
    const std::int64_t size = ms < 0 ? -ms : ms;
    return fmt::format("{}{}.{:03}", ms < 0 ? "-" : "", size / 1000, size % 1000);
  }
  const std::int64_t us = floor<microseconds>(when.time_since_epoch()).count();
  std::int64_t secs = us / 1'000'000;
  std::int64_t micros = us % 1'000'000;
  if (micros < 0) micros += 1'000'000, secs -= 1;
  const auto t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

}  // namespace velmora::rt
