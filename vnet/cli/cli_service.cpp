// `dravik service run|install|uninstall|start|stop|status`.
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>

#include "vnet/cli/cli_commands.h"
#include "vnet/core/config.h"
#include "vnet/service/node.h"
#include "vnet/service/svcctl.h"
#include "vnet/service/winsvc.h"

namespace velmora::cli {

namespace {

// Goes to standard error, so standard output carries just the command's normal result.
void print_warning(const std::string& line) {
  const std::string whole = line + "\n";
  std::fwrite(whole.data(), 1, whole.size(), stderr);
  std::fflush(stderr);
}

Status install(const Cli& cli) {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return make_error(os_error_text(ec.value()));
  const std::optional<std::filesystem::path> program = exe;
  if (auto warning = service::program_folder_warning(*program)) print_warning(*warning);
  if (auto ok = service::install_service(*program, service::service_run_args(cli.data)); !ok) return ok;
  print_line(std::string("служба «") + service::kServiceDisplayName + "» установлена");
  return {};
}

}  // namespace

Status run_service(const Cli& cli, const ServiceArgs& args, const std::filesystem::path&) {
  switch (args.command) {
    case ServiceCommand::run: {
      core::NodeConfig config = core::default_node_config(cli.data);
      config.service = true;
      return run_service_dispatcher(std::move(config), service::run_node_service);
    }
    case ServiceCommand::install:
      return install(cli);
    case ServiceCommand::uninstall:
      if (auto ok = service::uninstall_service(); !ok) return ok;
      print_line("служба удалена");
      return {};
    case ServiceCommand::start:
      if (auto ok = service::start_service(); !ok) return ok;
      print_line("служба запущена");
      return {};
    case ServiceCommand::stop:
      if (auto ok = service::stop_service(); !ok) return ok;
      print_line("служба остановлена");
      return {};
    case ServiceCommand::status:
      print_line(service::query_service_state().value_or("не установлена"));
      return {};
  }
  return {};
}

}  // namespace velmora::cli
