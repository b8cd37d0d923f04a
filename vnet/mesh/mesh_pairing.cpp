// The pairing branch of incoming connections: the inviting side of one
// pairing exchange, with the mesh's admission step.
#include <mutex>
#include <unordered_map>

#include "rt/log.h"
#include "vnet/mesh/mesh.h"
#include "vnet/mesh/pair.h"

namespace velmora {

namespace {

// Pairing exchanges running per mesh. Anyone who can reach the endpoint can
// open pairing connections; beyond kMaxPairingExchanges at once the further
// ones are released unanswered, so they cannot crowd out the mesh's other
// incoming connections.
class ExchangeSlot {
 public:
  explicit ExchangeSlot(const Mesh& m) : m_(&m) {
    std::lock_guard lk(mu());
    unsigned& n = running()[m_];
    if (n >= kMaxPairingExchanges) {
      m_ = nullptr;
      return;
    }
    ++n;
  }
  ExchangeSlot(const ExchangeSlot&) = delete;
  ExchangeSlot& operator=(const ExchangeSlot&) = delete;
  ~ExchangeSlot() {
    if (!m_) return;
    std::lock_guard lk(mu());
    auto it = running().find(m_);
    if (it != running().end() && --it->second == 0) running().erase(it);
  }
  explicit operator bool() const { return m_ != nullptr; }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::unordered_map<const Mesh*, unsigned>& running() {
    static std::unordered_map<const Mesh*, unsigned> r;
    return r;
  }
  const Mesh* m_;
};

}  // namespace

rt::Task<void> serve_pairing(MeshPtr m, p2p::Connection conn) {
  ExchangeSlot slot(*m);
  if (!slot) {
    VLOG_DEBUG("dravik::mesh", "запрос на сопряжение отклонён: уже идёт {} обменов", kMaxPairingExchanges);
    co_return;  // releasing the connection ends it
  }
  const PublicKey joiner = conn.remote_key();
  AdmitFn admit = [m, joiner](const InviteSecret& secret, const std::string& name) {
    return admit_joiner(*m, joiner, secret, name);
  };
  // (Bound to a local first: g++ 12 mishandles temporaries next to co_await.)
  auto answering = answer_pairing(std::move(conn), std::move(admit));
  co_await std::move(answering);
}

}  // namespace velmora
