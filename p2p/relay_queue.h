#pragma once
// Memory of the relay's outgoing queues (p2p/relay_channel.h): fixed-size
// chunks, a pool that keeps a few freed ones, a budget shared by many queues,
// and the lock a queue is guarded by.
//
// Outgoing queues are lists of fixed-size chunks: a queue holds only the
// chunks its unwritten bytes need, and gives each back as soon as it has been
// written, so a queue that drains holds nothing; fixed sizes keep the freed
// memory reusable instead of fragmented.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

namespace velmora::p2p::relay {

inline constexpr std::size_t kChunkSize = 16 * 1024;

struct OutChunk {
  OutChunk* next = nullptr;
  std::size_t size = 0;  // bytes in data
  std::uint8_t data[kChunkSize - sizeof(OutChunk*) - sizeof(std::size_t)];
};
static_assert(sizeof(OutChunk) == kChunkSize);
// Bytes a chunk holds.
inline constexpr std::size_t kChunkData = sizeof(OutChunk::data);

// The chunks of every queue of the process. A few freed chunks are kept for
// reuse (a busy queue takes and gives back chunks all the time); the rest go
// back to the allocator at once.
class ChunkPool {
 public:
  static constexpr std::size_t kKept = 64;  // 1 MiB: a busy queue's worth
  static OutChunk* take();
  static void give(OutChunk* c);
  // Gives back `n` chunks linked by their `next`, under one lock.
  static void give_list(OutChunk* first, std::size_t n);
  // Bytes given back to the allocator since the last call.
  static std::size_t take_released();
};

// A limit, shared by many queues, on the chunks they hold in all, with a
// share for each: a queue may take another chunk while it holds fewer than
// its share, which is a fixed part (1/kShareDivisor) of what is still free,
// and at most `max_share` chunks. So when many queues fill at once, each
// stops at a part of what is left, and the budget settles with about
// kShareDivisor / (queues + kShareDivisor) of it still free for queues that
// hold little: an empty queue may always take a chunk while any is free.
// Control messages are not held to the share and may use a reserve of
// 1/16 of the total beyond it.
class QueueBudget {
 public:
  static constexpr std::size_t kShareDivisor = 64;
  QueueBudget(std::size_t total_bytes, std::size_t max_share_bytes);
  // For a queue that holds `held` chunks: takes `n` more, or none (false).
  bool take(std::size_t held, std::size_t n, bool control);
  void give(std::size_t n);
  // A queue's share when `used` chunks are taken.
  std::size_t share(std::size_t used) const;
  std::size_t used_bytes() const { return used_.load(std::memory_order_relaxed) * kChunkSize; }
  std::size_t total_bytes() const { return total_ * kChunkSize; }

 private:
  const std::size_t total_, reserve_, max_share_;  // in chunks
  std::atomic<std::size_t> used_{0};
};

// A lock for short critical sections that are taken very often from two
// threads (a producer per packet, the writer per write): it spins a little
// before it gives its turn away, instead of sleeping in the kernel at once.
class SpinLock {
 public:
  void lock() noexcept {
    for (int spins = 0; flag_.exchange(true, std::memory_order_acquire); ++spins) {
      while (flag_.load(std::memory_order_relaxed)) {
        if (++spins < 256) {
#if defined(__x86_64__) || defined(__i386__)
          __builtin_ia32_pause();
#endif
        } else {
          std::this_thread::yield();
        }
      }
    }
  }
  bool try_lock() noexcept { return !flag_.exchange(true, std::memory_order_acquire); }
  void unlock() noexcept { flag_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> flag_{false};
};

}  // namespace velmora::p2p::relay
