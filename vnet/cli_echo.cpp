/*
 * Answers `echo` with the not-supported error, ignoring its arguments.
 */
#include "vnet/cli_commands.h"

namespace velmora::cli {

Status run_echo(const EchoArgs&) { return not_supported("echo"); }

}  // namespace velmora::cli
