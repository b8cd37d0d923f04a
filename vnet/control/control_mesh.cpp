// The command handler's view of the node's real `Mesh`.
#include "vnet/control/control_mesh.h"

#include <stdexcept>

#include "vnet/mesh/mesh_route.h"
#include "vnet/mesh/mesh_status.h"
#include "vnet/mesh/pair.h"

namespace velmora::control {
namespace {

class MeshOps final : public NodeOps {
 public:
  MeshOps(mesh::MeshPtr mesh, PairingOps pairing) : m_(std::move(mesh)), pairing_(std::move(pairing)) {}

  PublicKey own_key() const override { return m_->own_key; }
  VirtualAddr own_addr() const override { return m_->own_addr; }
  std::uint64_t send_err() const override { return send_errors(*m_); }
  std::uint64_t spoofed() const override { return m_->spoofed.load(std::memory_order_relaxed); }
  std::uint64_t refused_handshakes() const override {
    return m_->endpoint ? m_->endpoint->stats().refused_handshakes : 0;
  }
  std::uint64_t retried_handshakes() const override {
    return m_->endpoint ? m_->endpoint->stats().retried_handshakes : 0;
  }
  std::uint64_t udp_send_dropped() const override {
    return m_->endpoint ? m_->endpoint->stats().udp_send_dropped : 0;
  }
  Result<VirtualAddr> add_peer(const PublicKey& key, std::string name) override {
    return velmora::mesh::add_peer(*m_, key, std::move(name));
  }
  bool remove_peer(const PublicKey& key) override { return velmora::mesh::remove_peer(*m_, key); }
  std::vector<core::SavedPeer> list_peers() const override { return velmora::mesh::list_peers(*m_); }
  std::vector<core::api::PeerStatus> peer_statuses() const override { return velmora::mesh::peer_statuses(*m_); }
  std::optional<std::uint64_t> relay_limit() const override { return velmora::mesh::relay_limit(*m_); }
  std::string create_invite_link() override {
    if (!pairing_.create_invite_link) throw std::logic_error("pairing is not available in this build");
    return pairing_.create_invite_link(m_);
  }
  Result<rt::Task<Result<VirtualAddr>>> start_join(std::string_view link) override {
    if (!pairing_.start_join) throw std::logic_error("pairing is not available in this build");
    return pairing_.start_join(m_, link);
  }

 private:
  mesh::MeshPtr m_;
  PairingOps pairing_;
};

}  // namespace

std::shared_ptr<NodeOps> mesh_node_ops(mesh::MeshPtr mesh, PairingOps pairing) {
  return std::make_shared<MeshOps>(std::move(mesh), std::move(pairing));
}

PairingOps mesh_pairing_ops() {
  PairingOps p;
  p.create_invite_link = [](const mesh::MeshPtr& m) { return build_invite_link(create_invite(*m)); };
  p.start_join = [](const mesh::MeshPtr& m, std::string_view link) -> Result<rt::Task<Result<VirtualAddr>>> {
    auto invite = mesh::parse_invite_link(link);
    if (!invite) return invite.error();
    return join_by_invite(m, std::move(*invite));
  };
  return p;
}

}  // namespace velmora::control
