#pragma once
// Who holds the relay's connections, by source address (p2p/source_key.h:
// an IPv6 /64 counts as one address), and the limits on them: at most
// `per_address` from one address, at most `cap` in all, and at the cap a
// newcomer from an address that holds fewer than the one that holds the most
// gets in while that one gives a connection up. Shared with the connections,
// which give their place back when their socket is gone. Any thread.
#include <asio/ip/address.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "p2p/source_key.h"

namespace velmora::p2p::relay::server {

class Session;

// Connections the relay serves at most under a descriptor limit of `nofile`:
// the limit less a reserve for everything else it keeps open and for
// connections on their way out.
std::size_t connection_cap(std::uint64_t nofile);

class AddressLimits {
 public:
  using Key = p2p::SourceKey;
  // A running session's place in its address's list.
  using Slot = std::list<Session*>::iterator;

  AddressLimits(std::size_t cap, std::size_t per_address) : cap_(cap), per_address_(per_address) {}

  // A new connection from `from` (whose key is `key`): "" when it may stay
  // (it holds a place from now on, until release()), else why it may not.
  std::string admit(const Key& key, const asio::ip::address& from);
  // Gives the place of a connection of `key` back.
  void release(const Key& key);

  // Lists `s` among the running sessions of `key`, which may be closed to
  // make room; unlist() takes it off again (a no-op when it is not listed).
  void list(const Key& key, Session& s);
  void unlist(const Key& key, Session& s);

  // Closes one connection of the address with the most.
  void evict_one();
  // Descriptors ran out below the cap (the limit was lowered, or something
  // else holds descriptors): serve `room` fewer connections than are open
  // now, and close that many from the addresses that hold the most. Returns
  // the new cap.
  std::size_t shrink(std::size_t room);

  std::size_t cap() const;
  std::uint64_t turned_away() const { return turned_away_.load(std::memory_order_relaxed); }
  std::uint64_t evicted() const { return evicted_.load(std::memory_order_relaxed); }

 private:
  struct Entry {
    std::size_t conns = 0;     // open connections, sessions or not
    std::list<Session*> live;  // their sessions still running, oldest first
  };
  // Under mu_: the address with the most connections (null when none).
  Entry* heaviest();
  // Under mu_: closes one connection of `e` to make room: its oldest one
  // that has not authenticated, else the session that has been silent
  // longest. False when none is left to close.
  bool evict_from(Entry& e);

  mutable std::mutex mu_;
  std::size_t cap_;
  const std::size_t per_address_;
  std::unordered_map<Key, Entry, p2p::SourceKeyHash> by_addr_;
  std::size_t total_ = 0;
  std::atomic<std::uint64_t> turned_away_{0}, evicted_{0};
};

}  // namespace velmora::p2p::relay::server
