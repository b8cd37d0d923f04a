// The node run: start-up, wait, stop sequence.
#include "vnet/service/node.h"
#include "rt/utf8.h"

#include <asio/signal_set.hpp>
#include <fmt/format.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "net/address.h"
#include "net/node_endpoint.h"
#include "net/node_key.h"
#include "platform/thread_name.h"
#include "rt/log.h"
#include "vnet/control/api_server.h"
#include "vnet/control/control_mesh.h"
#include "vnet/mesh/mesh_route.h"
#include "vnet/mesh/mesh_status.h"
#include "vnet/mesh/pair.h"
#include "vnet/service/session.h"
#include "vnet/adapter/tun.h"
#include "vnet/update/update.h"
#include "vnet/update/update_loop.h"

namespace velmora::service {
namespace {

constexpr const char* kTarget = "dravik::node";
constexpr const char* kAdapterThreadName = "dravik-adapter";

rt::Executor plain(rt::Executor ex) {
  if (auto* s = ex.target<asio::strand<rt::Executor>>()) return s->get_inner_executor();
  return ex;
}

// "COMPUTERNAME" when present and valid UTF-8, else empty.
std::string device_name_from_env() {
  const char* v = std::getenv("COMPUTERNAME");
  if (!v || !utf8::is_valid(v)) return {};
  return v;
}

// The parser's own message, without the address it repeats in front.
std::string parser_message(std::string_view text, const std::string& message) {
  const std::string lead = std::string(text) + ": ";
  if (message.rfind(lead, 0) == 0) return message.substr(lead.size());
  return message;
}

rt::Task<void> wait_for_interrupt() {
  asio::signal_set signals(co_await asio::this_coro::executor, SIGINT);
  try {
    auto waiting = signals.async_wait(asio::use_awaitable);
    co_await std::move(waiting);
  } catch (const std::system_error&) {
    // A failed wait counts as the interrupt: the node stops at once.
  }
}

// What the run has made so far, released at its end or when a start step
// fails.
struct Started {
  std::shared_ptr<p2p::Endpoint> endpoint;
  mesh::MeshPtr mesh;
};

}  // namespace

std::string text_or_off(const std::optional<std::string>& text) { return text ? *text : std::string("выключен"); }

std::string control_port_busy_error(const rt::TcpEndpoint& addr, std::string_view error) {
  return fmt::format("порт управления {} занят ({}) — Velmora Сеть уже запущена?", control::endpoint_text(addr), error);
}

void save_participants(control::ParticipantsFile& file, mesh::Mesh& mesh) {
  auto st = file.save([&mesh] { return list_peers(mesh); });
  if (!st) VLOG_ERROR(kTarget, "участники не сохранены: {}", st.message());
}

StartPeers read_start_peers(const std::filesystem::path& peers_file) {
  core::PeersLoad load = core::read_peers_file(peers_file);
  StartPeers out;
  out.peers = std::move(load.peers);
  if (load.state != core::PeersFileState::Unreadable) return out;
  out.peers.clear();
  auto aside = peers_file.parent_path() /
               fmt::format("{}.unreadable-{}{}", peers_file.stem().string(), std::time(nullptr),
                           peers_file.extension().string());
  std::error_code ec;
  std::filesystem::rename(peers_file, aside, ec);
  if (ec) {
    out.may_rewrite = false;
    VLOG_WARN(kTarget, "список участников {} не читается ({}) и не отложен ({}) — оставляю его как есть",
              peers_file.string(), load.error, os_error_text(ec.value()));
  } else {
    VLOG_WARN(kTarget, "список участников {} не читается ({}) — отложен как {}", peers_file.string(), load.error,
              aside.string());
  }
  return out;
}

std::vector<core::SavedPeer> initial_participants(std::vector<core::SavedPeer> list,
                                                  std::span<const PublicKey> configured, const PublicKey& own_key) {
  for (const auto& k : configured) {
    bool have = false;
    for (const auto& p : list) have = have || p.key == k;
    if (!have) list.push_back(core::SavedPeer{k, ""});
  }
  std::erase_if(list, [&](const core::SavedPeer& p) { return p.key == own_key; });

  // Leave out what the mesh would refuse, so that one bad entry does not
  // keep the node from starting.
  const VirtualAddr own_addr = net::address_for_key(own_key);
  std::unordered_map<std::uint32_t, std::string> taken;  // address -> name of its holder
  std::vector<core::SavedPeer> out;
  out.reserve(list.size());
  for (const auto& p : list) {
    const VirtualAddr a = net::address_for_key(p.key);
    if (a == own_addr) {
      VLOG_WARN(kTarget, "участник {} пропущен: адрес {} совпал с адресом этого компьютера", net::key_to_hex(p.key),
                net::addr_to_string(a));
      continue;
    }
    auto [it, fresh] = taken.emplace(mesh::addr_key(a), p.name);
    if (!fresh) {
      VLOG_WARN(kTarget, "участник {} пропущен: адрес {} уже занят участником «{}»", net::key_to_hex(p.key),
                net::addr_to_string(a), it->second);
      continue;
    }
    out.push_back(p);
  }
  return out;
}

std::string format_status_pairs(const std::vector<core::api::PeerStatus>& peers) {
  std::string s;
  for (const auto& p : peers) {
    s += p.addr;
    s += '=';
    s += p.path;
    s += ' ';
  }
  return s;
}

rt::Task<void> run_status_logger(mesh::MeshPtr mesh) {
  return run_status_logger(std::move(mesh), std::chrono::seconds(10), std::chrono::seconds(600));
}

rt::Task<void> run_status_logger(mesh::MeshPtr mesh, rt::Duration period, rt::Duration quiet_limit) {
  std::string last;
  auto last_at = std::chrono::steady_clock::now();
  for (;;) {
    auto sleeping = rt::sleep(period);
    co_await std::move(sleeping);
    std::string line = status_line(*mesh);
    std::string print = format_status_pairs(peer_statuses(*mesh));
    const auto now = std::chrono::steady_clock::now();
    if (print == last && now - last_at <= quiet_limit) continue;
    VLOG_INFO(kTarget, "{}", line);
    last = std::move(print);
    last_at = now;
  }
}

rt::Task<Status> run_node(core::NodeConfig config, NodeStopSignal stop) {
  const rt::Executor ex = plain(co_await asio::this_coro::executor);
  const auto& dir = config.data_dir;

  // The stop signal is watched from the start, so that a stop asked for
  // while the node is still starting (waiting for its relay) ends that wait
  // at once instead of after it.
  rt::OneShot<> stopping;
  auto watch = [](NodeStopSignal s, rt::OneShot<> done) -> rt::Task<void> {
    auto waiting = s();
    co_await std::move(waiting);
    done.send();
  };
  struct AbortOnExit {
    rt::JoinHandle<void> h;
    ~AbortOnExit() { h.abort(); }
  } watcher{rt::spawn(ex, watch(std::move(stop), stopping))};

  // Data folder.
  if (auto st = core::create_data_dir(dir); !st)
    co_return make_error(fmt::format("{}: {}", dir.string(), st.message()));
  if (auto st = core::restrict_data_dir(dir); !st) VLOG_WARN(kTarget, "права на {}: {}", dir.string(), st.message());

  // Key and control token (the token is never logged).
  std::optional<net::KeySetAside> aside;
  auto key = load_or_create_key(core::key_file_path(dir), &aside);
  if (!key) co_return key.error().prefixed("ключ");
  if (aside) VLOG_WARN(kTarget, "{}", key_set_aside_warning(*aside));
  auto token = core::load_or_create_token(core::token_file_path(dir));
  if (!token) co_return token.error().prefixed("пароль управления");

  // Initial participants.
  const auto peers_path = core::peers_file_path(dir);
  StartPeers start_peers = read_start_peers(peers_path);
  std::vector<core::SavedPeer> initial =
      initial_participants(std::move(start_peers.peers), config.peers, key->public_key);

  // Control address; the socket bound by the port check is the one
  // the listener serves on, so the port is never free in between.
  auto caddr = control::parse_control_addr(config.api);
  if (!caddr) {
    co_return make_error(
        fmt::format("адрес управления {}: {}", config.api, parser_message(config.api, caddr.message())));
  }
  const rt::TcpEndpoint control_ep = control_endpoint(*caddr);
  auto listener = control::bind_control_listener(ex, control_ep);
  if (!listener) co_return make_error(control_port_busy_error(control_ep, listener.message()));

  // Endpoint.
  const net::NetOptions options = net::make_endpoint_options(config.relay_url);
  std::vector<std::string> alpns{std::string(mesh::kMeshAlpn), std::string(mesh::kPairAlpn)};
  auto binding = rt::unless(stopping, bind_endpoint(*key, std::move(alpns), options));
  auto bound_or_stopped = co_await std::move(binding);
  if (!bound_or_stopped) {
    // Stopped while binding: nothing runs yet, so nothing more to take down.
    VLOG_INFO(kTarget, "остановка");
    co_return Status{};
  }
  auto& bound = *bound_or_stopped;
  if (!bound) co_return bound.error().prefixed("сеть");
  Started made;
  made.endpoint = std::move(*bound);

  // Adapter slot, packet sink, mesh.
  auto slot = std::make_shared<adapter::AdapterSessionSlot>();
  mesh::PacketSink sink = [slot](mesh::Mesh&, std::span<const std::uint8_t> packet) {
    adapter_packet_sink(*slot, packet);
  };
  auto created = create_mesh(ex, made.endpoint, options, std::move(sink), initial);
  if (!created) co_return created.error();
  made.mesh = std::move(*created);
  mesh::MeshPtr mesh = made.mesh;

  // Device name and participant saver.
  set_device_name(*mesh, device_name_from_env());
  auto peers_file = std::make_shared<control::ParticipantsFile>(peers_path);
  set_on_change(*mesh, [peers_file](mesh::Mesh& m) { save_participants(*peers_file, m); });

  // Settings, relay ceiling, the first lines.
  const core::api::Settings settings = core::load_settings(core::settings_file_path(dir));
  set_relay_limit(*mesh, settings.relay_kbps);
  VLOG_INFO(kTarget, "потолок через relay: {} кбит/с на участника", settings.relay_kbps);
  VLOG_INFO(kTarget, "я {} — адрес {}, участников {}", net::key_to_hex(mesh->own_key),
            net::addr_to_string(mesh->own_addr), initial.size());

  // Update shelf.
  auto shelf = update::new_update_shelf(settings.update_feed, dir);
  const bool auto_update = config.service && settings.auto_update;

  // The participants list as the mesh holds it.
  if (start_peers.may_rewrite) {
    auto saved = peers_file->save([&mesh] { return list_peers(*mesh); });
    (void)saved;
  }

  // Only now does the control port take connections (the listener starts
  // right below); until here clients were refused at once.
  if (auto st = control::start_listening(*listener); !st) {
    shutdown_mesh(*mesh);
    made.endpoint->close();
    co_return make_error(control_port_busy_error(control_ep, st.message()));
  }

  // Adapter thread.
  auto adapter_stop = std::make_shared<std::atomic<bool>>(false);
  auto adapter_state = std::make_shared<adapter::AdapterState>();
  std::thread adapter;
  try {
    adapter = std::thread([name = config.adapter, path = config.wintun, mesh, slot, adapter_stop,
                           adapter_state]() mutable {
      platform::thread_name::set_current(kAdapterThreadName);
      try {
        run_adapter_loop(std::move(name), std::move(path), mesh, slot, adapter_stop, adapter_state);
      } catch (const std::exception& e) {
        VLOG_ERROR(kTarget, "поток адаптера: {}", e.what());
      } catch (...) {
        VLOG_ERROR(kTarget, "поток адаптера завершился аварийно");
      }
    });
  } catch (const std::system_error& e) {
    shutdown_mesh(*mesh);
    made.endpoint->close();
    co_return make_error(os_error_text(e.code().value()));
  }
  const auto started = std::chrono::steady_clock::now();

  // Command handler and control listener.
  control::CommandContext ctx;
  ctx.runtime = ex;
  ctx.adapter_name = config.adapter;
  ctx.relay_text = text_or_off(config.relay_url);
  ctx.data_dir = dir;
  ctx.started = started;
  ctx.adapter_state = adapter_state;
  ctx.adapter_slot = slot;
  ctx.mesh = mesh_node_ops(mesh, control::mesh_pairing_ops());
  ctx.update_shelf = shelf;
  ctx.auto_update = auto_update;
  ctx.service_mode = config.service;
  ctx.peers_file = peers_file;
  control::CommandHandler handler = make_command_handler(std::move(ctx));
  auto listener_task =
      rt::spawn(ex, control::run_control_listener(std::move(*listener), std::move(token).value(), std::move(handler)));

  // Status logger; the service's tray thread and update loop.
  auto logger_task = rt::spawn(ex, run_status_logger(mesh));
  std::optional<rt::JoinHandle<void>> update_task;
  if (config.service) {
    try {
      start_tray_thread();
    } catch (const std::exception& e) {
      VLOG_WARN(kTarget, "поток значка не запущен: {}", e.what());
    }
    update_task = rt::spawn(ex, run_update_loop(shelf, auto_update));
  }

  // Wait for the stop signal.
  {
    auto waiting = stopping.wait();
    co_await std::move(waiting);
  }

  // Stop sequence.
  VLOG_INFO(kTarget, "остановка");
  if (update_task) {
    update_task->abort();
    update_task.reset();
  }
  adapter_stop->exchange(true);
  shutdown_adapter_session(*slot);
  listener_task.abort();
  logger_task.abort();
  shutdown_mesh(*mesh);
  {
    auto ep = made.endpoint;
    auto closing = rt::spawn_blocking([ep] { ep->close(); });
    co_await std::move(closing);
  }
  {
    auto joining = rt::spawn_blocking([&adapter] {
      try {
        if (adapter.joinable()) adapter.join();
      } catch (...) {
      }
    });
    co_await std::move(joining);
  }
  co_return Status{};
}

rt::Task<Status> run_node_console(core::NodeConfig config) {
  return run_node(std::move(config), [] { return wait_for_interrupt(); });
}

rt::Task<Status> run_node_service(core::NodeConfig config, ServiceStopSignal stop) {
  return run_node(std::move(config), [stop] { return stop.wait(); });
}

}  // namespace velmora::service
