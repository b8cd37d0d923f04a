// Echo mode: ICMP echo replies and the echo participant's run.
#include "vnet/cli/echo.h"

#include <asio/signal_set.hpp>
#include <csignal>

#include "net/address.h"
#include "net/node_endpoint.h"
#include "net/node_key.h"
#include "vnet/cli/cli_commands.h"
#include "vnet/core/config.h"
#include "vnet/mesh/mesh_route.h"
#include "vnet/mesh/mesh_status.h"
#include "vnet/mesh/pair.h"

namespace velmora::cli {

namespace {

// RFC 1071 over `b`: big-endian words, a final odd byte as a high byte.
std::uint16_t internet_checksum(std::span<const std::uint8_t> b) {
  std::uint32_t sum = 0;
  std::size_t i = 0;
  for (; i + 1 < b.size(); i += 2) sum += static_cast<std::uint32_t>(b[i]) << 8 | b[i + 1];
  if (i < b.size()) sum += static_cast<std::uint32_t>(b[i]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

void put16(std::vector<std::uint8_t>& p, std::size_t at, std::uint16_t v) {
  p[at] = static_cast<std::uint8_t>(v >> 8);
  p[at + 1] = static_cast<std::uint8_t>(v);
}

// Stops the mesh's tasks and closes the endpoint.
rt::Task<void> stop_mesh(mesh::MeshPtr m, std::shared_ptr<p2p::Endpoint> ep) {
  shutdown_mesh(*m);
  auto close = [ep] { ep->close(); };
  auto closing = rt::spawn_blocking(std::move(close));
  co_await std::move(closing);
}

// Waits for Ctrl-C. A wait that cannot be set up or fails counts as the
// interrupt.
rt::Task<void> wait_for_interrupt() {
  asio::signal_set signals(co_await asio::this_coro::executor);
  std::error_code ec;
  signals.add(SIGINT, ec);
  if (ec) co_return;
  try {
    auto waiting = signals.async_wait(asio::use_awaitable);
    co_await std::move(waiting);
  } catch (const std::system_error&) {
  }
}

}  // namespace

std::optional<std::vector<std::uint8_t>> answer_echo(std::span<const std::uint8_t> p) {
  const std::size_t n = p.size();
  if (n < 20 || (p[0] >> 4) != 4) return std::nullopt;
  const std::size_t h = 4u * (p[0] & 0x0F);
  if (h < 20) return std::nullopt;
  const std::size_t t = static_cast<std::size_t>(p[2]) << 8 | p[3];
  if (t < h || t > n || h + 8 > t) return std::nullopt;
  if (p[9] != 1 || p[h] != 8) return std::nullopt;

  std::vector<std::uint8_t> r(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(t));
  for (std::size_t i = 0; i < 4; ++i) std::swap(r[12 + i], r[16 + i]);
  r[8] = 64;
  put16(r, 10, 0);
  put16(r, 10, internet_checksum(std::span(r).subspan(0, h)));
  r[h] = 0;
  put16(r, h + 2, 0);
  put16(r, h + 2, internet_checksum(std::span(r).subspan(h, t - h)));
  return r;
}

void echo_sink(mesh::Mesh& m, std::span<const std::uint8_t> packet) {
  // answer_echo only answers well-formed IPv4 packets (at least 20 bytes,
  // version 4, a header of 20 bytes or more, a total length between the
  // header length and the packet length).
  auto reply = answer_echo(packet);
  if (!reply) return;
  const VirtualAddr requester{packet[12], packet[13], packet[14], packet[15]};
  send_to_address(m, requester, std::move(*reply));
}

rt::Task<Status> run_echo_session(rt::Executor ex, std::filesystem::path key_file, std::vector<PublicKey> peers,
                                  std::optional<std::string> join, cli::NetArgs net) {
  std::optional<net::KeySetAside> aside;
  auto key = load_or_create_key(key_file, &aside);
  if (!key) co_return key.error().prefixed("ключ");
  if (aside) VLOG_WARN("dravik::echo", "{}", key_set_aside_warning(*aside));

  const net::NetOptions options =
      net::make_endpoint_options(net.no_relay ? std::nullopt : std::optional<std::string>(net.relay_url));
  std::vector<std::string> alpns;
  alpns.emplace_back(mesh::kMeshAlpn);
  alpns.emplace_back(mesh::kPairAlpn);
  auto binding = bind_endpoint(*key, std::move(alpns), options);
  auto bound = co_await std::move(binding);
  if (!bound) co_return bound.error().prefixed("сеть");
  std::shared_ptr<p2p::Endpoint> endpoint = std::move(*bound);

  std::vector<core::SavedPeer> initial;
  initial.reserve(peers.size());
  for (const auto& k : peers) initial.push_back(core::SavedPeer{k, ""});
  auto created = create_mesh(ex, endpoint, options, echo_sink, initial);
  if (!created) {
    endpoint->close();
    co_return created.error();
  }
  mesh::MeshPtr mesh = std::move(*created);

  cli::print_line("echo: я " + net::key_to_hex(mesh->own_key) + " адрес " + net::addr_to_string(mesh->own_addr) +
                  " — отвечаю на ping");
  set_device_name(*mesh, "echo");

  if (join) {
    auto invite = mesh::parse_invite_link(*join);
    // On a failed start the mesh's tasks are stopped too, so that its
    // resources are really released.
    if (!invite) {
      auto stopping = stop_mesh(mesh, endpoint);
      co_await std::move(stopping);
      co_return invite.error();
    }
    auto joining = join_by_invite(mesh, std::move(*invite));
    auto joined = co_await std::move(joining);
    if (!joined) {
      auto stopping = stop_mesh(mesh, endpoint);
      co_await std::move(stopping);
      co_return joined.error();
    }
    cli::print_line("echo: подключился по приглашению к " + net::addr_to_string(*joined));
  }

  auto printer = rt::spawn(ex, run_status_printer(mesh));
  auto interrupt = wait_for_interrupt();
  co_await std::move(interrupt);

  printer.abort();
  auto stopping = stop_mesh(mesh, endpoint);
  co_await std::move(stopping);
  co_return Status{};
}

}  // namespace velmora::cli
