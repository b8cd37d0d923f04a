#include "p2p/relay/episode.h"

#include <fmt/format.h>

#include "p2p/relay/server.h"
#include "rt/log.h"

namespace velmora::p2p::relay::server {

namespace {
// A run ends after this long without another failure; a long one is
// reported every kEpisodeReport.
constexpr auto kEpisodeQuiet = std::chrono::seconds(2);
constexpr auto kEpisodeReport = std::chrono::seconds(60);
}  // namespace

void Episode::add(std::string why) {
  std::lock_guard lock(mu_);
  const auto now = Clock::now();
  if (count_ == 0) {
    VLOG_WARN(kLogTarget, "{}: {}", name_, why);
    first_ = reported_at_ = now;
  }
  ++count_;
  last_ = now;
  why_ = std::move(why);
}

void Episode::tick() {
  std::lock_guard lock(mu_);
  if (count_ == 0) return;
  const auto now = Clock::now();
  const double secs = std::chrono::duration<double>(last_ - first_).count();
  const std::string times = count_ == 1 ? std::string("once") : fmt::format("{} times", count_);
  if (now - last_ >= kEpisodeQuiet) {
    VLOG_WARN(kLogTarget, "{}: {} in {:.1f} s, last: {}", name_, times, secs, why_);
    count_ = 0;
  } else if (now - reported_at_ >= kEpisodeReport) {
    VLOG_WARN(kLogTarget, "{}: {} in {:.1f} s so far, last: {}", name_, times, secs, why_);
    reported_at_ = now;
  }
}

}  // namespace velmora::p2p::relay::server
