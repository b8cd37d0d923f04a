#include <fmt/format.h>

#include <type_traits>

#include "vnet/control/api_client.h"
#include "vnet/cli/cli_commands.h"
#include "vnet/core/config.h"
#include "vnet/core/records.h"

namespace velmora::cli {

namespace {

core::api::Cmd to_control_command(const CtlCommand& command) {
  return std::visit(
      [](const auto& c) -> core::api::Cmd {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, CtlStatus>) return core::api::cmd::Status{};
        if constexpr (std::is_same_v<T, CtlAdd>) return core::api::cmd::AddPeer{c.key, c.name};
        if constexpr (std::is_same_v<T, CtlRemove>) return core::api::cmd::RemovePeer{c.key};
        if constexpr (std::is_same_v<T, CtlUpdate>) return core::api::cmd::Update{c.install};
        if constexpr (std::is_same_v<T, CtlInvite>) return core::api::cmd::Invite{};
        if constexpr (std::is_same_v<T, CtlJoin>) return core::api::cmd::Join{c.link};
      },
      command);
}

}  // namespace

Status run_ctl(const CtlArgs& args, const std::filesystem::path& data_dir) {
  // The token never goes towards an address off this computer: such an
  // address is refused before the token file is read. An address that does
  // not parse at all is reported by the client, after the token is read.
  if (auto addr = control::parse_control_addr(args.api); addr && !addr->is_loopback()) {
    return control::parse_loopback_control_addr(args.api).error();
  }
  const auto token_file = core::token_file_path(data_dir);
  auto token = control::read_token_file(token_file);
  if (!token) {
    return make_error(
        fmt::format("пароль управления {}: {} (нужны права администратора)", token_file.string(), token.message()));
  }
  auto reply = control::send_control_command(args.api, token->token, to_control_command(args.command), token->owner);
  if (!reply) return reply.error();
  const core::api::Response& r = *reply;
  if (!r.ok) return make_error(r.error.empty() ? std::string("служба не сообщила причину") : r.error);
  if (r.status) {
    print_line(core::api::status_to_pretty_json(*r.status));
  } else if (!r.link.empty()) {
    print_line(r.link);
  } else if (!r.addr.empty()) {
    print_line(fmt::format("добавлен: {}", r.addr));
  } else {
    print_line("готово");
  }
  return {};
}

}  // namespace velmora::cli
