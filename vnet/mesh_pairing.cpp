// The pairing branch of incoming connections. The inviting side of the
// pairing exchange belongs here; until it is built, a pairing connection is
// released unanswered (the joiner sees it end).
#include "vnet/mesh.h"

namespace velmora {

rt::Task<void> serve_pairing(MeshPtr m, p2p::Connection conn) {
  (void)m;
  (void)conn;
  co_return;
}

}  // namespace velmora
