#include "p2p/relay_queue.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace velmora::p2p::relay {

namespace {

struct PoolState {
  std::mutex mu;
  std::vector<OutChunk*> kept;
  std::atomic<std::size_t> released{0};
};

// Never destroyed: channels may outlive static objects.
PoolState& pool_state() {
  static PoolState* p = [] {
    auto* s = new PoolState;
    s->kept.reserve(ChunkPool::kKept);
    return s;
  }();
  return *p;
}

}  // namespace

OutChunk* ChunkPool::take() {
  auto& p = pool_state();
  {
    std::lock_guard lock(p.mu);
    if (!p.kept.empty()) {
      OutChunk* c = p.kept.back();
      p.kept.pop_back();
      c->next = nullptr;
      c->size = 0;
      return c;
    }
  }
  return new OutChunk;
}

void ChunkPool::give(OutChunk* c) {
  auto& p = pool_state();
  {
    std::lock_guard lock(p.mu);
    if (p.kept.size() < kKept) {
      p.kept.push_back(c);
      return;
    }
  }
  delete c;
  p.released.fetch_add(kChunkSize, std::memory_order_relaxed);
}

void ChunkPool::give_list(OutChunk* first, std::size_t n) {
  if (!first) return;
  auto& p = pool_state();
  {
    std::lock_guard lock(p.mu);
    while (first && p.kept.size() < kKept) {
      OutChunk* next = first->next;
      p.kept.push_back(first);
      first = next;
      --n;
    }
  }
  if (!first) return;
  for (OutChunk* next; first; first = next) {
    next = first->next;
    delete first;
  }
  p.released.fetch_add(n * kChunkSize, std::memory_order_relaxed);
}

std::size_t ChunkPool::take_released() { return pool_state().released.exchange(0, std::memory_order_relaxed); }

QueueBudget::QueueBudget(std::size_t total_bytes, std::size_t max_share_bytes)
    : total_(std::max<std::size_t>(total_bytes / kChunkSize, 1)),
      reserve_(total_ / 16),
      // A queue of max_share_bytes may start in the middle of its first chunk.
      max_share_((max_share_bytes + kChunkData - 1) / kChunkData + 1) {}

std::size_t QueueBudget::share(std::size_t used) const {
  const std::size_t free = used < total_ ? total_ - used : 0;
  return std::clamp<std::size_t>(free / kShareDivisor, 1, max_share_);
}

bool QueueBudget::take(std::size_t held, std::size_t n, bool control) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  for (;;) {
    if (used + n > total_ + (control ? reserve_ : 0)) return false;
    if (!control && held >= share(used)) return false;
    if (used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed)) return true;
  }
}

void QueueBudget::give(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

}  // namespace velmora::p2p::relay
