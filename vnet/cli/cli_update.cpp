#include <iostream>

#include "vnet/cli/cli_commands.h"
#include "vnet/update/update.h"

namespace velmora::cli {

Status run_update(const UpdateArgs& args, const std::filesystem::path& data_dir) {
  return update::run_update_subcommand(data_dir, args.feed, args.download, std::cout);
}

}  // namespace velmora::cli
