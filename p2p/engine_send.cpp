// Writing a connection's packets: stream data and datagrams within the
// congestion window and pacing, the probe of a stalled connection, timers.
#include "p2p/engine.h"

#include <algorithm>
#include <utility>

#include "rt/log.h"

namespace velmora::p2p::detail {

namespace {

// While it lives, the short-header packet ngtcp2 writes at `buf` is left
// unprotected and its protection noted in `seal`, for the UDP sender
// thread (see Engine::may_defer_seal). Null `seal`: protected as written.
class DeferredSeal {
 public:
  DeferredSeal(Conn& c, std::uint8_t* buf, UdpBind& bind, PendingSeal* seal) {
    if (!seal) return;
    t_.bind = &bind;
    t_.conn = &c;
    t_.base = buf;
    t_.cap = kMaxUdpPayload;
    t_.seal = seal;
    g_seal_target = &t_;
  }
  ~DeferredSeal() {
    if (t_.conn) g_seal_target = nullptr;
  }
  DeferredSeal(const DeferredSeal&) = delete;
  DeferredSeal& operator=(const DeferredSeal&) = delete;

 private:
  SealTarget t_;
};

}  // namespace

std::size_t Engine::flush(Conn& c) {
  P2P_NET_THREAD_ONLY(*this);
  if (c.state != Conn::State::Handshaking && c.state != Conn::State::Established) return 0;
  if (!c.qc) return 0;
  std::size_t dgrams = 0;
  ngtcp2_tstamp ts = now_ts();
  ngtcp2_pkt_info pi{};
  std::size_t count = 0;
  bool held = false;  // a datagram waited for room in the congestion window
  // Held back for a probe time-out, or asked for: a PING asks the peer for
  // the acknowledgement that settles what is in flight (see SendGuard).
  const SendGuard::Start start =
      c.guard.begin(ts, std::exchange(c.ping_wanted, false), c.state == Conn::State::Established);
  const bool probe = start.ping;
  if (probe) ngtcp2_conn_set_keep_alive_timeout(c.qc, 1);
  // Room left in the congestion window as last seen, less what was written
  // since (see window_full).
  std::uint64_t room = 0;
  for (; count < max_pkts_per_flush; ++count) {
    std::uint8_t* buf = packet_buf(c);
    DeferredSeal deferred(c, buf, bind_, may_defer_seal(c, buf) ? &bind_.next_seal() : nullptr);
    ngtcp2_ssize n = 0;
    // Stream data first.
    StreamState* s = nullptr;
    if (c.state == Conn::State::Established) {
      for (auto& [_, st] : c.streams) {
        if (st->has_pending()) {
          s = st.get();
          break;
        }
      }
    }
    if (s) {
      ngtcp2_vec v{};
      std::size_t vcnt = 0;
      if (s->chunk < s->chunks.size()) {
        auto& ch = s->chunks[s->chunk];
        v.base = ch.data() + s->chunk_off;
        v.len = ch.size() - s->chunk_off;
        vcnt = 1;
      }
      bool last = s->fin_wanted && (s->chunk + 1 >= s->chunks.size());
      std::uint32_t flags = last ? NGTCP2_WRITE_STREAM_FLAG_FIN : NGTCP2_WRITE_STREAM_FLAG_NONE;
      ngtcp2_ssize ndata = -1;
      n = ngtcp2_conn_writev_stream(c.qc, nullptr, &pi, buf, kMaxUdpPayload, &ndata, flags, s->id, vcnt ? &v : nullptr,
                                    vcnt, ts);
      if (n < 0) {
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          s->blocked = true;
          continue;
        }
        if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
          s->write_dead = true;
          continue;
        }
        handle_error(c, static_cast<int>(n));
        return dgrams;
      }
      if (ndata >= 0) {
        s->chunk_off += static_cast<std::size_t>(ndata);
        if (s->chunk < s->chunks.size() && s->chunk_off >= s->chunks[s->chunk].size()) {
          ++s->chunk;
          s->chunk_off = 0;
        }
        if (s->chunk >= s->chunks.size()) {
          auto ws = std::move(s->write_waiters);
          s->write_waiters.clear();
          for (auto& w : ws) w({});
          if (last) {
            s->fin_sent = true;
            if (s->finish_waiter) std::exchange(s->finish_waiter, nullptr)({});
          }
        }
      }
      if (n == 0) break;
      if (ndata >= 0) c.guard.wrote_stream_data();
      send_packet(c, buf, static_cast<std::size_t>(n));
      room -= std::min<std::uint64_t>(room, static_cast<std::uint64_t>(n));
      continue;
    }
    // Then one datagram, if any.
    if (c.state == Conn::State::Established && c.tx_dgrams.empty()) c.take_datagrams();
    if (c.state == Conn::State::Established && !c.tx_dgrams.empty() && !held) held = c.window_full(room);
    if (c.state == Conn::State::Established && !c.tx_dgrams.empty() && !held) {
      auto& dg = c.tx_dgrams.front();
      ngtcp2_vec v{dg.data(), dg.size()};
      int accepted = 0;
      n = ngtcp2_conn_writev_datagram(c.qc, nullptr, &pi, buf, kMaxUdpPayload, &accepted,
                                      NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0, &v, 1, ts);
      if (n < 0) {
        if (n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
          c.tx_dgrams.pop_front();  // dropped
          continue;
        }
        handle_error(c, static_cast<int>(n));
        return dgrams;
      }
      if (accepted) {
        c.tx_spent.push_back(std::move(dg));
        c.tx_dgrams.pop_front();
        ++dgrams;
      }
      if (n == 0) break;
      if (accepted) c.guard.wrote_datagram(static_cast<std::size_t>(n));
      send_packet(c, buf, static_cast<std::size_t>(n));
      room -= std::min<std::uint64_t>(room, static_cast<std::uint64_t>(n));
      continue;
    }
    n = ngtcp2_conn_write_pkt(c.qc, nullptr, &pi, buf, kMaxUdpPayload, ts);
    if (n < 0) {
      handle_error(c, static_cast<int>(n));
      return dgrams;
    }
    if (n == 0) break;
    send_packet(c, buf, static_cast<std::size_t>(n));
    room -= std::min<std::uint64_t>(room, static_cast<std::uint64_t>(n));
  }
  if (c.guard.anchor_due() && c.state == Conn::State::Established) {
    write_anchor(c, ts);
    if (c.state != Conn::State::Established) return dgrams;
  }
  if (probe) ngtcp2_conn_set_keep_alive_timeout(c.qc, kKeepAlive);
  c.guard.end_writes();
  if (!c.tx_spent.empty()) c.take_datagrams();
  if (c.state == Conn::State::Established) {
    // Held back until the window has room again, whether or not datagrams
    // wait right now (the queue is dropped while held back).
    if (!held && dgrams == 0 && c.guard.holding()) {
      room = 0;
      held = c.window_full(room);
    }
    update_held(c, held, dgrams > 0, start.held_probe, ts);
    c.dgrams_moved += dgrams;
  }
  if (c.state != Conn::State::Established && c.state != Conn::State::Handshaking) return dgrams;
  // The next packet may go one pacing interval after these left, i.e. from
  // now, not from when this flush began: counted from then, a small packet's
  // interval has usually passed already, and the deadline would come due at
  // once and cost another turn of this thread after every packet it sends.
  if (count > 0) {
    const ngtcp2_tstamp sent = now_ts();
    ngtcp2_conn_update_pkt_tx_time(c.qc, sent);
    notify(TurnEvent::PacedFrom, sent);
  }
  if (count == max_pkts_per_flush) c.kick();  // let other connections and input in, then go on
  ngtcp2_conn_stat st{};
  ngtcp2_conn_get_conn_stat(c.qc, &st);
  c.rtt_ns = st.smoothed_rtt;
  schedule(c);
  if (!send_at_turn_end()) tx_flush();
  return dgrams;
}

void Engine::write_anchor(Conn& c, ngtcp2_tstamp ts) {
  // Credit beyond half the largest stream window: ngtcp2 announces it at once.
  constexpr std::uint64_t kStep = kMaxStreamWindow / 2 + 1;
  // Far below the 2^62 a stream offset may reach: a stream that has announced
  // this much is closed and a new one takes over.
  constexpr std::uint64_t kGrantLimit = std::uint64_t{1} << 61;
  if (c.anchor_refused) return;
  if (c.anchor_stream >= 0 && c.anchor_granted > kGrantLimit) {
    ngtcp2_conn_shutdown_stream(c.qc, c.anchor_stream, 0);
    c.anchor_stream = -1;
  }
  if (c.anchor_stream < 0) {
    std::int64_t id = -1;
    // Without stream credit now, a later flush tries again.
    if (ngtcp2_conn_open_bidi_stream(c.qc, &id, nullptr) != 0) return;
    c.anchor_stream = id;
    c.anchor_granted = 0;
  }
  if (ngtcp2_conn_extend_max_stream_offset(c.qc, c.anchor_stream, kStep) != 0) return;
  c.anchor_granted += kStep;
  std::uint8_t* buf = packet_buf(c);
  DeferredSeal deferred(c, buf, bind_, may_defer_seal(c, buf) ? &bind_.next_seal() : nullptr);
  ngtcp2_pkt_info pi{};
  const ngtcp2_ssize n = ngtcp2_conn_write_pkt(c.qc, nullptr, &pi, buf, kMaxUdpPayload, ts);
  if (n < 0) {
    handle_error(c, static_cast<int>(n));
    return;
  }
  // No room now: the update goes with the next packet, and the next flush
  // writes another.
  if (n == 0) return;
  send_packet(c, buf, static_cast<std::size_t>(n));
  c.guard.anchor_written();
}

void Engine::update_held(Conn& c, bool held, bool sent, bool probed, ngtcp2_tstamp ts) {
  const SendGuard::Outcome out = c.guard.after_flush(held, sent, probed, ts, [&c] {
    ngtcp2_conn_stat st{};
    ngtcp2_conn_get_conn_stat(c.qc, &st);
    return SendGuard::Timing{ngtcp2_conn_get_pto(c.qc), 2 * st.smoothed_rtt + 4 * st.rttvar};
  });
  switch (out.step) {
    case SendGuard::Step::Sending:
    case SendGuard::Step::Waiting:
      return;
    case SendGuard::Step::Resumed:
      if (log::enabled(log::Level::Debug, "velmora_net")) {
        c.log_send_state(fmt::format("окно снова открыто через {:.1f} мс, проб {}",
                                      static_cast<double>(out.held_for) / 1e6, out.probes),
                       true);
      }
      return;
    case SendGuard::Step::Held:
      c.log_send_state("окно заполнено");
      return;
    case SendGuard::Step::Drop:
    case SendGuard::Step::Stalled:
      break;
  }
  // What still waits in the queue would only arrive late: the connection
  // cannot send, and a tunnel's packets are better lost (the flows inside
  // recover) than delivered seconds behind.
  const std::size_t dropped = c.drop_queued();
  tx_dropped += dropped;
  c.log_send_state(fmt::format("окно заполнено {:.1f} мс: проба {}, выброшено {}",
                                static_cast<double>(out.held_for) / 1e6, out.probes, dropped),
                 true);
  if (out.step == SendGuard::Step::Stalled) {
    VLOG_INFO("velmora_net", "соединение {} не может отправить ничего {} с: закрыто, чтобы соединиться заново",
              c.serial, kStallLimit / NGTCP2_SECONDS);
    close_app(c, 0, "stalled", CloseInfo::Origin::Failed,
              "connection stalled: nothing acknowledged for " + std::to_string(kStallLimit / NGTCP2_SECONDS) + " s");
  }
}

void Engine::schedule(Conn& c) {
  P2P_NET_THREAD_ONLY(*this);
  if (!c.qc || !c.timer) return;
  ngtcp2_tstamp exp = std::min(ngtcp2_conn_get_expiry(c.qc), c.guard.next_probe());
  if (exp != UINT64_MAX) {
    const ngtcp2_tstamp now = now_ts();
    if (exp <= now) {
      // Already due: handle it on this thread's next turn. A timer set in
      // the past still costs a timer interrupt and another trip through
      // the reactor, on every packet where the pacing deadline below is
      // what came due.
      notify(TurnEvent::ExpiryPosted);
      c.post([self = c.shared_from_this(), this] { on_timer(self); });
      return;
    }
    if (exp <= now + kPacingAllowance) {
      // Nothing is due yet; the only deadline that ngtcp2 lets go early is
      // the pacing one, which lets a packet out up to this much ahead of
      // its time. Ending it here spares an idle connection a timer
      // interrupt after every packet it sends; data that it held back may
      // go now, so the connection is flushed again at once. Every other
      // deadline is later than now and stays as it is.
      ngtcp2_conn_handle_expiry(c.qc, now);
      const ngtcp2_tstamp after = std::min(ngtcp2_conn_get_expiry(c.qc), c.guard.next_probe());
      if (after != exp && c.has_output()) c.kick();
      exp = after;
    }
  }
  // Nothing due, or the armed timer comes first anyway: keep it.
  if (exp == UINT64_MAX || c.timer_at <= exp) return;
  c.timer_at = exp;
  auto at = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(exp));
  c.timer->expires_at(at);
  std::weak_ptr<Conn> weak = c.shared_from_this();
  c.timer->async_wait([this, weak](std::error_code ec) {
    if (ec) return;
    auto conn = weak.lock();
    if (!conn) return;
    conn->timer_at = UINT64_MAX;
    on_timer(conn);
  });
}

void Engine::on_timer(const std::shared_ptr<Conn>& c) {
  P2P_NET_THREAD_ONLY(*this);
  notify(TurnEvent::TimerTurn);
  if (c->state == Conn::State::Closing) {
    finalize(*c);
    return;
  }
  if (!c->qc || c->state == Conn::State::Closed) return;
  int rv = ngtcp2_conn_handle_expiry(c->qc, now_ts());
  if (rv != 0) {
    CloseInfo info;
    info.origin = CloseInfo::Origin::TimedOut;
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      info.text = "timed out";
    } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      info.text = "handshake timed out";
    } else {
      handle_error(*c, rv);
      tx_flush();
      return;
    }
    terminate(*c, info);
    finalize(*c);
    return;
  }
  flush(*c);
  tx_flush();
}

}  // namespace velmora::p2p::detail
