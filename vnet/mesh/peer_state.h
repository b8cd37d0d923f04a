#pragma once
// What the mesh keeps per participant: its shared state (counters, last
// receive time, relay flag, relay token bucket, the dial task's kick) and
// its entry in the participants table.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "keys/keys.h"
#include "rt/runtime.h"

namespace velmora::mesh {

// `relay_rate` value that means "no ceiling".
inline constexpr std::uint64_t kRelayUnlimited = ~std::uint64_t{0};
// Initial ceiling: 32000 bytes/s (256 kbit/s).
inline constexpr std::uint64_t kDefaultRelayRate = 32000;

using Clock = std::chrono::steady_clock;

// The relay token bucket of one participant.
struct RelayBucket {
  double tokens = 0.0;                       // bytes
  std::optional<Clock::time_point> last_refill;
};

// Tells a dial task to dial now instead of finishing its wait: the
// participant showed signs of life, or this node woke up. A sign that came
// while nothing waited is kept for the next wait.
class DialKick {
 public:
  void fire() {
    std::lock_guard lk(mu_);
    shot_.send();
  }
  // What the next wait races against: a fresh signal once the last one was
  // taken (`fired` tells whether it had been).
  rt::OneShot<> take(bool* fired = nullptr) {
    std::lock_guard lk(mu_);
    const bool was = shot_.is_set();
    if (fired) *fired = was;
    if (was) shot_ = rt::OneShot<>{};
    return shot_;
  }
  rt::OneShot<> current() {
    std::lock_guard lk(mu_);
    return shot_;
  }

 private:
  std::mutex mu_;
  rt::OneShot<> shot_;
};

// Per-participant shared state: counters, last receive time, relay flag.
struct PeerState {
  std::mutex bucket_mu;
  RelayBucket bucket;  // guarded by bucket_mu
  std::atomic<std::uint64_t> tx_pkts{0}, tx_bytes{0};
  std::atomic<std::uint64_t> rx_pkts{0}, rx_bytes{0};
  // Whole milliseconds from the mesh's start to the last accepted datagram,
  // plus 1; 0 = nothing received yet.
  std::atomic<std::uint64_t> last_rx{0};
  std::atomic<std::uint64_t> relay_dropped{0};
  // The live connection does not run on a direct path (as of the last refresh).
  std::atomic<bool> via_relay{false};
  // For the dial task (only on the dialling side).
  DialKick kick;
};

struct PeerEntry {
  std::string name;  // cleaned by the caller; may be empty
  PublicKey key{};
  std::shared_ptr<PeerState> state;
  std::optional<rt::JoinHandle<void>> dial_task;  // only when our key is the lower
};

}  // namespace velmora::mesh
