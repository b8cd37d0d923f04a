// Outbound routing from the adapter, the relay limiter and the relay flags.
#include <algorithm>
#include <cstring>
#include <limits>

#include "net/address.h"
#include "rt/log.h"
#include "vnet/mesh/mesh.h"
#include "vnet/mesh/mesh_route.h"

namespace velmora::mesh {

namespace {
constexpr const char* kTarget = "dravik::mesh";
// Largest ceiling in kbit/s whose byte rate fits below the "unlimited" value.
constexpr std::uint64_t kMaxKbps = (kRelayUnlimited - 1) / 125;

// An IPv4 header at the start of `p`: version 4, a header length of at least
// 20 bytes, and a total length that covers the header and fits in `p`.
bool has_ipv4_header(std::span<const std::uint8_t> p) {
  if (p.size() < 20) return false;
  if ((p[0] >> 4) != 4) return false;
  const std::size_t ihl = static_cast<std::size_t>(p[0] & 0x0F) * 4;
  if (ihl < 20) return false;
  const std::size_t total = (static_cast<std::size_t>(p[2]) << 8) | p[3];
  return total >= ihl && total <= p.size();
}

}  // namespace

std::optional<VirtualAddr> outbound_destination(std::span<const std::uint8_t> p) {
  if (!has_ipv4_header(p)) return std::nullopt;
  if (p[16] != 100 || (p[17] & 0xC0) != 0x40) return std::nullopt;
  return VirtualAddr{p[16], p[17], p[18], p[19]};
}

bool accept_inbound(std::span<const std::uint8_t> d, const VirtualAddr& from, const VirtualAddr& own) {
  if (!has_ipv4_header(d)) return false;
  if (std::memcmp(d.data() + 12, from.data(), 4) != 0) return false;
  return std::memcmp(d.data() + 16, own.data(), 4) == 0;
}

bool relay_bucket_admit(RelayBucket& b, std::uint64_t rate, std::size_t n, Clock::time_point now) {
  if (rate == 0) return false;
  const double r = static_cast<double>(rate);
  double refill = r;
  if (b.last_refill) {
    auto elapsed = now - *b.last_refill;
    if (elapsed.count() < 0) elapsed = Clock::duration::zero();
    refill = r * std::chrono::duration<double>(elapsed).count();
  }
  b.last_refill = now;
  const double cap = std::max(r * 0.25, 16384.0);
  b.tokens = std::min(b.tokens + refill, cap);
  const double need = static_cast<double>(n);
  if (b.tokens >= need) {
    b.tokens -= need;
    return true;
  }
  return false;
}

void route_outbound(Mesh& m, std::span<const std::uint8_t> packet) {
  auto dst = outbound_destination(packet);
  if (!dst) return;
  const std::uint32_t k = addr_key(*dst);
  std::shared_ptr<PeerLink> link;
  {
    std::shared_lock lk(m.conns.mu);
    auto it = m.conns.by_addr.find(k);
    if (it != m.conns.by_addr.end()) link = it->second;
  }
  std::shared_ptr<PeerState> st;
  {
    std::shared_lock lk(m.peers.mu);
    auto it = m.peers.by_addr.find(k);
    if (it != m.peers.by_addr.end()) st = it->second.state;
  }
  if (link && st && st->via_relay.load(std::memory_order_relaxed)) {
    const std::uint64_t rate = m.relay_rate.load(std::memory_order_relaxed);
    if (rate != kRelayUnlimited) {
      bool pass;
      {
        std::lock_guard lk(st->bucket_mu);
        pass = relay_bucket_admit(st->bucket, rate, packet.size(), Clock::now());
      }
      if (!pass) {
        st->relay_dropped.fetch_add(1, std::memory_order_relaxed);
        return;
      }
    }
  }
  if (!link) {
    m.no_route.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  Status sent = link->send_datagram(packet);
  if (sent) {
    if (st) {
      st->tx_pkts.fetch_add(1, std::memory_order_relaxed);
      st->tx_bytes.fetch_add(packet.size(), std::memory_order_relaxed);
    }
    return;
  }
  if (m.send_err.fetch_add(1, std::memory_order_relaxed) < 5) {
    VLOG_WARN(kTarget, "пакет {} байт к {} не ушёл: {}", packet.size(), net::addr_to_string(*dst), sent.message());
  }
}

void send_to_address(Mesh& m, const VirtualAddr& addr, std::vector<std::uint8_t> packet) {
  auto link = connection_for(m, addr);
  if (!link) return;
  (void)link->send_datagram(packet);
}

void set_relay_limit(Mesh& m, std::optional<std::uint64_t> kbps) {
  std::uint64_t rate = kRelayUnlimited;
  if (kbps) {
    // kbit/s * 1000 / 8, computed as * 125 so that it cannot wrap for large
    // values. A ceiling beyond what the byte rate can hold saturates (a
    // wrapped rate could come out as 0 and block every relayed packet) without
    // reaching the "unlimited" value; `relay_limit` still reports the kbit/s set.
    rate = *kbps > kMaxKbps ? kRelayUnlimited - 1 : *kbps * 125;
  }
  if (kbps) m.relay_kbps_set.store(*kbps);
  m.relay_rate.store(rate);
}

std::optional<std::uint64_t> relay_limit(const Mesh& m) {
  const std::uint64_t rate = m.relay_rate.load();
  if (rate == kRelayUnlimited) return std::nullopt;
  // Only a saturated ceiling lands on this value (no kbit/s give it exactly).
  if (rate == kRelayUnlimited - 1) return m.relay_kbps_set.load();
  return rate / 125;
}

void refresh_relay_flags(Mesh& m) {
  std::shared_lock lk(m.peers.mu);
  for (auto& [k, e] : m.peers.by_addr) {
    std::shared_ptr<PeerLink> link;
    {
      std::shared_lock lc(m.conns.mu);
      auto it = m.conns.by_addr.find(k);
      if (it != m.conns.by_addr.end()) link = it->second;
    }
    bool relayed = false;
    if (link) relayed = link->path_info().kind != net::PathKind::Direct;
    e.state->via_relay.store(relayed, std::memory_order_relaxed);
  }
}

}  // namespace velmora::mesh
