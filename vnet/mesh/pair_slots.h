#pragma once
// The slots of the inviting side's pairing exchanges.
//
// Anyone who reaches the endpoint can open pairing connections, with a new
// key each time: keys cost nothing, so slots are shared by where the
// exchanges come from. A source is a direct source address (IPv6: its /64);
// every exchange that came through the relay counts as one source, "relay".
//
// An exchange holds a reading slot until its whole request is in; then it
// moves to an answered slot, which it holds while its reply goes out and it
// waits for the joiner's close. A new exchange is never turned away:
//   - with every reading slot taken it takes the slot of the oldest exchange
//     of the source that holds the most reading slots (that exchange is
//     stopped). A genuine joiner writes its request at once, so its exchange
//     leaves the reading slots within a round trip; stallers, however many
//     addresses or keys they use, only ever take each other's slots, or a
//     slot of the source that holds the most;
//   - with every answered slot taken, the oldest answered exchange is
//     stopped: its reply has been out the longest.
// Every reading exchange also has its own short deadline (kPairRequestWait).
//
// Thread-safe; the mesh holds one.
#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "p2p/endpoint.h"
#include "rt/runtime.h"

namespace velmora::mesh {

// Reading slots, and answered slots, of one mesh.
inline constexpr unsigned kMaxPairingExchanges = 16;

struct PairingSource {
  bool relay = false;
  std::array<std::uint8_t, 16> addr{};  // direct: as p2p::Admission::source_key gives it
  bool operator==(const PairingSource&) const = default;
};

// The source of an incoming connection.
PairingSource pairing_source(const p2p::ConnOrigin& origin);

class PairingSlots {
 public:
  PairingSlots(std::size_t reading, std::size_t answered) : reading_cap_(reading), answered_cap_(answered) {}
  PairingSlots(const PairingSlots&) = delete;
  PairingSlots& operator=(const PairingSlots&) = delete;

  // One exchange's hold on a slot, given up when it is destroyed.
  class Lease {
   public:
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease(Lease&& o) noexcept : slots_(o.slots_), seq_(o.seq_), stop_(o.stop_) { o.slots_ = nullptr; }
    ~Lease() {
      if (slots_) slots_->end(seq_);
    }
    // Set when the exchange has lost its slot to another and should end.
    const rt::OneShot<bool>& stop() const { return stop_; }
    // The whole request is in: from a reading slot to an answered one.
    void answered() {
      if (slots_) slots_->answered(seq_);
    }

   private:
    friend class PairingSlots;
    Lease(PairingSlots* s, std::uint64_t seq, rt::OneShot<bool> stop) : slots_(s), seq_(seq), stop_(std::move(stop)) {}
    PairingSlots* slots_;
    std::uint64_t seq_;
    rt::OneShot<bool> stop_;
  };

  // A reading slot for a new exchange from `src` (see above for whose slot
  // it may take).
  Lease open(const PairingSource& src);

  std::size_t reading() const;
  std::size_t answered() const;
  // Exchanges stopped so far to make room.
  std::uint64_t displaced() const;

 private:
  struct Entry {
    std::uint64_t seq;
    PairingSource src;
    rt::OneShot<bool> stop;
  };
  void answered(std::uint64_t seq);
  void end(std::uint64_t seq);

  const std::size_t reading_cap_, answered_cap_;
  mutable std::mutex mu_;
  std::vector<Entry> reading_, answered_;  // guarded by mu_; oldest first
  std::uint64_t next_seq_ = 0;             // guarded by mu_
  std::uint64_t displaced_ = 0;            // guarded by mu_
};

}  // namespace velmora::mesh
