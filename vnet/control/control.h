#pragma once
// The node's command handler: carries out one control-API command against
// the running node and builds the reply.
//
// The handler reaches the mesh and pairing through `NodeOps`, a narrow view
// that the node binds to its `Mesh`; the adapter state and the update shelf
// are the node's own shared objects.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keys/keys.h"
#include "rt/result.h"
#include "rt/runtime.h"
#include "vnet/core/config.h"
#include "vnet/core/records.h"

namespace velmora::adapter {
struct AdapterState;        // vnet/adapter/tun.h
struct AdapterSessionSlot;  // vnet/adapter/tun.h
}  // namespace velmora::adapter
namespace velmora::update {
struct UpdateShelf;  // vnet/update/update.h
}  // namespace velmora::update

namespace velmora::control {

// What the command handler uses of the mesh and of pairing. Every member may
// be called from several blocking-pool threads at once.
class NodeOps {
 public:
  virtual ~NodeOps() = default;

  virtual PublicKey own_key() const = 0;
  virtual VirtualAddr own_addr() const = 0;
  virtual std::uint64_t send_err() const = 0;
  virtual std::uint64_t spoofed() const = 0;
  // New incoming handshakes the endpoint refused before any state, and
  // answered with a Retry (address validation).
  virtual std::uint64_t refused_handshakes() const { return 0; }
  virtual std::uint64_t retried_handshakes() const { return 0; }
  // UDP packets the endpoint's sockets refused for want of buffer room.
  virtual std::uint64_t udp_send_dropped() const { return 0; }

  // The mesh's add_peer: the participant's address, or the refusal text.
  // `name` is already cleaned.
  virtual Result<VirtualAddr> add_peer(const PublicKey& key, std::string name) = 0;
  // True when a participant with this key was removed.
  virtual bool remove_peer(const PublicKey& key) = 0;
  // Every participant, in the order the participants list is written.
  virtual std::vector<core::SavedPeer> list_peers() const = 0;
  // One row per participant, sorted by name, then by address text.
  virtual std::vector<core::api::PeerStatus> peer_statuses() const = 0;
  // The relay ceiling in kbit/s per participant, or none.
  virtual std::optional<std::uint64_t> relay_limit() const = 0;

  // Registers a fresh one-time invite (create_invite) and returns its link
  // (build_invite_link).
  virtual std::string create_invite_link() = 0;
  // Parses an invite link (parse_invite_link): its error text, or the
  // pairing with the inviter (join_by_invite) as an operation to run on the
  // node's runtime, yielding the inviter's address or an error text.
  virtual Result<rt::Task<Result<VirtualAddr>>> start_join(std::string_view link) = 0;
};

// The participants list file with the one lock around "take the list and
// write it". The node's participant saver and the command handler must use
// the same object, so that two saves never interleave their writes and an
// older list never replaces a newer one.
class ParticipantsFile {
 public:
  explicit ParticipantsFile(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }
  // Calls `take_list` and writes its result with `save_peers`, both under
  // the lock. The I/O error's text on failure.
  Status save(const std::function<std::vector<core::SavedPeer>()>& take_list);

 private:
  std::filesystem::path path_;
  std::mutex mu_;
};

// What the node run gives its command handler; filled once at start-up.
struct CommandContext {
  rt::Executor runtime;            // the node's runtime (join blocks on it)
  std::string adapter_name;        // "Velmora" unless configured otherwise
  std::string relay_text;          // the relay URL, or "выключен"
  std::filesystem::path data_dir;  // the data folder
  std::chrono::steady_clock::time_point started;
  std::shared_ptr<adapter::AdapterState> adapter_state;
  // The packet sink's slot, read for its drop counter only.
  std::shared_ptr<const adapter::AdapterSessionSlot> adapter_slot;
  std::shared_ptr<NodeOps> mesh;
  std::shared_ptr<update::UpdateShelf> update_shelf;
  bool auto_update = false;   // the service, with automatic updates allowed
  bool service_mode = false;  // the node runs as the service
  // The participants list of `data_dir`, shared with the node's participant
  // saver. `make_command_handler` makes one when it is left empty.
  std::shared_ptr<ParticipantsFile> peers_file;
};

// The version the node reports in `status` and `brief`.
std::string_view node_version();

// Carries out one command. Blocks (file writes, a join waits for the other
// device); meant for the blocking pool and safe on several threads at once.
// Every failure is a reply with "ok" false, except that a refused update
// thread throws std::system_error.
core::api::Response handle_control_command(const CommandContext& ctx, const core::api::Cmd& cmd);

// The shared callable that the control server runs for every request.
using CommandFn = std::function<core::api::Response(const core::api::Cmd&)>;
using CommandHandler = std::shared_ptr<const CommandFn>;

// The node's handler over `ctx` (fills `peers_file` from `data_dir` when it
// is empty; the node should make it itself and share it with its saver).
CommandHandler make_command_handler(CommandContext ctx);

// Key text as the handler reads it: white space trimmed at both ends, then
// exactly 64 lower-case hex digits (capitals and base32 refused) that encode
// a point of the curve.
Result<PublicKey> parse_key_text(std::string_view text);

}  // namespace velmora::control
