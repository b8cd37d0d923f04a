#pragma once
// Admission of new incoming handshakes, decided before the endpoint builds
// any connection or TLS state for them.
//
// Every server-side handshake costs a QUIC connection and a TLS session
// until it completes or times out, and a valid client Initial is cheap to
// forge in bulk. So a new attempt is weighed first, against:
//   - a cap on server-side handshakes in progress, of which a share is kept
//     for peers this endpoint has recently had an established connection
//     with (by direct source address, or by relayed sender key);
//   - proof of the source address: a direct attempt without a valid Retry
//     token gets a Retry (no state kept), and is admitted only when it comes
//     back with the token, once a lower threshold of handshakes is in
//     progress, or its source has its share of them in progress, or has
//     used up its bucket;
//   - a token bucket per direct source address (IPv6: per /64) and one per
//     relayed sender key, each table bounded (least recently used first
//     out), and a cap on the handshakes in progress from one proven source
//     or one key, so that one address that follows Retries cannot take the
//     open slots.
// Attempts without proof never take the place of proven ones: a forged
// source address only ever earns its real owner a Retry.
// Relayed attempts are never sent a Retry: the relay has already proven the
// sender's key, which is what their limits go by.
//
// Not thread-safe: the endpoint's network thread owns it. Time comes in as
// an argument, so tests drive it with a clock of their own.
#include <asio/ip/address.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <type_traits>
#include <unordered_map>

#include "keys/keys.h"
#include "p2p/source_key.h"

namespace velmora::p2p {

struct AdmissionLimits {
  std::size_t max_pending = 128;  // server-side handshakes in progress, all sources together
  std::size_t reserved = 32;      // of those, the last ones are for known peers only
  std::size_t retry_from = 16;    // from this many on, a direct attempt must prove its address
  double source_rate = 10;        // new handshakes per second per direct source
  double source_burst = 20;
  double key_rate = 5;  // new handshakes per second per relayed sender key
  double key_burst = 10;
  std::size_t source_pending = 8;  // handshakes in progress from one direct source
  std::size_t key_pending = 4;     // handshakes in progress from one relayed sender key
  std::size_t table_size = 4096;  // buckets kept per table
  std::size_t known_size = 512;   // known peers kept per table (addresses, keys)
  std::chrono::seconds known_for{3600};  // a known peer is forgotten this long after it was last seen
};

enum class Verdict {
  Accept,     // build the connection
  Retry,      // answer with a Retry, keep nothing
  RefuseFull, // too many handshakes in progress (for this source's standing)
  RefuseRate, // this source or key has started too many handshakes lately,
              // or has too many in progress
};

class Admission {
 public:
  using Time = std::chrono::steady_clock::time_point;
  // 16 bytes: an IPv4 address as ::ffff:a.b.c.d, an IPv6 one cut to its /64.
  using SourceKey = p2p::SourceKey;

  explicit Admission(AdmissionLimits limits = {});

  // A direct attempt from `ip`; `validated`: it carried a valid Retry token
  // for that address. `pending`: server-side handshakes now in progress.
  Verdict direct(const asio::ip::address& ip, bool validated, std::size_t pending, Time now);
  // An attempt relayed from the sender key `key`.
  Verdict relayed(const PublicKey& key, std::size_t pending, Time now);

  // A handshake admitted from this source / key has started, has ended
  // (completed or not). Every started one must end.
  void started(const asio::ip::address& ip, bool validated);
  void ended(const asio::ip::address& ip, bool validated);
  void started(const PublicKey& key);
  void ended(const PublicKey& key);

  // A peer with an established connection was seen at this address / key.
  void remember(const asio::ip::address& ip, Time now);
  void remember(const PublicKey& key, Time now);
  bool known(const asio::ip::address& ip, Time now) const;
  bool known(const PublicKey& key, Time now) const;

  const AdmissionLimits& limits() const { return limits_; }
  static SourceKey source_key(const asio::ip::address& ip) { return p2p::source_key(ip); }

 private:
  template <class K>
  using KeyHash = std::conditional_t<std::is_same_v<K, PublicKey>, PublicKeyHash, SourceKeyHash>;

  // Token buckets by key, at most `cap` of them; the least recently used
  // one goes first when a new key needs room (a bucket that is gone counts
  // as full, so only an active source loses anything by it).
  template <class K>
  class Buckets {
   public:
    bool take(const K& k, double rate, double burst, std::size_t cap, Time now);
    std::size_t size() const { return map_.size(); }

   private:
    struct Entry {
      double tokens;
      Time at;
      typename std::list<K>::iterator pos;
    };
    std::list<K> order_;  // most recently used first
    std::unordered_map<K, Entry, KeyHash<K>> map_;
  };

  // Keys last seen at a time, at most `cap`, oldest out first.
  template <class K>
  class Recent {
   public:
    void touch(const K& k, std::size_t cap, Time now);
    bool fresh(const K& k, Time now, std::chrono::seconds for_) const;

   private:
    struct Entry {
      Time at;
      typename std::list<K>::iterator pos;
    };
    std::list<K> order_;
    std::unordered_map<K, Entry, KeyHash<K>> map_;
  };

  Verdict slots(bool known, std::size_t pending) const;

  AdmissionLimits limits_;
  Buckets<SourceKey> sources_;
  Buckets<PublicKey> keys_;
  Recent<SourceKey> known_sources_;
  Recent<PublicKey> known_keys_;
  // Handshakes in progress by source and by key (entries only while > 0, so
  // no more of them than handshakes in progress).
  struct InProgress {
    std::size_t all = 0, validated = 0;
  };
  std::unordered_map<SourceKey, InProgress, SourceKeyHash> pending_sources_;
  std::unordered_map<PublicKey, std::size_t, PublicKeyHash> pending_keys_;
};

}  // namespace velmora::p2p
