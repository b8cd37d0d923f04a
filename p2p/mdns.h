#pragma once
// LAN discovery by multicast DNS (RFC 6762 messages, RFC 6763 service
// records). A node announces itself under "_<service>._udp.local": a PTR to
// its instance, an SRV with its UDP port, a TXT "key=<64 hex digits>" with
// its public key and A records of its IPv4 interface addresses. It browses
// the same name and keeps what it hears, per key.
//
// Runs on the endpoint's network thread (its io_context); lookup() and
// query() must be called there too.
#include <asio/io_context.hpp>
#include <asio/ip/multicast.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "keys/keys.h"
#include "rt/result.h"

namespace velmora::p2p {

inline constexpr std::uint16_t kMdnsPort = 5353;

namespace mdns {

// One node as an announcement describes it.
struct Announcement {
  PublicKey key{};
  std::uint16_t port = 0;
  std::vector<asio::ip::address_v4> addrs;
};

// "_<service>._udp.local"
std::string service_domain(const std::string& service);
// A query for the service's PTR record.
std::vector<std::uint8_t> encode_query(const std::string& service);
// A response announcing `a` under the service.
std::vector<std::uint8_t> encode_announcement(const std::string& service, const Announcement& a);
// Whether `msg` is a query that asks for the service (any question naming it).
bool is_query_for(std::span<const std::uint8_t> msg, const std::string& service);
// Every node a response announces under the service; empty for anything
// malformed, for queries and for other services.
std::vector<Announcement> parse_announcements(std::span<const std::uint8_t> msg, const std::string& service);

}  // namespace mdns

class Mdns : public std::enable_shared_from_this<Mdns> {
 public:
  // Binds UDP 5353 (shared with other responders on the host), joins
  // 224.0.0.251 on every multicast-capable IPv4 interface and announces.
  static Result<std::shared_ptr<Mdns>> start(asio::io_context& io, std::string service, PublicKey own_key,
                                             std::uint16_t port);
  ~Mdns();

  // The UDP addresses heard for `key` (network thread).
  std::vector<asio::ip::udp::endpoint> lookup(const PublicKey& key) const;
  // Asks the LAN for the service now (at most once per 500 ms).
  void query();
  // Announces this node now, beside the regular beat (after a wake).
  void announce_now() { announce(); }
  void close();

  std::uint64_t dropped() const { return dropped_; }

  struct Tag {};
  Mdns(Tag, asio::io_context& io, std::string service, PublicKey own_key, std::uint16_t port);

 private:
  void arm_read();
  void on_message(std::span<const std::uint8_t> msg, const asio::ip::udp::endpoint& from);
  void refresh_interfaces();
  void send_all(const std::vector<std::uint8_t>& msg);
  void announce();
  void schedule_announce();

  asio::ip::udp::socket sock_;
  asio::steady_timer timer_;
  std::string service_;
  PublicKey own_key_;
  std::uint16_t port_;
  std::vector<asio::ip::address_v4> if_addrs_;  // multicast-capable interfaces, joined
  struct Seen {
    std::vector<asio::ip::udp::endpoint> addrs;
    std::chrono::steady_clock::time_point when;
  };
  std::map<PublicKey, Seen> seen_;
  std::optional<std::chrono::steady_clock::time_point> last_query_;
  int announces_ = 0;
  bool closed_ = false;
  std::uint64_t dropped_ = 0;
  std::array<std::uint8_t, 9000> buf_{};
  asio::ip::udp::endpoint from_;
};

}  // namespace velmora::p2p
