// The node's command handler.
#include "vnet/control/control.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>

#include <future>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include "net/address.h"
#include "net/node_key.h"
#include "rt/log.h"
#include "velmora/build_config.h"
#include "vnet/core/names.h"
#include "vnet/adapter/tun.h"
#include "vnet/update/update.h"

namespace velmora::control {
namespace {

// Turns one parsed control command into one reply, working on the calling thread.
// handle_control_command picks the branch for the command's type, and that branch reads or changes
// the mesh through the shared context. Adding or removing a participant changes the mesh first and
// then rewrites the list file, so a failed write leaves the change in force in the running node.
// Joining runs a coroutine on the node's runtime while the caller waits. Ordinary failures become
// replies with "ok" false; exceptions pass through to the caller.
constexpr std::string_view kTarget = "dravik::node";

core::api::Response failure(std::string text) {
  core::api::Response r;
  r.ok = false;
  r.error = std::move(text);
  return r;
}

core::api::Response success() {
  core::api::Response r;
  r.ok = true;
  return r;
}

// Runs `task` on `ex` and blocks the calling thread (never a worker thread
// of that runtime) until it ends; an exception from the task is rethrown.
template <class T>
T block_on(const rt::Executor& ex, rt::Task<T> task) {
  // The runner holds this promise by reference, which is valid because this frame stays blocked in
  // `f.get()` until the result or exception has been stored.
  std::promise<T> done;
  auto f = done.get_future();
  auto runner = [](rt::Task<T> t, std::promise<T>& out) -> rt::Task<void> {
    try {
      out.set_value(co_await std::move(t));
    } catch (...) {
      out.set_exception(std::current_exception());
    }
  };
  // A strand of its own, as the runtime's own block_on does: the branches of a
  // time-out inside the task must not cancel each other from two threads.
  asio::co_spawn(asio::make_strand(ex), runner(std::move(task), done), asio::detached);
  return f.get();
}

// Used when a context carries no participants file of its own.
ParticipantsFile& fallback_file(const std::filesystem::path& data_dir) {
  static std::mutex mu;
  static std::vector<std::unique_ptr<ParticipantsFile>> files;
  const auto path = core::peers_file_path(data_dir);
  std::lock_guard lk(mu);
  for (auto& f : files) {
    if (f->path() == path) return *f;
  }
  files.push_back(std::make_unique<ParticipantsFile>(path));
  return *files.back();
}

Status save_list(const CommandContext& ctx) {
  ParticipantsFile& file = ctx.peers_file ? *ctx.peers_file : fallback_file(ctx.data_dir);
  NodeOps& mesh = *ctx.mesh;
  // The list is passed as a callback, not as a ready vector, so that it is taken only once the
  // file's lock is held.
  return file.save([&mesh] { return mesh.list_peers(); });
}

core::api::Response do_status(const CommandContext& ctx) {
  NodeOps& mesh = *ctx.mesh;
  core::api::Status s;
  std::unique_lock<std::mutex> adapter_lock;
  if (ctx.adapter_state) adapter_lock = std::unique_lock(ctx.adapter_state->mutex);
  s.version = std::string(node_version());
  s.id = net::key_to_hex(mesh.own_key());
  s.addr = net::addr_to_string(mesh.own_addr());
  s.adapter = ctx.adapter_name;
  if (ctx.adapter_state) {
    s.adapter_up = ctx.adapter_state->up;
    s.adapter_error = ctx.adapter_state->error;
  }
  s.relay = ctx.relay_text;
  const auto elapsed = std::chrono::steady_clock::now() - ctx.started;
  s.uptime_s = elapsed.count() > 0
                   ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count())
                   : 0;
  s.peers = mesh.peer_statuses();
  s.send_err = mesh.send_err();
  s.spoofed = mesh.spoofed();
  s.refused_handshakes = mesh.refused_handshakes();
  s.retried_handshakes = mesh.retried_handshakes();
  if (ctx.adapter_slot) s.adapter_ring_dropped = ctx.adapter_slot->ring_dropped.load(std::memory_order_relaxed);
  s.udp_send_dropped = mesh.udp_send_dropped();
  s.relay_kbps = mesh.relay_limit();
  if (ctx.update_shelf) s.update = update_view(*ctx.update_shelf);
  s.update.auto_ = ctx.auto_update;
  if (adapter_lock.owns_lock()) adapter_lock.unlock();

  core::api::Response r = success();
  r.status = std::move(s);
  return r;
}

core::api::Response do_brief(const CommandContext& ctx) {
  NodeOps& mesh = *ctx.mesh;
  core::api::Brief b;
  if (ctx.adapter_state) {
    std::lock_guard lk(ctx.adapter_state->mutex);
    b.adapter_up = ctx.adapter_state->up;
  }
  b.version = std::string(node_version());
  b.addr = net::addr_to_string(mesh.own_addr());
  for (auto& p : mesh.peer_statuses()) {
    core::api::BriefPeer bp;
    bp.name = std::move(p.name);
    bp.addr = std::move(p.addr);
    if (p.path == "relay" || p.path == "direct") bp.path = std::move(p.path);
    b.peers.push_back(std::move(bp));
  }
  core::api::Response r = success();
  r.brief = std::move(b);
  return r;
}

core::api::Response do_add_peer(const CommandContext& ctx, const core::api::cmd::AddPeer& c) {
  auto key = parse_key_text(c.key);
  if (!key) return failure("это не ключ: нужно 64 символа 0-9 и a-f");
  auto added = ctx.mesh->add_peer(*key, core::clean_peer_name(c.name));
  if (!added) return failure(added.message());
  const std::string addr = net::addr_to_string(*added);
  // The name as the request gave it; the log escapes its control characters.
  VLOG_INFO(kTarget, "добавлен участник {} «{}»", addr, c.name);
  if (auto st = save_list(ctx); !st) return failure("добавлен, но не сохранён: " + st.message());
  core::api::Response r = success();
  r.addr = addr;
  return r;
}

core::api::Response do_remove_peer(const CommandContext& ctx, const core::api::cmd::RemovePeer& c) {
  auto key = parse_key_text(c.key);
  if (!key) return failure("это не ключ");
  if (!ctx.mesh->remove_peer(*key)) return failure("такого участника нет");
  VLOG_INFO(kTarget, "убран участник {}", net::key_to_hex(*key));
  if (auto st = save_list(ctx); !st) return failure("убран, но не сохранён: " + st.message());
  return success();
}

core::api::Response do_invite(const CommandContext& ctx) {
  std::string link = ctx.mesh->create_invite_link();
  VLOG_INFO(kTarget, "создано приглашение на 10 минут");
  core::api::Response r = success();
  r.link = std::move(link);
  return r;
}

core::api::Response do_join(const CommandContext& ctx, const core::api::cmd::Join& c) {
  auto join = ctx.mesh->start_join(c.link);
  if (!join) return failure(join.message());
  Result<VirtualAddr> joined = block_on(ctx.runtime, std::move(join).value());
  if (!joined) return failure(joined.message());
  core::api::Response r = success();
  r.addr = net::addr_to_string(*joined);
  return r;
}

}  // namespace

Status ParticipantsFile::save(const std::function<std::vector<core::SavedPeer>()>& take_list) {
  std::lock_guard lk(mu_);
  const std::vector<core::SavedPeer> list = take_list();
  return save_peers(path_, list);
}

std::string_view node_version() { return VELMORA_VERSION; }

Result<PublicKey> parse_key_text(std::string_view text) {
  const std::string_view key = core::trim_white_space(text);
  // Only the 64-digit form: the general reader would take base32 for any
  // other length.
  if (key.size() != 64) return Error("нужно 64 символа 0-9 и a-f");
  return net::parse_public_key(key);
}

core::api::Response handle_control_command(const CommandContext& ctx, const core::api::Cmd& cmd) {
  return std::visit(
      [&ctx](const auto& c) -> core::api::Response {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, core::api::cmd::Status>) {
          return do_status(ctx);
        } else if constexpr (std::is_same_v<C, core::api::cmd::Brief>) {
          return do_brief(ctx);
        } else if constexpr (std::is_same_v<C, core::api::cmd::AddPeer>) {
          return do_add_peer(ctx, c);
        } else if constexpr (std::is_same_v<C, core::api::cmd::RemovePeer>) {
          return do_remove_peer(ctx, c);
        } else if constexpr (std::is_same_v<C, core::api::cmd::Update>) {
          // Refused outside the service; otherwise a detached check thread
          // (std::system_error when it cannot be started).
          if (ctx.service_mode && !ctx.update_shelf) throw std::logic_error("the node has no update shelf");
          return update_command(ctx.update_shelf, ctx.service_mode, c.install);
        } else if constexpr (std::is_same_v<C, core::api::cmd::Invite>) {
          return do_invite(ctx);
        } else {
          static_assert(std::is_same_v<C, core::api::cmd::Join>);
          return do_join(ctx, c);
        }
      },
      cmd);
}

CommandHandler make_command_handler(CommandContext ctx) {
  if (!ctx.peers_file) ctx.peers_file = std::make_shared<ParticipantsFile>(core::peers_file_path(ctx.data_dir));
  auto shared = std::make_shared<const CommandContext>(std::move(ctx));
  return std::make_shared<const CommandFn>(
      [shared](const core::api::Cmd& cmd) { return handle_control_command(*shared, cmd); });
}

}  // namespace velmora::control
