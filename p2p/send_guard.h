#pragma once
// The send guard of a connection: what keeps a connection that sends only
// datagrams from stalling for good when its last packets are lost.
//
// The QUIC stack arms no probe time-out for packets that carry only
// datagrams (nor for its PINGs): when the last of them are lost, nothing
// would ever ask the peer for the acknowledgement that declares them lost
// and opens the window again. Two guards:
// - Once a window's worth of such packets could be in flight (as much as the
//   smallest window the stack sets), a flush ends with an anchor: a packet
//   with a frame that the stack resends and that arms the probe time-out.
//   The stack then probes a lost tail itself, past a full window, even one
//   that shrank below what is in flight, where not even a PING may go.
// - While datagrams are held back by a full window, a PING goes out: the
//   first one early, as a tail loss probe (two round trips), then one every
//   probe time-out, backing off to eight of them. From the second on, what
//   waits in the queue is dropped (it would arrive seconds late: a tunnel's
//   packets are better lost, the flows inside recover), and a connection
//   held back for the stall limit is given up.
//
// The guard is told what each flush did and answers what to do; it sends
// nothing itself. Time comes in as an argument (nanoseconds of the
// connection's clock), so tests drive it with a clock of their own. Not
// thread-safe: the connection's network thread owns it.
#include <cstddef>
#include <cstdint>

namespace velmora::p2p {

class SendGuard {
 public:
  using Time = std::uint64_t;
  static constexpr Time kNever = UINT64_MAX;

  struct Rules {
    std::size_t anchor_after = 0;  // datagram packet bytes written since the last anchor that ask for one
    Time stall_limit = 0;          // held back this long, probes and all: given up
    Time min_tail_probe = 0;       // the first probe comes no earlier than this
  };

  // The probe timings of the connection now, read only when needed.
  struct Timing {
    Time pto = 0;   // the probe time-out
    Time tail = 0;  // two round trips: 2 x smoothed RTT + 4 x RTT variation
  };

  // What the flush after which the guard was asked must lead to.
  enum class Step {
    Sending,  // datagrams are not held back
    Resumed,  // held back until now: the window has room again
    Held,     // held back from now on; the first probe comes at next_probe()
    Waiting,  // still held back; the next probe comes at next_probe()
    Drop,     // still held back after a probe: drop what waits in the queue
    Stalled,  // held back for the stall limit: drop the queue, give the connection up
  };
  struct Outcome {
    Step step = Step::Sending;
    Time held_for = 0;  // how long datagrams have been held back
    int probes = 0;     // probes sent while held back
  };

  explicit SendGuard(Rules rules) : rules_(rules) {}

  // ---- one flush ----
  // A flush begins at `now`. `ping_asked`: a PING was asked for from
  // outside (the direct path went quiet; waking up). Only an established
  // connection probes.
  struct Start {
    bool ping = false;        // this flush sends a PING
    bool held_probe = false;  // held back past the probe time: this is a probe
  };
  Start begin(Time now, bool ping_asked, bool established) {
    Start s;
    s.held_probe = holding() && now >= probe_at_;
    s.ping = (s.held_probe || ping_asked) && established;
    // A PING asked for because the direct path went quiet goes through the
    // relay too: a peer that restarted listens on another port.
    via_relay_ = ping_asked;
    return s;
  }
  // The packets of the flush under way go through the relay as well.
  bool via_relay() const { return via_relay_; }
  // Stream data went out: it arms the probe time-out itself.
  void wrote_stream_data() { bare_ = 0; }
  // A packet with a datagram went out, `bytes` long.
  void wrote_datagram(std::size_t bytes) { bare_ += bytes; }
  // The flush ends with an anchor.
  bool anchor_due() const { return bare_ >= rules_.anchor_after; }
  void anchor_written() { bare_ = 0; }
  // The flush has written its packets.
  void end_writes() { via_relay_ = false; }

  // After the flush of an established connection: `held`, datagrams wait
  // for room in the window (or a hold goes on with none queued); `sent`,
  // datagrams went out; `probed`, the flush was a held-back probe
  // (Start::held_probe). `timing()` gives Timing; it is called only when
  // the answer needs it.
  template <class TimingFn>
  Outcome after_flush(bool held, bool sent, bool probed, Time now, TimingFn&& timing) {
    if (sent || !held) return holding() ? resume(now) : Outcome{};
    if (holding() && !probed) return {Step::Waiting, now - held_since_, probes_};
    return hold(now, timing());
  }

  // Datagrams go out again, or none wait.
  Outcome resume(Time now);
  // Still held back at `now`, at the first flush or after a probe.
  Outcome hold(Time now, const Timing& t);

  bool holding() const { return held_since_ != kNever; }
  // When the next probe is due (kNever while not held back).
  Time next_probe() const { return probe_at_; }
  const Rules& rules() const { return rules_; }

 private:
  Rules rules_;
  std::size_t bare_ = 0;         // datagram packet bytes written since the last anchor
  Time held_since_ = kNever;     // first held back; kNever: sending
  Time probe_at_ = kNever;       // the next probe while held back
  int probes_ = 0;               // probes sent while held back
  bool via_relay_ = false;       // see via_relay
};

}  // namespace velmora::p2p
