// Linux backend: fork, then posix_spawnp and waitpid in the child.
#include "platform/elevation.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace velmora::elevation {

void start_helper(const std::vector<std::string>& command) {
  if (command.empty()) return;
  std::vector<std::string> args = command;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t child = ::fork();
  if (child != 0) return;  // parent (or no child: nothing is started)
  pid_t helper = 0;
  if (::posix_spawnp(&helper, argv[0], nullptr, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    while (::waitpid(helper, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ::_exit(0);
}

}  // namespace velmora::elevation
