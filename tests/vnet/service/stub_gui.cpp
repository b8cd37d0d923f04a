// Stands in for dravik-gui in the tray launch tests: writes who it runs as,
// its arguments, its folder and its environment to records/<pid> beside
// itself, then ends. The record is written under a hidden name and renamed
// into place, so a reader never sees it half written.
#include <unistd.h>

#include <filesystem>
#include <fstream>

extern char** environ;

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path dir = self.parent_path() / "records";
  const std::string name = std::to_string(::getpid());
  {
    std::ofstream out(dir / ("." + name));
    out << "uid=" << ::getuid() << " gid=" << ::getgid() << "\n";
    out << "cwd=" << fs::current_path().string() << "\n";
    for (int i = 0; i < argc; ++i) out << "arg=" << argv[i] << "\n";
    for (char** e = environ; *e != nullptr; ++e) out << "env=" << *e << "\n";
    if (!out.flush()) return 1;
  }
  fs::rename(dir / ("." + name), dir / name);
  return 0;
}
