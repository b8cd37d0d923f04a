// dravik-gui: the window of Velmora Сеть, or with "--tray" its
// notification-area icon.
#include <cstdio>
#include <string>
#include <vector>

#include "gui/app_start.h"
#include "gui/tray_qt.h"

int main(int argc, char** argv) {
  using namespace velmora::gui;
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (tray_test_hook_enabled()) {
    // Test-only: how this process was started.
    std::string line = "argv:";
    for (const auto& a : args) line += " [" + a + "]";
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
  return run_gui(args);
}
