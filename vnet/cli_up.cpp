/*
 * Answers `up` with the not-supported error, ignoring its arguments.
 */
#include "vnet/cli_commands.h"

namespace velmora::cli {

Status run_up(const Cli&, const UpArgs&, const std::filesystem::path&) { return not_supported("up"); }

}  // namespace velmora::cli
