// The engine's side of the direct paths: it hands the path manager its
// packets and the time, runs its round, and does what the manager asks
// (network thread).
#include <cstring>

#include "p2p/engine.h"
#include "p2p/mdns.h"
#include "p2p/relay_client.h"
#include "platform/netif.h"
#include "rt/log.h"

namespace velmora::p2p::detail {

using Clock = std::chrono::steady_clock;

class Engine::PathGlue final : public paths::PathHost {
 public:
  explicit PathGlue(Engine& e) : e_(e) {}

  void send_udp(const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> pkt) override {
    if (pkt.size() > kMaxUdpPayload) return;
    e_.queue_udp(to, pkt.data(), pkt.size());
  }
  void send_relay(const PublicKey& to, std::span<const std::uint8_t> pkt) override {
    if (e_.relay) e_.relay->send(to, pkt);
  }
  bool has_relay() const override { return e_.relay != nullptr; }
  bool relay_online() const override { return e_.relay && e_.relay->online(); }

  void connections(std::vector<paths::PathLink>& out) override {
    for (auto& [serial, c] : e_.conns_) {
      if (c->state == Conn::State::Established) out.push_back({serial, c->remote_key, &c->paths});
    }
  }
  void connections_of(const PublicKey& peer, std::vector<paths::PathLink>& out) override {
    for (auto& [serial, c] : e_.conns_) {
      if (c->state == Conn::State::Established && c->remote_key == peer) {
        out.push_back({serial, c->remote_key, &c->paths});
      }
    }
  }
  bool holds_peer(const PublicKey& peer) const override {
    for (const auto& [_, c] : e_.conns_) {
      if (c->remote_key == peer || c->expected_key == peer) return true;
    }
    return false;
  }

  PacketPath path_of(std::uint64_t serial) const override {
    Conn* c = find(serial);
    if (!c) return {};
    // Only this thread writes the path, so it reads it without the lock.
    return c->path;
  }
  void set_path(std::uint64_t serial, const PacketPath& p, std::optional<std::chrono::nanoseconds> rtt) override {
    Conn* c = find(serial);
    if (!c) return;
    if (rtt) c->direct_rtt_ns = static_cast<std::uint64_t>(rtt->count());
    std::lock_guard lk(c->path_mu);
    c->path = p;
  }
  std::uint64_t datagrams_moved(std::uint64_t serial) const override {
    Conn* c = find(serial);
    return c ? c->dgrams_moved : 0;
  }
  void ask_ack(std::uint64_t serial) override {
    Conn* c = find(serial);
    if (!c) return;
    c->ping_wanted = true;
    c->kick();
  }
  void close_unreachable(std::uint64_t serial) override {
    auto it = e_.conns_.find(serial);
    if (it == e_.conns_.end()) return;
    std::shared_ptr<Conn> c = it->second;
    if (c->state != Conn::State::Established) return;
    VLOG_INFO("velmora_net", "relay недоступен {} с: соединение {} без пути закрыто", paths::kRelayLostGrace.count(),
              c->serial);
    CloseInfo info;
    info.origin = CloseInfo::Origin::Failed;
    info.text = "no path to the peer: the relay is unavailable";
    e_.terminate(*c, info);
    e_.finalize(*c);
  }

  std::vector<asio::ip::udp::endpoint> local_addresses() override {
    std::vector<asio::ip::udp::endpoint> out;
    std::uint16_t port4 = 0, port6 = 0;
    for (const auto& l : e_.local) {
      if (!l.address().is_unspecified()) {
        out.push_back(l);
        continue;
      }
      (l.address().is_v4() ? port4 : port6) = l.port();
    }
    if (port4 == 0 && port6 == 0) return out;
    auto list = platform::netif::interfaces();
    if (!list) return out;
    // An interface that cannot carry a full-size packet is no direct path:
    // our own adapter, or another tunnel with a small MTU, would pass the
    // small probes and then lose every large datagram.
    auto carries_full_packets = [](const platform::netif::InterfaceAddress& i) {
      const std::uint32_t ip_header = i.ipv6 ? 40 : 20;
      return !i.mtu || *i.mtu >= kMaxUdpPayload + 8 + ip_header;
    };
    for (const auto& i : *list) {
      if (!i.up || i.loopback || !carries_full_packets(i)) continue;
      if (!i.ipv6 && port4) {
        asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), i.address.data(), 4);
        out.push_back({asio::ip::address_v4(b), port4});
      } else if (i.ipv6 && port6) {
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), i.address.data(), 16);
        asio::ip::address_v6 a(b);
        if (a.is_link_local()) continue;  // needs a scope the peer cannot know
        out.push_back({a, port6});
      }
    }
    return out;
  }
  std::vector<asio::ip::udp::endpoint> lan_addresses(const PublicKey& peer) override {
    if (!e_.mdns) return {};
    auto lan = e_.mdns->lookup(peer);
    // Not heard on the LAN yet (announcements of keys we hold no connection
    // with are not kept): ask.
    if (lan.empty()) e_.mdns->query();
    return lan;
  }
  void peer_seen(const PublicKey& peer) override { e_.peer_seen(peer); }
  void count_drop() override { ++e_.dropped; }

 private:
  Conn* find(std::uint64_t serial) const {
    auto it = e_.conns_.find(serial);
    return it == e_.conns_.end() ? nullptr : it->second.get();
  }
  Engine& e_;
};

void Engine::start_paths() {
  paths::PathConfig pc;
  pc.key = cfg.key;
  pc.no_direct_nets = cfg.no_direct_nets;
  // Our counters start from the clock, so that they go on rising across a
  // restart (a peer may still hold the old connection's window).
  pc.seq_seed = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  path_host_ = std::make_unique<PathGlue>(*this);
  path_mgr_.emplace(*path_host_, std::move(pc));
  if (cfg.relay_url) {
    // The relay answers address probes on its own port number.
    if (auto u = parse_relay_url(*cfg.relay_url)) {
      std::error_code ec;
      auto a = asio::ip::make_address(u->host, ec);
      if (!ec) {
        path_mgr_->set_relay_udp(asio::ip::udp::endpoint(a, u->port));
      } else {
        // A host name: look it up once, on the network thread.
        auto resolver = std::make_shared<asio::ip::udp::resolver>(io);
        std::weak_ptr<Engine> weak = weak_from_this();
        resolver->async_resolve(u->host, std::to_string(u->port),
                                [weak, resolver](std::error_code rec, asio::ip::udp::resolver::results_type r) {
                                  auto e = weak.lock();
                                  if (!e || rec || r.empty()) return;
                                  // The address family our sockets have, v4 first.
                                  for (const auto& entry : r) {
                                    if (entry.endpoint().address().is_v4()) {
                                      e->path_mgr_->set_relay_udp(entry.endpoint());
                                      return;
                                    }
                                  }
                                  e->path_mgr_->set_relay_udp(r.begin()->endpoint());
                                });
      }
    }
  }
  on_foreign_packet = [this](std::span<const std::uint8_t> pkt, const PacketPath& from) {
    return path_mgr_->on_packet(pkt, from, Clock::now());
  };
  path_timer_.emplace(io);
  asio::post(io, [this] { arm_paths(); });
}

void Engine::arm_paths() { repeat(path_timer_, paths::kTick, &Engine::paths_tick); }

void Engine::paths_tick() {
  P2P_NET_THREAD_ONLY(*this);
  path_mgr_->tick(Clock::now());
  tx_flush();
}

}  // namespace velmora::p2p::detail
