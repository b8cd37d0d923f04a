// Time stamps in both forms, at the edges where a fraction is cut: never
// rounded up into the next second, and before 1970 moved earlier.
#include "rt/time_stamp.h"

#include <gtest/gtest.h>

#include <chrono>

namespace velmora::rt {
namespace {

using namespace std::chrono;

TEST(TimeStamp, BothFormsCutTheFraction) {
  struct Case {
    sys_time<nanoseconds> when;
    const char* utc;
    const char* epoch;
  };
  const sys_days day{year{2026} / 3 / 4};
  const Case cases[] = {
      {day + 5h + 6min + 7s + 89012us, "2026-03-04T05:06:07.089012Z", "1772600767.089"},
      {sys_days{year{1999} / 12 / 31} + 23h + 59min + 59s, "1999-12-31T23:59:59.000000Z", "946684799.000"},
      {sys_days{year{1970} / 1 / 1} + 999999999ns, "1970-01-01T00:00:00.999999Z", "0.999"},
      {sys_days{year{1970} / 1 / 1} - 1ns, "1969-12-31T23:59:59.999999Z", "-0.001"},
      {sys_days{year{1970} / 1 / 1} - 1500ms, "1969-12-31T23:59:58.500000Z", "-1.500"},
  };
  for (const auto& c : cases) {
    const auto when = time_point_cast<system_clock::duration>(c.when);
    EXPECT_EQ(time_stamp(when, StampForm::Utc), c.utc);
    EXPECT_EQ(time_stamp(when, StampForm::EpochSeconds), c.epoch);
  }
}

}  // namespace
}  // namespace velmora::rt
