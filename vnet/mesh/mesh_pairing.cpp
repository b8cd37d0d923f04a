// The pairing branch of incoming connections: the shared slots of pairing
// exchanges and the inviting side of one exchange, with the mesh's admission
// step.
#include <algorithm>

#include "rt/log.h"
#include "vnet/mesh/mesh.h"
#include "vnet/mesh/mesh_conn.h"
#include "vnet/mesh/pair.h"
#include "vnet/mesh/pair_slots.h"

namespace velmora::mesh {

PairingSource pairing_source(const p2p::ConnOrigin& origin) {
  PairingSource s;
  if (origin.kind == p2p::PathKind::Relay) {
    s.relay = true;
  } else if (origin.kind == p2p::PathKind::Direct) {
    s.addr = p2p::Admission::source_key(origin.addr.address());
  }
  return s;
}

PairingSlots::Lease PairingSlots::open(const PairingSource& src) {
  std::optional<rt::OneShot<bool>> stopped;
  Lease lease(this, 0, rt::OneShot<bool>());
  {
    std::lock_guard lk(mu_);
    if (reading_.size() >= reading_cap_ && !reading_.empty()) {
      // The source that holds the most reading slots gives up its oldest;
      // among equals, the one whose exchange is the oldest.
      auto held = [&](const PairingSource& s) {
        return std::count_if(reading_.begin(), reading_.end(), [&](const Entry& e) { return e.src == s; });
      };
      auto victim = reading_.begin();
      auto most = held(victim->src);
      for (auto it = std::next(reading_.begin()); it != reading_.end(); ++it) {
        if (auto n = held(it->src); n > most) {
          most = n;
          victim = it;
        }
      }
      stopped = victim->stop;
      reading_.erase(victim);
      ++displaced_;
    }
    lease.seq_ = next_seq_++;
    reading_.push_back(Entry{lease.seq_, src, lease.stop_});
  }
  // Outside the lock: the stopped exchange gives up its lease as it ends.
  if (stopped) stopped->send(true);
  return lease;
}

void PairingSlots::answered(std::uint64_t seq) {
  std::optional<rt::OneShot<bool>> stopped;
  {
    std::lock_guard lk(mu_);
    auto it = std::find_if(reading_.begin(), reading_.end(), [&](const Entry& e) { return e.seq == seq; });
    if (it == reading_.end()) return;  // already stopped
    answered_.push_back(std::move(*it));
    reading_.erase(it);
    if (answered_.size() > answered_cap_) {
      stopped = answered_.front().stop;
      answered_.erase(answered_.begin());
      ++displaced_;
    }
  }
  if (stopped) stopped->send(true);
}

void PairingSlots::end(std::uint64_t seq) {
  std::lock_guard lk(mu_);
  for (auto* v : {&reading_, &answered_}) {
    std::erase_if(*v, [&](const Entry& e) { return e.seq == seq; });
  }
}

std::size_t PairingSlots::reading() const {
  std::lock_guard lk(mu_);
  return reading_.size();
}
std::size_t PairingSlots::answered() const {
  std::lock_guard lk(mu_);
  return answered_.size();
}
std::uint64_t PairingSlots::displaced() const {
  std::lock_guard lk(mu_);
  return displaced_;
}

rt::Task<void> serve_pairing(MeshPtr m, p2p::Connection conn) {
  PairingSlots::Lease lease = m->pairing.open(pairing_source(conn.origin()));
  const PublicKey joiner = conn.remote_key();
  AdmitFn admit = [m, joiner](const InviteSecret& secret, const std::string& name) {
    return admit_joiner(*m, joiner, secret, name);
  };
  PairingSteer steer{lease.stop(), [&lease] { lease.answered(); }};
  // (Bound to a local first: g++ 12 mishandles temporaries next to co_await.)
  auto answering = answer_pairing(std::move(conn), std::move(admit), std::move(steer));
  co_await std::move(answering);
}

}  // namespace velmora::mesh
