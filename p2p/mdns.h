#pragma once
// LAN discovery by multicast DNS (RFC 6762 messages, RFC 6763 service
// records). A node announces itself under "_<service>._udp.local": a PTR to
// its instance, an SRV with its UDP port, a TXT with the strings
// "key=<64 hex digits>" (its public key), "t=<16 hex digits>" (a freshness
// value) and "sig=<128 hex digits>" (an Ed25519 signature by that key), and
// A records of its IPv4 interface addresses. The signature covers
//   kSignLabel | key (32) | port (2) | address count (1) | addresses (4 each) | t (8)
// (numbers big endian). t is the announcer's counter, seeded at each start
// from its clock in milliseconds and one up per announcement; a receiver
// takes, per key, only values above the last it took (device clocks differ:
// t is never compared with the receiver's clock).
//
// It browses the same name and keeps, per key, only what a signed
// announcement says, and only for the keys the endpoint wants (ones it
// dials or holds a connection with): anything else costs nothing lasting.
//
// Runs on the endpoint's network thread (its io_context); lookup() and
// query() must be called there too.
#include <asio/io_context.hpp>
#include <asio/ip/multicast.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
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

inline constexpr std::string_view kSignLabel = "velmora lan announcement v1";
inline constexpr std::size_t kMaxAddrs = 16;

// One node as an announcement describes it.
struct Announcement {
  PublicKey key{};
  std::uint16_t port = 0;
  std::vector<asio::ip::address_v4> addrs;
  std::uint64_t fresh = 0;
  std::optional<std::array<std::uint8_t, 64>> sig;
};

// Signs `a` (its key must be `key`'s) in place.
void sign(const NodeKey& key, Announcement& a);
// Whether `a` carries a good signature by its own key.
bool verify(const Announcement& a);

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
  static Result<std::shared_ptr<Mdns>> start(asio::io_context& io, std::string service, const NodeKey& own_key,
                                             std::uint16_t port);
  ~Mdns();

  // Announcements are kept only for keys this says yes to (called on the
  // network thread, before any signature is checked). Unset: none.
  void set_wanted(std::function<bool(const PublicKey&)> wanted) { wanted_ = std::move(wanted); }
  // Told of every authentic, fresh announcement of a wanted key, with its
  // signed addresses (network thread).
  std::function<void(const PublicKey&, const std::vector<asio::ip::udp::endpoint>&)> on_announcement;

  // The UDP addresses heard for `key` (network thread).
  std::vector<asio::ip::udp::endpoint> lookup(const PublicKey& key) const;
  // Asks the LAN for the service now (at most once per 500 ms).
  void query();
  // Announces this node now, beside the regular beat (after a wake).
  void announce_now() { announce(); }
  void close();

  std::uint64_t dropped() const { return dropped_; }
  std::uint64_t answers_deferred() const { return answers_deferred_; }

  // Announcements kept at most (the oldest go first), how long their
  // addresses serve, and how long a key's last freshness value is kept.
  static constexpr std::size_t kMaxSeen = 256;
  static constexpr auto kAddrLifetime = std::chrono::seconds(65);
  static constexpr auto kFreshMemory = std::chrono::minutes(10);
  // Queries are answered at most once in this time, however many come
  // (the least time between two multicasts of a record, RFC 6762 section 6).
  static constexpr auto kAnswerGap = std::chrono::seconds(1);
  // The interface list is read again at most this often.
  static constexpr auto kInterfaceCache = std::chrono::seconds(5);

  struct Tag {};
  Mdns(Tag, asio::io_context& io, std::string service, const NodeKey& own_key, std::uint16_t port);

 private:
  void arm_read();
  void on_message(std::span<const std::uint8_t> msg, const asio::ip::udp::endpoint& from);
  void refresh_interfaces(bool force = false);
  void send_all(const std::vector<std::uint8_t>& msg);
  void announce();
  void answer_query();
  void schedule_announce();

  asio::ip::udp::socket sock_;
  asio::steady_timer timer_;
  asio::steady_timer answer_timer_;
  std::string service_;
  NodeKey own_key_;
  std::uint16_t port_;
  std::uint64_t fresh_ = 0;  // freshness value of the last announcement
  std::vector<asio::ip::address_v4> if_addrs_;  // multicast-capable interfaces, joined
  std::optional<std::chrono::steady_clock::time_point> if_read_;
  struct Seen {
    std::vector<asio::ip::udp::endpoint> addrs;
    std::chrono::steady_clock::time_point when;
    std::uint64_t fresh = 0;
  };
  std::map<PublicKey, Seen> seen_;
  std::function<bool(const PublicKey&)> wanted_;
  std::optional<std::chrono::steady_clock::time_point> last_query_, last_sent_;
  bool answer_pending_ = false;
  std::uint64_t answers_deferred_ = 0;
  int announces_ = 0;
  bool closed_ = false;
  std::uint64_t dropped_ = 0;
  std::array<std::uint8_t, 9000> buf_{};
  asio::ip::udp::endpoint from_;
};

}  // namespace velmora::p2p
