#pragma once
// Runs the real dravik binary of this build and collects what it printed.
#include "tests/support/child_output.h"
#include "tests/support/temp_dir.h"
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velmora::test {

struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
};

inline std::filesystem::path dravik_path() {
  const char* dir = std::getenv("VELMORA_BUILD_DIR");
  if (dir == nullptr) throw std::runtime_error("VELMORA_BUILD_DIR is not set");
  return std::filesystem::path(dir) / "vnet" / "dravik";
}

// `env` entries ("NAME=value") are added to the test's own environment;
// a bare "NAME" removes that variable.
inline RunResult run_dravik(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  const std::string exe = dravik_path().string();
  const PipedChild child = start_piped_child([&] {
    for (const auto& e : env) {
      auto eq = e.find('=');
      if (eq == std::string::npos) {
        unsetenv(e.c_str());
      } else {
        setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
      }
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
  });
  RunResult r;
  r.code = collect_child(child, r.out, r.err);
  return r;
}

}  // namespace velmora::test
