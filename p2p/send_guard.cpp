#include "p2p/send_guard.h"

#include <algorithm>

namespace velmora::p2p {

SendGuard::Outcome SendGuard::resume(Time now) {
  if (!holding()) return {};
  Outcome out{Step::Resumed, now - held_since_, probes_};
  held_since_ = probe_at_ = kNever;
  probes_ = 0;
  return out;
}

SendGuard::Outcome SendGuard::hold(Time now, const Timing& t) {
  if (!holding()) {
    // The first probe comes early, as a tail loss probe: two round trips
    // without room in the window.
    held_since_ = now;
    probes_ = 0;
    probe_at_ = now + std::clamp(t.tail, rules_.min_tail_probe, std::max(t.pto, rules_.min_tail_probe));
    return {Step::Held, 0, 0};
  }
  // Later ones a probe time-out apart.
  if (++probes_ == 1) {
    probe_at_ = now + t.pto;
    return {Step::Waiting, now - held_since_, probes_};
  }
  const Time held_for = now - held_since_;
  if (held_for >= rules_.stall_limit) return {Step::Stalled, held_for, probes_};
  // Probes back off (lost PINGs, a slow peer) up to eight probe time-outs.
  probe_at_ = now + t.pto * (Time{1} << std::min(probes_ - 1, 3));
  return {Step::Drop, held_for, probes_};
}

}  // namespace velmora::p2p
