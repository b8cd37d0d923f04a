// `dravik up`: the banner, the participants, then the node in the console
// until Ctrl+C.
#include <exception>
#include <optional>
#include <string>

#include "net/address.h"
#include "net/node_key.h"
#include "rt/log.h"
#include "vnet/cli/cli_commands.h"
#include "vnet/core/config.h"
#include "vnet/core/names.h"
#include "vnet/service/node.h"

namespace velmora::cli {

Status run_up(const Cli& cli, const UpArgs& args, const std::filesystem::path& data_dir) {
  core::NodeConfig config = core::default_node_config(cli.data);
  config.data_dir = data_dir;
  config.adapter = args.adapter;
  config.api = args.api;
  if (args.wintun) config.wintun = *args.wintun;
  config.relay_url = args.net.no_relay ? std::nullopt : std::optional<std::string>(args.net.relay_url);
  config.service = false;
  for (const auto& typed : args.peers) {
    auto key = net::parse_public_key(core::trim_white_space(typed));
    if (!key) return make_error("ключ участника " + typed + ": " + key.message());
    config.peers.push_back(*key);
  }

  std::optional<net::KeySetAside> aside;
  auto key = load_or_create_key(core::key_file_path(config.data_dir), &aside);
  if (!key) return key.error().prefixed("ключ");
  if (aside) {
    const std::string warning = key_set_aside_warning(*aside);
    print_warning(warning);
    VLOG_WARN("dravik::node", "{}", warning);
  }
  const std::string own = net::addr_to_string(net::address_for_key(key->public_key));
  const std::string rule(64, '=');
  print_line(rule);
  print_line("  Velmora Сеть: этот компьютер " + own);
  print_line("  ключ " + net::key_to_hex(key->public_key));
  print_line("  Проверка — ping АДРЕСА ДРУГОГО компьютера (строки ниже), не " + own + ".");
  print_line("  Ctrl+C — выключить.");
  print_line(rule);
  for (const auto& p : core::load_peers(core::peers_file_path(config.data_dir))) {
    print_line("  участник " + net::addr_to_string(net::address_for_key(p.key)) + " " + p.name);
  }
  for (const auto& k : config.peers) print_line("  участник " + net::addr_to_string(net::address_for_key(k)));

  std::optional<rt::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    return make_error(e.what());
  }
  Status outcome = runtime->block_on(service::run_node_console(std::move(config)));
  runtime.reset();
  return outcome;
}

}  // namespace velmora::cli
