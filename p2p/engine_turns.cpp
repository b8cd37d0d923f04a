// Turns of the network thread: work posted to it, read watches, input
// batches that hand datagrams over and flush at their end. The states and
// their transitions are described at Engine::Turn; turn_to is the only
// place the state changes.
#include "p2p/engine.h"

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <span>

#include "rt/task.h"

namespace velmora::p2p::detail {

void call_datagram_handler(Conn& c, std::span<std::vector<std::uint8_t>> batch) {
  try {
    c.dgram_handler(batch);
  } catch (...) {
    rt::detail::report_exception("p2p datagram handler", std::current_exception());
  }
}

void Engine::on_datagram(Conn& c, const std::uint8_t* data, std::size_t len) {
  if (c.rx_n == 0) rx_pending_.push_back(c.shared_from_this());
  ++c.dgrams_moved;
  if (c.rx_n == c.rx_batch.size()) c.rx_batch.emplace_back();
  c.rx_batch[c.rx_n++].assign(data, data + len);
}

void Engine::add_watch(std::uint64_t id, int fd, std::shared_ptr<Watch> w) {
  P2P_NET_THREAD_ONLY(*this);
  // The descriptor object owns `fd` (a duplicate made for the watch) from here.
  auto sd = std::make_unique<asio::posix::stream_descriptor>(io, fd);
  {
    std::lock_guard lk(w->mu);
    if (w->cancelled) return;
  }
  auto& entry = watches_[id];
  entry.sd = std::move(sd);
  entry.w = std::move(w);
  arm_watch(id);
}

void Engine::drop_watch(std::uint64_t id) {
  P2P_NET_THREAD_ONLY(*this);
  watches_.erase(id);
}

void Engine::arm_watch(std::uint64_t id) {
  auto it = watches_.find(id);
  if (it == watches_.end()) return;
  it->second.sd->async_wait(asio::posix::stream_descriptor::wait_read, [this, id](std::error_code ec) {
    if (ec || !watches_.contains(id)) return;
    // As for the sockets: wait again before reading, or an arrival right
    // after the last read would find no wait queued.
    arm_watch(id);
    watch_turn(id);
  });
}

void Engine::turn_to(Turn next) {
  P2P_NET_THREAD_ONLY(*this);
#if !defined(NDEBUG) || defined(VELMORA_THREAD_CHECKS)
  const bool allowed = [&] {
    switch (turn_) {
      case Turn::Idle: return next == Turn::Input || next == Turn::HandOver;
      case Turn::Input: return next == Turn::Idle || next == Turn::HandOver;
      case Turn::HandOver: return next == Turn::Flushing;
      case Turn::Flushing: return next == Turn::Input || next == Turn::Idle;
    }
    return false;
  }();
  if (!allowed) {
    std::fprintf(stderr, "p2p: network thread turn %d -> %d\n", static_cast<int>(turn_), static_cast<int>(next));
    std::abort();
  }
#endif
  turn_ = next;
}

void Engine::abandon_turn() {
  turn_ = Turn::Idle;
  auto due = std::move(flush_pending_);
  flush_pending_.clear();
  for (auto& c : due) {
    c->flush_due = false;
    c->kick();
  }
}

void Engine::watch_turn(std::uint64_t id) {
  turn_to(Turn::HandOver);
  run_watch(id);
  flush_turn(Turn::Idle);
}

void Engine::flush_at_turn_end(Conn& c) {
  if (c.flush_due) return;
  c.flush_due = true;
  flush_pending_.push_back(c.shared_from_this());
}

void Engine::flush_turn(Turn back) {
  // Flushing may queue more packets but never reads input, so the list
  // cannot grow while it is walked. A kick from the flushing itself (more
  // to send after a full flush) is a turn of its own: nothing would flush
  // it after this one.
  turn_to(Turn::Flushing);
  auto due = std::move(flush_pending_);
  flush_pending_.clear();
  for (auto& c : due) {
    c->flush_due = false;
    flush(*c);
  }
  tx_flush();
  turn_to(back);
}

void Engine::run_watch(std::uint64_t id) {
  P2P_NET_THREAD_ONLY(*this);
  auto it = watches_.find(id);
  if (it == watches_.end()) return;
  auto w = it->second.w;
  ReadAgain next = ReadAgain::Stop;
  {
    std::lock_guard lk(w->mu);
    if (w->cancelled) return;
    try {
      next = w->on_readable();
    } catch (...) {
      rt::detail::report_exception("p2p read watch", std::current_exception());
    }
  }
  it = watches_.find(id);
  if (it == watches_.end()) return;
  if (next == ReadAgain::Stop) {
    drop_watch(id);
  } else if (next == ReadAgain::Soon && !it->second.again_posted) {
    // Behind the work already queued (the sends the callback asked for);
    // one such run at a time, however often input turns run it meanwhile.
    it->second.again_posted = true;
    asio::post(io, [this, id] {
      auto it = watches_.find(id);
      if (it == watches_.end()) return;
      it->second.again_posted = false;
      watch_turn(id);
    });
  }
}

void Engine::end_input() {
  turn_to(Turn::HandOver);
  deliver_datagrams();
  // What the datagrams just delivered made this host answer at once (an
  // echo reply, a TCP acknowledgement) may already wait on a watched
  // descriptor: taken now, it leaves in the same packets as the
  // acknowledgements below instead of after a packet of its own.
  if (!watches_.empty()) {
    std::vector<std::uint64_t> ids;
    ids.reserve(watches_.size());
    for (const auto& [id, _] : watches_) ids.push_back(id);
    for (auto id : ids) run_watch(id);
  }
  flush_turn(Turn::Input);
}

void Engine::deliver_datagrams() {
  for (auto& c : rx_pending_) {
    std::lock_guard lk(c->handler_mu);
    const auto batch = std::span(c->rx_batch).first(c->rx_n);
    c->rx_n = 0;
    if (batch.empty()) continue;
    if (c->dgram_handler) {
      call_datagram_handler(*c, batch);
    } else {
      // A full queue drops the rest: datagrams are unreliable anyway.
      c->dgrams_in.push_many({std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end())});
    }
  }
  rx_pending_.clear();
}

}  // namespace velmora::p2p::detail
