#pragma once
// Tells that this node was away: stopped (a process pause shows as a jump
// of the monotonic clock far beyond the period it is read at) or asleep
// (the boot-time clock runs on through a suspend, the monotonic one stands
// still, so the first gets ahead of the second).
//
//   WakeDetector w;                      // read both clocks every 500 ms or so
//   auto c = platform::read_clocks();
//   if (auto e = w.observe(c.monotonic, c.boottime)) ... e->kind, e->away
#include <chrono>
#include <optional>

namespace velmora::p2p {

class WakeDetector {
 public:
  enum class Kind { Paused, Suspended };
  struct Event {
    Kind kind;
    std::chrono::nanoseconds away;  // how long, as well as the clocks tell
  };

  // A monotonic step of `pause_after` or more between two readings is a
  // pause; the boot-time clock getting `sleep_after` or more ahead of the
  // monotonic one between two readings is a suspend.
  explicit WakeDetector(std::chrono::nanoseconds pause_after = std::chrono::seconds(3),
                        std::chrono::nanoseconds sleep_after = std::chrono::seconds(1))
      : pause_after_(pause_after), sleep_after_(sleep_after) {}

  // One reading of both clocks. The first reading only sets the start; a
  // clock that went backwards (it must not) tells nothing.
  std::optional<Event> observe(std::chrono::nanoseconds monotonic, std::chrono::nanoseconds boottime) {
    std::optional<Event> e;
    if (seen_) {
      const auto mono_step = monotonic - mono_;
      const auto boot_step = boottime - boot_;
      if (mono_step >= std::chrono::nanoseconds{0} && boot_step >= std::chrono::nanoseconds{0}) {
        if (boot_step - mono_step >= sleep_after_) {
          e = Event{Kind::Suspended, boot_step};
        } else if (mono_step >= pause_after_) {
          e = Event{Kind::Paused, mono_step};
        }
      }
    }
    seen_ = true;
    mono_ = monotonic;
    boot_ = boottime;
    return e;
  }

 private:
  std::chrono::nanoseconds pause_after_, sleep_after_;
  bool seen_ = false;
  std::chrono::nanoseconds mono_{0}, boot_{0};
};

}  // namespace velmora::p2p
