#pragma once
// Helpers for the mesh tests: keys, loopback endpoints, IPv4 packets,
// in-memory links, a log capture and bounded waits.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "net/address.h"
#include "p2p/endpoint.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_endpoint.h"
#include "tests/support/mesh_stop.h"
#include "vnet/mesh/mesh.h"

namespace velmora::mesh_test {

using namespace std::chrono_literals;

using test::addr_of;
using test::fresh_key;
using test::LogCapture;
using test::loopback_endpoint;

// Two fresh keys, the first sorting lower (the dialling side).
inline std::pair<NodeKey, NodeKey> ordered_keys() {
  auto a = fresh_key(), b = fresh_key();
  if (b.public_key < a.public_key) std::swap(a, b);
  return {a, b};
}

// A key (not necessarily a curve point) starting with `first`.
inline PublicKey key_with(std::uint8_t first, std::uint8_t fill) {
  PublicKey k;
  k.fill(fill);
  k[0] = first;
  return k;
}

// An IPv4 header (protocol 1) with `payload` bytes after it.
inline std::vector<std::uint8_t> ipv4(const VirtualAddr& src, const VirtualAddr& dst, std::size_t payload = 8) {
  std::vector<std::uint8_t> p(20 + payload, 0);
  const std::size_t total = p.size();
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(total >> 8);
  p[3] = static_cast<std::uint8_t>(total);
  p[8] = 64;
  p[9] = 1;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  for (std::size_t i = 20; i < total; ++i) p[i] = static_cast<std::uint8_t>(i);
  return p;
}

// A link that never touches the network: counts sends, can fail them.
class FakeLink : public mesh::PeerLink {
 public:
  explicit FakeLink(net::PathKind kind = net::PathKind::Direct,
                    std::optional<std::chrono::nanoseconds> rtt = std::nullopt)
      : kind_(kind), rtt_(rtt) {}
  Status send_datagram(std::span<const std::uint8_t> p) override {
    if (fail) return Error("send queue full");
    sent.fetch_add(1);
    bytes.fetch_add(p.size());
    return {};
  }
  net::PathInfo path_info() const override {
    net::PathInfo i;
    i.kind = kind_;
    i.rtt = rtt_;
    return i;
  }
  void close(std::uint64_t code, std::string_view reason) override {
    std::lock_guard lk(mu);
    closes.emplace_back(code, std::string(reason));
  }
  std::atomic<std::uint64_t> sent{0}, bytes{0};
  std::atomic<bool> fail{false};
  std::mutex mu;
  std::vector<std::pair<std::uint64_t, std::string>> closes;

 private:
  net::PathKind kind_;
  std::optional<std::chrono::nanoseconds> rtt_;
};

// Polls `pred` until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 15s) {
  return test::eventually(pred, limit);
}

}  // namespace velmora::mesh_test
