#include <cstdio>
#include <string>

#include "vnet/cli/cli_commands.h"

namespace velmora::cli {

void print_line(std::string_view line) {
  // Text and line end go out in a single write, and the flush shows them at once even when
  // standard output is a pipe.
  std::string whole(line);
  whole += '\n';
  std::fwrite(whole.data(), 1, whole.size(), stdout);
  std::fflush(stdout);
}

void print_warning(std::string_view line) {
  std::string whole = "внимание: ";
  whole += line;
  whole += '\n';
  std::fwrite(whole.data(), 1, whole.size(), stderr);
  std::fflush(stderr);
}

}  // namespace velmora::cli
