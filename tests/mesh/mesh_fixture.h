#pragma once
// Helpers for the mesh tests: keys, loopback endpoints, IPv4 packets,
// in-memory links, a log capture and bounded waits.
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/address.h"
#include "p2p/endpoint.h"
#include "rt/log.h"
#include "vnet/mesh.h"

namespace velmora::mesh_test {

using namespace std::chrono_literals;

inline NodeKey fresh_key() {
  if (sodium_init() < 0) abort();
  NodeKey k;
  randombytes_buf(k.secret.data(), k.secret.size());
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(k.public_key.data(), sk, k.secret.data());
  return k;
}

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

// An endpoint on 127.0.0.1 with relays disabled, or with `relay`.
inline std::shared_ptr<p2p::Endpoint> loopback_endpoint(const NodeKey& key,
                                                        std::optional<std::string> relay = std::nullopt) {
  p2p::EndpointConfig cfg;
  cfg.key = key;
  cfg.alpns = {std::string(kMeshAlpn), std::string(kPairAlpn)};
  cfg.relay_url = std::move(relay);
  cfg.bind_addrs = {asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  auto ep = p2p::Endpoint::bind(std::move(cfg));
  if (!ep) throw std::runtime_error("bind: " + ep.message());
  return *ep;
}

inline asio::ip::udp::endpoint addr_of(const p2p::Endpoint& ep) { return ep.local_addrs().front(); }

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
class FakeLink : public PeerLink {
 public:
  explicit FakeLink(std::string kind = "direct", std::optional<std::chrono::nanoseconds> rtt = std::nullopt)
      : kind_(std::move(kind)), rtt_(rtt) {}
  Status send_datagram(std::span<const std::uint8_t> p) override {
    if (fail) return Error("send queue full");
    sent.fetch_add(1);
    bytes.fetch_add(p.size());
    return {};
  }
  PathInfo path_info() const override {
    PathInfo i;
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
  std::string kind_;
  std::optional<std::chrono::nanoseconds> rtt_;
};

// Captures the log lines of "dravik" targets for the life of the object.
class LogCapture : public log::Sink {
 public:
  static std::shared_ptr<LogCapture> install() {
    auto c = std::make_shared<LogCapture>();
    log::replace(*log::Filter::parse("dravik=debug"), c);
    return c;
  }
  void write_line(std::string_view line) override {
    {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    }
    cv_.notify_all();
  }
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Lines that contain `part`.
  std::vector<std::string> matching(std::string_view part) {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }
  // Waits until at least `n` lines contain `part`.
  bool wait_for(std::string_view part, std::size_t n = 1, std::chrono::milliseconds limit = 15s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      std::size_t k = 0;
      for (auto& l : lines_) k += l.find(part) != std::string::npos;
      return k >= n;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Polls `pred` until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 15s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

}  // namespace velmora::mesh_test
