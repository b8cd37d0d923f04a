/*
 * Refuses the service subcommands with a not-supported error naming the one that was asked for:
 * `install` gives "service install ещё не поддерживается в этой сборке".
 */
#include "vnet/cli_commands.h"

namespace velmora::cli {

Status run_service(const Cli&, const ServiceArgs& args, const std::filesystem::path&) {
  // Remains in the message only for a value outside the enum.
  const char* word = "service";
  switch (args.command) {
    case ServiceCommand::run: word = "service run"; break;
    case ServiceCommand::install: word = "service install"; break;
    case ServiceCommand::uninstall: word = "service uninstall"; break;
    case ServiceCommand::start: word = "service start"; break;
    case ServiceCommand::stop: word = "service stop"; break;
    case ServiceCommand::status: word = "service status"; break;
  }
  return not_supported(word);
}

}  // namespace velmora::cli
