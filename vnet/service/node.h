#pragma once
// The node run: turns a `NodeConfig` into a running participant of the
// network (data folder, key, token, participants, control port, endpoint,
// mesh, adapter thread, control listener, status logger and, for the
// service, the tray thread and the update loop), waits for its stop signal
// and takes everything down again in a fixed order.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rt/result.h"
#include "rt/runtime.h"
#include "vnet/core/config.h"
#include "vnet/control/control.h"
#include "vnet/mesh/mesh.h"
#include "vnet/core/records.h"
#include "vnet/service/winsvc.h"

namespace velmora::service {

// The node's stop signal: an operation that completes once, when the node
// is to stop.
using NodeStopSignal = std::function<rt::Task<void>()>;

// The run body: start-up, wait for `stop`, stop sequence. Success, or the
// error text of the start-up step that failed.
rt::Task<Status> run_node(core::NodeConfig config, NodeStopSignal stop);
// The run body with the console's interrupt (SIGINT) as its stop signal.
rt::Task<Status> run_node_console(core::NodeConfig config);
// The run body with the service's one-shot stop signal.
rt::Task<Status> run_node_service(core::NodeConfig config, ServiceStopSignal stop);

// The participant saver: writes `list_peers` of `mesh` to the participants
// file; a failure is logged "участники не сохранены: {}".
void save_participants(control::ParticipantsFile& file, mesh::Mesh& mesh);

// The relay URL, or "выключен" when there is none.
std::string text_or_off(const std::optional<std::string>& text);
// "порт управления {addr} занят ({error}) — Velmora Сеть уже запущена?"
std::string control_port_busy_error(const rt::TcpEndpoint& addr, std::string_view error);

// The initial participants list: the file's entries, the configured keys it
// lacks (empty names, in order), without the node's own key. Entries whose
// address the mesh would refuse (the node's own address, or one an earlier
// entry holds) are left out with a WARN line each.
std::vector<core::SavedPeer> initial_participants(std::vector<core::SavedPeer> from_file,
                                                  std::span<const PublicKey> configured, const PublicKey& own_key);

// The participants file at start: its entries, and whether the node may
// rewrite it. A file that cannot be read (or is not UTF-8) is set aside as
// "peers.unreadable-{seconds}.txt" with a WARN line, so that the rewrite
// never replaces it by a shorter list; when it cannot be set aside, the
// node leaves it in place and does not rewrite it.
struct StartPeers {
  std::vector<core::SavedPeer> peers;
  bool may_rewrite = true;
};
StartPeers read_start_peers(const std::filesystem::path& peers_file);

// Status logger: "{addr}={path} " per participant, in the given order.
std::string format_status_pairs(const std::vector<core::api::PeerStatus>& peers);
// Every 10 s: logs the status line when the participants' addresses or
// paths changed, or more than 600 s after the last line. Never returns.
rt::Task<void> run_status_logger(mesh::MeshPtr mesh);
rt::Task<void> run_status_logger(mesh::MeshPtr mesh, rt::Duration period, rt::Duration quiet_limit);

}  // namespace velmora::service
