#include <cstdio>
#include <string>

#include "vnet/cli/cli_commands.h"

namespace velmora::cli {

void print_line(std::string_view line) {
  std::string whole(line);
  whole += '\n';
  std::fwrite(whole.data(), 1, whole.size(), stdout);
  std::fflush(stdout);
}

}  // namespace velmora::cli
