#pragma once
// The tray process of dravik-gui ("--tray"): one per user, a poller thread
// that asks the service for its short status every 3 s, and the
// notification-area icon with its tooltip and menu on the UI thread.
// The tray reads nothing from the data folder and writes no log.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gui/tray_model.h"

namespace velmora::gui {

// The lock file that keeps the tray to one process per user: in the user's
// runtime folder ($XDG_RUNTIME_DIR, else /run/user/<uid>, else the
// temporary folder with the uid in the file name).
std::filesystem::path tray_lock_path();
// Takes the lock for the rest of the process's life. False when another
// process holds it or it cannot be had (a file that is not ours included).
bool hold_tray_instance_lock();

// One `brief` request with the empty token, its outcome as the tray keeps it.
PollOutcome poll_brief_once(std::string_view api_address);
// The poller thread's body: polls at once and then 3 s after each poll has
// ended, storing every outcome in `cell`. Never returns.
[[noreturn]] void poll_brief_status(std::string api_address, std::shared_ptr<BriefCell> cell);

// Runs the tray until its icon is removed from the menu. Returns at once
// when another tray runs or when no window system can be reached.
// `window_args`: the options with which "Открыть Velmora Сеть" starts the
// window (see window_arguments).
void run_tray(const std::string& api_address, std::vector<std::string> window_args);

}  // namespace velmora::gui
