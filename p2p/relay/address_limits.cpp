#include "p2p/relay/address_limits.h"

#include <fmt/format.h>

#include <algorithm>

#include "p2p/relay/client_session.h"

namespace velmora::p2p::relay::server {

std::size_t connection_cap(std::uint64_t nofile) {
  constexpr std::size_t kMinCap = 16;
  if (nofile >= (std::uint64_t(1) << 40)) return std::size_t(1) << 30;  // no real limit
  const std::uint64_t reserve = std::clamp<std::uint64_t>(nofile / 16, 64, 1024);
  return nofile > reserve + kMinCap ? std::size_t(nofile - reserve) : kMinCap;
}

std::string AddressLimits::admit(const Key& key, const asio::ip::address& from) {
  std::string refusal;
  {
    std::lock_guard lock(mu_);
    auto& mine = by_addr_[key];
    if (mine.conns >= per_address_) {
      refusal = fmt::format("{} holds {} connections, the most one address may hold", from.to_string(), mine.conns);
    } else if (total_ >= cap_) {
      Entry* top = heaviest();
      if (top->conns <= mine.conns || !evict_from(*top))
        refusal = fmt::format("all {} connections taken; {} holds {}, as many as any address", total_,
                              from.to_string(), mine.conns);
    }
    if (refusal.empty()) {
      ++mine.conns;
      ++total_;
    } else if (mine.conns == 0 && mine.live.empty()) {
      by_addr_.erase(key);
    }
  }
  if (!refusal.empty()) turned_away_.fetch_add(1, std::memory_order_relaxed);
  return refusal;
}

void AddressLimits::release(const Key& key) {
  std::lock_guard lock(mu_);
  --total_;
  auto it = by_addr_.find(key);
  if (it != by_addr_.end() && --it->second.conns == 0 && it->second.live.empty()) by_addr_.erase(it);
}

void AddressLimits::list(const Key& key, Session& s) {
  std::lock_guard lock(mu_);
  auto& live = by_addr_[key].live;
  s.listed(live.insert(live.end(), &s));
}

void AddressLimits::unlist(const Key& key, Session& s) {
  std::lock_guard lock(mu_);
  Slot slot;
  if (!s.unlisted(slot)) return;
  auto it = by_addr_.find(key);
  if (it != by_addr_.end()) it->second.live.erase(slot);
}

void AddressLimits::evict_one() {
  std::lock_guard lock(mu_);
  if (auto* top = heaviest()) evict_from(*top);
}

std::size_t AddressLimits::shrink(std::size_t room) {
  std::lock_guard lock(mu_);
  cap_ = total_ > room + 1 ? total_ - room : 1;
  for (std::size_t i = 0; i < room; ++i) {
    auto* top = heaviest();
    if (!top || !evict_from(*top)) break;
  }
  return cap_;
}

std::size_t AddressLimits::cap() const {
  std::lock_guard lock(mu_);
  return cap_;
}

AddressLimits::Entry* AddressLimits::heaviest() {
  Entry* top = nullptr;
  for (auto& [k, e] : by_addr_)
    if (!top || e.conns > top->conns) top = &e;
  return top;
}

bool AddressLimits::evict_from(Entry& e) {
  Session* victim = nullptr;
  for (Session* s : e.live) {
    if (s->evicted()) continue;
    if (!s->authenticated()) {
      victim = s;
      break;
    }
    if (!victim || s->last_active() < victim->last_active()) victim = s;
  }
  if (!victim) return false;
  victim->evict();
  evicted_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

}  // namespace velmora::p2p::relay::server
