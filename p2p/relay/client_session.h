#pragma once
// One client's connection to the relay, from the HTTP upgrade through
// authentication to forwarding its packets; it runs on its channel's strand.
// Other sessions queue packets to it (deliver) from their own strands.
#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_set>

#include "keys/keys.h"
#include "p2p/relay/address_limits.h"
#include "p2p/relay_channel.h"
#include "p2p/relay_codec.h"
#include "rt/result.h"

namespace velmora::p2p::relay::server {

class Server;

class Session : public std::enable_shared_from_this<Session> {
 public:
  using Clock = std::chrono::steady_clock;

  Session(Server& server, std::shared_ptr<p2p::relay::Channel> ch, asio::ip::tcp::endpoint remote,
          std::shared_ptr<AddressLimits> limits, const AddressLimits::Key& addr);
  ~Session();

  const PublicKey& key() const { return key_; }
  std::uint64_t generation() const { return generation_; }
  p2p::relay::Channel& channel() { return *ch_; }

  // Under the address limits' lock: this session's place in its address's
  // list; unlisted() gives it up (false when it had none).
  void listed(AddressLimits::Slot slot) {
    slot_ = slot;
    listed_ = true;
  }
  bool unlisted(AddressLimits::Slot& slot) {
    if (!listed_) return false;
    listed_ = false;
    slot = slot_;
    return true;
  }
  bool authenticated() const { return authed_.load(std::memory_order_relaxed); }
  Clock::time_point last_active() const {
    return Clock::time_point(Clock::duration(last_active_.load(std::memory_order_relaxed)));
  }
  bool evicted() const { return evicted_.load(std::memory_order_relaxed); }
  // Any thread: closes the connection to make room for another client.
  void evict() {
    evicted_.store(true);
    ch_->close();
  }

  // The session's whole life; `self` keeps it alive while it runs.
  asio::awaitable<void> run(std::shared_ptr<Session> self);

  // Another session's thread: queue a packet from `from`. False when the queue is full or closed.
  bool deliver(const PublicKey& from, std::span<const std::uint8_t> packet);
  void notify_gone(const PublicKey& key);

  // Remembers that `sender` sent to this session, to tell it when this one goes.
  void add_sender(const PublicKey& sender);
  std::unordered_set<PublicKey, PublicKeyHash> take_senders();

  // A newer session of the same key took this one's place.
  void replaced() {
    replaced_.store(true);
    ch_->close();
  }

 private:
  asio::awaitable<std::string> serve();
  asio::awaitable<Result<p2p::relay::Frame>> read_frame();
  void route(const PublicKey& dest, std::span<const std::uint8_t> packet);
  void watch();
  void finish(const std::string& outcome);
  // Leaves the address's list of running sessions (no longer one to evict).
  void unlist() { limits_->unlist(addr_, *this); }

  Server& server_;
  std::shared_ptr<p2p::relay::Channel> ch_;
  const std::uint64_t generation_;
  const Clock::time_point started_;
  const asio::ip::tcp::endpoint remote_;
  const std::shared_ptr<AddressLimits> limits_;
  const AddressLimits::Key addr_;
  p2p::relay::FrameReader reader_;
  // Set-up deadline, then the check for silence; on the strand.
  asio::steady_timer timer_;
  PublicKey key_{};
  std::atomic<bool> authed_{false};
  bool timed_out_ = false;
  bool idle_ = false;
  // The drain check: the queue and what had been written when last looked
  // at; set when the session was closed for not reading.
  Clock::time_point drain_at_;
  std::size_t drain_queued_ = 0;
  std::uint64_t drain_written_ = 0;
  std::string stalled_;
  bool finished_ = false;
  std::atomic<bool> replaced_{false};
  std::atomic<bool> evicted_{false};
  std::atomic<std::int64_t> last_active_{0};  // ticks of Clock

  // Under the address limits' lock: this session's place in its address's list.
  bool listed_ = false;
  AddressLimits::Slot slot_;

  // Strand-owned: what this client sent.
  std::uint64_t in_pkts_ = 0, in_bytes_ = 0, dropped_ = 0;
  double tokens_ = 0;
  Clock::time_point last_refill_{};
  PublicKey last_dest_{};
  std::uint64_t last_dest_generation_ = 0;
  PublicKey last_gone_{};
  Clock::time_point last_gone_at_{};

  // Written by other sessions: what was queued for this client.
  std::atomic<std::uint64_t> out_pkts_{0}, out_bytes_{0};

  std::mutex senders_mu_;
  std::unordered_set<PublicKey, PublicKeyHash> senders_;
};

}  // namespace velmora::p2p::relay::server
