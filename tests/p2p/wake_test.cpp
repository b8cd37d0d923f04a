// Telling a pause and a suspend from the two clocks, given by hand.
#include <gtest/gtest.h>

#include <thread>

#include "p2p/wake.h"
#include "platform/clock.h"

namespace velmora::p2p {
namespace {

using namespace std::chrono_literals;
using ns = std::chrono::nanoseconds;

TEST(WakeDetector, TellsPauseAndSuspendFromTheTwoClocks) {
  struct Case {
    const char* what;
    ns mono_step, boot_step;
    std::optional<WakeDetector::Kind> kind;
    ns away;
  };
  const Case cases[] = {
      {"a regular tick", 500ms, 500ms, std::nullopt, 0ns},
      {"a late tick on a busy machine", 2900ms, 2900ms, std::nullopt, 0ns},
      {"a stopped process (both clocks run on)", 120s, 120s, WakeDetector::Kind::Paused, 120s},
      {"just long enough to count as a pause", 3s, 3s, WakeDetector::Kind::Paused, 3s},
      {"a suspend (the monotonic clock stood still)", 500ms, 120s + 500ms, WakeDetector::Kind::Suspended,
       120s + 500ms},
      {"a short suspend", 0ms, 1s, WakeDetector::Kind::Suspended, 1s},
      {"a suspend followed by a stall", 10s, 70s, WakeDetector::Kind::Suspended, 70s},
      {"clock noise between the two readings", 500ms, 500ms + 900ms, std::nullopt, 0ns},
      {"a clock going backwards", -5s, 500ms, std::nullopt, 0ns},
  };
  for (const auto& c : cases) {
    WakeDetector w;
    const ns mono0 = 1000s, boot0 = 1500s;  // boot time ahead from earlier suspends
    EXPECT_FALSE(w.observe(mono0, boot0)) << c.what << ": the first reading only starts";
    auto e = w.observe(mono0 + c.mono_step, boot0 + c.boot_step);
    ASSERT_EQ(e.has_value(), c.kind.has_value()) << c.what;
    if (e) {
      EXPECT_EQ(e->kind, *c.kind) << c.what;
      EXPECT_EQ(e->away, c.away) << c.what;
    }
    // The next regular tick counts from the new readings: nothing more.
    EXPECT_FALSE(w.observe(mono0 + c.mono_step + 500ms, boot0 + c.boot_step + 500ms)) << c.what;
  }
}

TEST(WakeDetector, ThresholdsAreTheCallers) {
  WakeDetector w(10s, 5s);
  EXPECT_FALSE(w.observe(0s, 0s));
  EXPECT_FALSE(w.observe(9s, 13s));  // 9 s step, boot 4 s ahead: neither
  auto e = w.observe(19s, 23s);       // 10 s step of both
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, WakeDetector::Kind::Paused);
  e = w.observe(19s, 28s);  // 5 s ahead
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, WakeDetector::Kind::Suspended);
}

// The real clocks, read twice while awake: no event, and the boot-time
// clock is never behind the monotonic one.
TEST(WakeDetector, RealClocksWhileAwakeTellNothing) {
  WakeDetector w;
  auto a = platform::read_clocks();
  EXPECT_GT(a.monotonic, 0ns);
  EXPECT_GE(a.boottime, a.monotonic);
  EXPECT_FALSE(w.observe(a.monotonic, a.boottime));
  std::this_thread::sleep_for(50ms);
  auto b = platform::read_clocks();
  EXPECT_GE(b.monotonic - a.monotonic, 50ms);
  EXPECT_FALSE(w.observe(b.monotonic, b.boottime));
}

}  // namespace
}  // namespace velmora::p2p
