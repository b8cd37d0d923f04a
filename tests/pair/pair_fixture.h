#pragma once
// Helpers for the pairing tests: keys, loopback endpoints, meshes behind a
// local relay, a log capture and bounded waits.
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/address.h"
#include "net/endpoint.h"
#include "p2p/endpoint.h"
#include "rt/log.h"
#include "vnet/mesh.h"
#include "vnet/pair.h"

namespace velmora::pair_test {

using namespace std::chrono_literals;

inline NodeKey fresh_key() {
  if (sodium_init() < 0) abort();
  NodeKey k;
  randombytes_buf(k.secret.data(), k.secret.size());
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(k.public_key.data(), sk, k.secret.data());
  return k;
}

inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 15s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// An endpoint on 127.0.0.1 with the given relay (or none) and ALPNs, online
// at the relay when it has one.
inline std::shared_ptr<p2p::Endpoint> loopback_endpoint(
    const NodeKey& key, std::optional<std::string> relay,
    std::vector<std::string> alpns = {std::string(kMeshAlpn), std::string(kPairAlpn)}) {
  p2p::EndpointConfig cfg;
  cfg.key = key;
  cfg.alpns = std::move(alpns);
  cfg.relay_url = relay;
  cfg.bind_addrs = {asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  auto ep = p2p::Endpoint::bind(std::move(cfg));
  if (!ep) throw std::runtime_error("bind: " + ep.message());
  if (relay && !eventually([&] { return (*ep)->relay_online(); }, 20s)) throw std::runtime_error("relay offline");
  return *ep;
}

// A node's network side: endpoint and mesh, with a counting
// participants-changed callback.
struct Node {
  NodeKey key;
  std::shared_ptr<p2p::Endpoint> ep;
  MeshPtr m;
  std::atomic<int> changes{0};

  Node(rt::Runtime& rt, std::optional<std::string> relay, std::string name = "", PacketSink sink = {})
      : key(fresh_key()) {
    ep = loopback_endpoint(key, relay);
    auto r = create_mesh(rt.executor(), ep, make_endpoint_options(relay), std::move(sink), {});
    if (!r) throw std::runtime_error(r.message());
    m = *r;
    set_device_name(*m, name);
    set_on_change(*m, [this](Mesh&) { changes.fetch_add(1); });
  }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  // Stops the mesh as a node does and waits until its tasks have let it go.
  ~Node() {
    shutdown_mesh(*m);
    ep->close();
    std::weak_ptr<Mesh> w = m;
    m.reset();
    eventually([&] { return w.expired(); }, 10s);
  }
  // The participants as (name, key) pairs.
  std::vector<std::pair<std::string, PublicKey>> peers() const {
    std::vector<std::pair<std::string, PublicKey>> out;
    for (auto& p : list_peers(*m)) out.emplace_back(p.name, p.key);
    return out;
  }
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
    std::lock_guard lk(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> matching(std::string_view part) {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (auto& l : lines_)
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace velmora::pair_test
