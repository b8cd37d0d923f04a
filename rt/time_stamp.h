#pragma once
// Wall-clock time stamps at the start of lines that people and tests read
// back: the log's lines and the service manager's record of status reports.
#include <chrono>
#include <string>

namespace velmora::rt {

enum class StampForm {
  Utc,           // "2026-12-17T19:50:59.123456Z": calendar time in UTC, microseconds
  EpochSeconds,  // "1797536459.123": seconds since 1970, milliseconds
};

// `when` written in `form`; the fraction is cut, never rounded up, so a
// stamp never names a later time than `when` (also before 1970).
std::string time_stamp(std::chrono::system_clock::time_point when, StampForm form);

}  // namespace velmora::rt
