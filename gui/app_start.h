#pragma once
// The start of dravik-gui: the tray, the elevated re-launch, or the window.
#include <memory>
#include <string>
#include <vector>

#include "gui/app_state.h"
#include "gui/app_window.h"
#include "gui/tray_options.h"

class QObject;
class QTimer;

namespace velmora::gui {

// The whole program: reads the options, then runs the tray ("--tray"),
// re-launches itself with administrator rights (exit status 0), or runs the
// window (0, or 1 after "Error: {}" on the standard error stream when the
// window cannot be created or run).
int run_gui(const std::vector<std::string>& args);

// True when this process has administrator (root) rights.
bool has_admin_rights();

// The argument vector of the elevated copy: the elevation helper "pkexec",
// which clears the environment, so the display variables that are set go
// through "env" explicitly; then the program and `args` unchanged, each its
// own element (nothing is joined into a command text).
std::vector<std::string> elevation_command(const std::string& program, const std::vector<std::string>& args);
// Starts the elevated copy and returns without waiting for the prompt. A
// helper process stays behind as the prompt's parent until it is answered.
// False when the helper cannot be started (missing or not executable).
bool relaunch_elevated(const std::vector<std::string>& args);

// What a non-root start says when the prompt for administrator rights
// cannot be shown.
inline constexpr const char* kNoElevationText =
    "Окну Velmora Сети нужны права администратора, а запросить их не удалось: программа pkexec не найдена или "
    "не запускается. Установите пакет pkexec (apt install pkexec) или откройте окно от имени администратора: "
    "sudo dravik-gui";

// The window with its state, handlers and 2-second refresh timer, before it
// runs. Tearing it down stops the timer, ends the hand-over of join results
// and releases the state and the window.
class WindowSession {
 public:
  ~WindowSession();
  std::shared_ptr<AppWindow> window;
  std::shared_ptr<GuiState> state;
  std::unique_ptr<QTimer> timer;

 private:
  friend Result<std::unique_ptr<WindowSession>> open_window(const GuiOptions&, std::shared_ptr<ServiceControl>,
                                                            std::shared_ptr<Clipboard>);
  WindowSession();
  std::unique_ptr<QObject> anchor_;  // where join results are delivered
};

// Creates the window, its state and the shared participant list, refreshes
// once, binds the handlers and starts the timer. Needs the UI platform.
Result<std::unique_ptr<WindowSession>> open_window(const GuiOptions& options,
                                                   std::shared_ptr<ServiceControl> services,
                                                   std::shared_ptr<Clipboard> clipboard);

}  // namespace velmora::gui
