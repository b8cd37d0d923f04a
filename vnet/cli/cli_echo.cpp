#include <exception>

#include "net/node_key.h"
#include "vnet/cli/cli_commands.h"
#include "vnet/cli/echo.h"
#include "vnet/core/names.h"

namespace velmora::cli {

Status run_echo(const EchoArgs& args) {
  std::optional<rt::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    return make_error(e.what());
  }

  std::vector<PublicKey> peers;
  for (const auto& typed : args.peers) {
    auto key = net::parse_public_key(core::trim_white_space(typed));
    if (!key) return make_error("ключ участника " + typed + ": " + key.message());
    peers.push_back(*key);
  }

  try {
    return runtime->block_on(run_echo_session(runtime->executor(), args.key, std::move(peers), args.join, args.net));
  } catch (const std::exception& e) {
    return make_error(e.what());
  }
}

}  // namespace velmora::cli
