#pragma once
// A run of like failures, logged when it starts and, with its count, when it
// has ended (and once a minute while it lasts), not once per failure.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace velmora::p2p::relay::server {

class Episode {
 public:
  explicit Episode(std::string name) : name_(std::move(name)) {}

  // One more failure; `why` is the latest reason.
  void add(std::string why);
  // Called about once a second: reports a run that has ended or lasts long.
  void tick();

 private:
  using Clock = std::chrono::steady_clock;
  const std::string name_;
  std::mutex mu_;
  std::uint64_t count_ = 0;
  Clock::time_point first_, last_, reported_at_;
  std::string why_;
};

}  // namespace velmora::p2p::relay::server
