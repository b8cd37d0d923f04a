// Status rows of the participants, the one-line summary and the duration
// format of the connection log lines.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "net/address.h"
#include "net/node_key.h"
#include "vnet/mesh/mesh.h"
#include "vnet/mesh/mesh_status.h"

namespace velmora::mesh {

std::vector<core::api::PeerStatus> peer_statuses(const Mesh& m) {
  const std::uint64_t now = m.now_ms();
  std::vector<core::api::PeerStatus> rows;
  std::shared_lock lk(m.peers.mu);
  rows.reserve(m.peers.by_addr.size());
  for (const auto& [k, e] : m.peers.by_addr) {
    VirtualAddr addr;
    std::memcpy(addr.data(), &k, 4);
    core::api::PeerStatus r;
    r.id = net::key_to_hex(e.key);
    r.name = e.name;
    r.addr = net::addr_to_string(addr);
    if (auto link = connection_for(m, addr)) {
      net::PathInfo p = link->path_info();
      // The status record knows two paths: a connection whose path is not
      // known yet counts as relayed.
      r.path = p.kind == net::PathKind::Direct ? "direct" : "relay";
      if (p.rtt) r.rtt_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(*p.rtt).count());
    } else {
      r.path = "offline";
    }
    const PeerState& s = *e.state;
    r.tx_bytes = s.tx_bytes.load();
    r.rx_bytes = s.rx_bytes.load();
    r.tx_pkts = s.tx_pkts.load();
    r.rx_pkts = s.rx_pkts.load();
    r.relay_dropped = s.relay_dropped.load();
    if (std::uint64_t last = s.last_rx.load(); last != 0) {
      r.last_rx_s = last - 1 > now ? 0 : (now - (last - 1)) / 1000;
    }
    rows.push_back(std::move(r));
  }
  std::sort(rows.begin(), rows.end(), [](const core::api::PeerStatus& a, const core::api::PeerStatus& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.addr < b.addr;
  });
  return rows;
}

std::string status_line(const Mesh& m) {
  auto rows = peer_statuses(m);
  std::string joined;
  for (const auto& r : rows) {
    if (!joined.empty()) joined += "; ";
    if (r.path == "offline") {
      joined += fmt::format("{}: нет связи", r.addr);
    } else if (r.rtt_ms) {
      joined += fmt::format("{}: {} {} мс, отпр {} прин {}", r.addr, r.path, *r.rtt_ms, r.tx_pkts, r.rx_pkts);
    } else {
      joined += fmt::format("{}: {}, отпр {} прин {}", r.addr, r.path, r.tx_pkts, r.rx_pkts);
    }
  }
  if (rows.empty()) joined = "участников нет";
  return fmt::format("{} | ошибок {} подмен {}", joined, send_errors(m), m.spoofed.load());
}

std::string format_duration(std::chrono::nanoseconds d) {
  // Negative durations do not occur (round-trip times); show them as zero.
  const std::uint64_t ns = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
  struct Unit {
    std::uint64_t size;
    int digits;
    const char* name;
  };
  static constexpr Unit units[] = {
      {1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}, {1, 0, "ns"}};
  const Unit* u = &units[3];
  // Units run from largest to smallest and the first that fits wins; 0 fits none and stays in ns.
  for (const auto& c : units) {
    if (ns >= c.size) {
      u = &c;
      break;
    }
  }
  std::string out = std::to_string(ns / u->size);
  if (std::uint64_t rem = ns % u->size; rem != 0) {
    char buf[16];
    // Padding to the unit's width keeps the leading zeros: 1050000 ns leaves 50000, printed as
    // 050000 and trimmed to 05, giving 1.05ms instead of 1.5ms.
    std::snprintf(buf, sizeof buf, "%0*llu", u->digits, static_cast<unsigned long long>(rem));
    std::string frac(buf);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += u->name;
  return out;
}

std::string format_rtt(const std::optional<std::chrono::nanoseconds>& rtt) {
  if (!rtt) return "None";
  return "Some(" + format_duration(*rtt) + ")";
}

// The task owns a reference, so the mesh lives at least as long as this endless loop.
rt::Task<void> run_status_printer(MeshPtr m) {
  for (;;) {
    co_await rt::sleep(std::chrono::seconds(10));
    std::string line = status_line(*m) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
}

// Adds the sends that failed in route_outbound to the datagrams the endpoint itself counts as
// dropped.
std::uint64_t send_errors(const Mesh& m) {
  return m.send_err.load(std::memory_order_relaxed) + (m.endpoint ? m.endpoint->stats().dropped_datagrams : 0);
}

}  // namespace velmora::mesh
