// Stands in for dravik-gui in the tray launch tests: writes who it runs as,
// its arguments, its folder and its environment to records/<pid> beside
// itself, then ends.
#include <unistd.h>

#include <filesystem>
#include <fstream>

extern char** environ;

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const fs::path self = fs::read_symlink("/proc/self/exe");
  std::ofstream out(self.parent_path() / "records" / std::to_string(::getpid()));
  out << "uid=" << ::getuid() << " gid=" << ::getgid() << "\n";
  out << "cwd=" << fs::current_path().string() << "\n";
  for (int i = 0; i < argc; ++i) out << "arg=" << argv[i] << "\n";
  for (char** e = environ; *e != nullptr; ++e) out << "env=" << *e << "\n";
  return 0;
}
