#include "p2p/admission.h"

#include <algorithm>

namespace velmora::p2p {

// Refills the bucket from the time since its last refill, then takes one token. With rate 10 and
// burst 20, a new key passes 20 times at one instant and fails the 21st; 0.1 s later it passes
// once more. A new key starts at burst - 1 because this call is already paid for.
template <class K>
bool Admission::Buckets<K>::take(const K& k, double rate, double burst, std::size_t cap, Time now) {
  auto it = map_.find(k);
  if (it == map_.end()) {
    if (cap == 0 || burst < 1) return false;
    if (map_.size() >= cap) {
      // The map entry goes first: order_.back() is the key it is erased by, and pop_back destroys
      // that key.
      map_.erase(order_.back());
      order_.pop_back();
    }
    order_.push_front(k);
    map_.emplace(k, Entry{burst - 1, now, order_.begin()});
    return true;
  }
  Entry& e = it->second;
  // Splicing moves the node itself, so e.pos stays valid. A refused key moves up too, which delays
  // the eviction that would give it a full bucket again.
  order_.splice(order_.begin(), order_, e.pos);
  if (now > e.at) {
    const double secs = std::chrono::duration<double>(now - e.at).count();
    e.tokens = std::min(burst, e.tokens + secs * rate);
    e.at = now;
  }
  if (e.tokens < 1) return false;
  e.tokens -= 1;
  return true;
}

template <class K>
void Admission::Recent<K>::touch(const K& k, std::size_t cap, Time now) {
  auto it = map_.find(k);
  if (it != map_.end()) {
    it->second.at = std::max(it->second.at, now);
    order_.splice(order_.begin(), order_, it->second.pos);
    return;
  }
  if (cap == 0) return;
  if (map_.size() >= cap) {
    map_.erase(order_.back());
    order_.pop_back();
  }
  order_.push_front(k);
  map_.emplace(k, Entry{now, order_.begin()});
}

template <class K>
bool Admission::Recent<K>::fresh(const K& k, Time now, std::chrono::seconds for_) const {
  // An entry exactly for_ old still counts. An expired one is only ignored here; it stays until
  // touch() renews or evicts it.
  auto it = map_.find(k);
  return it != map_.end() && now - it->second.at <= for_;
}

Admission::Admission(AdmissionLimits limits) : limits_(limits) {}

Verdict Admission::slots(bool known, std::size_t pending) const {
  if (pending >= limits_.max_pending) return Verdict::RefuseFull;
  // The min keeps the unsigned subtraction from wrapping when reserved exceeds max_pending. With
  // 128 and 32, open is 96: unknown peers are refused from 96 on, known ones from 128.
  const std::size_t open = limits_.max_pending - std::min(limits_.reserved, limits_.max_pending);
  if (!known && pending >= open) return Verdict::RefuseFull;
  return Verdict::Accept;
}

Verdict Admission::direct(const asio::ip::address& ip, bool validated, std::size_t pending, Time now) {
  const SourceKey src = source_key(ip);
  const bool is_known = known_sources_.fresh(src, now, limits_.known_for);
  if (auto v = slots(is_known, pending); v != Verdict::Accept) return v;
  const auto it = pending_sources_.find(src);
  const InProgress open = it == pending_sources_.end() ? InProgress{} : it->second;
  if (!validated) {
    // Known or not, an address is taken on trust only while few handshakes
    // are open: anyone may write any source address on a packet, a known
    // peer's too. Whatever limit an unproven attempt meets, its answer is
    // a Retry: refused, a forged source would shut its real owner out.
    if (pending >= limits_.retry_from || open.all >= limits_.source_pending ||
        !sources_.take(src, limits_.source_rate, limits_.source_burst, limits_.table_size, now)) {
      return Verdict::Retry;
    }
    return Verdict::Accept;
  }
  // This cap counts only handshakes with a proven address, so unproven ones open under the same
  // source take nothing from it.
  if (open.validated >= limits_.source_pending ||
      !sources_.take(src, limits_.source_rate, limits_.source_burst, limits_.table_size, now)) {
    return Verdict::RefuseRate;
  }
  return Verdict::Accept;
}

Verdict Admission::relayed(const PublicKey& key, std::size_t pending, Time now) {
  const bool is_known = known_keys_.fresh(key, now, limits_.known_for);
  if (auto v = slots(is_known, pending); v != Verdict::Accept) return v;
  if (auto it = pending_keys_.find(key); it != pending_keys_.end() && it->second >= limits_.key_pending) {
    return Verdict::RefuseRate;
  }
  if (!keys_.take(key, limits_.key_rate, limits_.key_burst, limits_.table_size, now)) return Verdict::RefuseRate;
  return Verdict::Accept;
}

namespace {
// Stops at zero, since an unmatched end would otherwise wrap the unsigned count to a huge value.
void count_down(std::size_t& n) {
  if (n > 0) --n;
}
}  // namespace

// `validated` must be the same value later given to ended(), or the two counts drift apart.
void Admission::started(const asio::ip::address& ip, bool validated) {
  auto& e = pending_sources_[source_key(ip)];
  ++e.all;
  if (validated) ++e.validated;
}

void Admission::ended(const asio::ip::address& ip, bool validated) {
  auto it = pending_sources_.find(source_key(ip));
  if (it == pending_sources_.end()) return;
  count_down(it->second.all);
  if (validated) count_down(it->second.validated);
  if (it->second.all == 0) pending_sources_.erase(it);
}

void Admission::started(const PublicKey& key) { ++pending_keys_[key]; }

void Admission::ended(const PublicKey& key) {
  auto it = pending_keys_.find(key);
  if (it == pending_keys_.end()) return;
  count_down(it->second);
  if (it->second == 0) pending_keys_.erase(it);
}

void Admission::remember(const asio::ip::address& ip, Time now) {
  known_sources_.touch(source_key(ip), limits_.known_size, now);
}

void Admission::remember(const PublicKey& key, Time now) { known_keys_.touch(key, limits_.known_size, now); }

bool Admission::known(const asio::ip::address& ip, Time now) const {
  return known_sources_.fresh(source_key(ip), now, limits_.known_for);
}

bool Admission::known(const PublicKey& key, Time now) const { return known_keys_.fresh(key, now, limits_.known_for); }

}  // namespace velmora::p2p
