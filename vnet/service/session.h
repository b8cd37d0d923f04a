#pragma once
// Starting the tray ("dravik-gui --tray") in every active user session, as
// that session's user. Called by the node in service mode, on a thread of
// its own.
#include <filesystem>

namespace velmora::service {

inline constexpr const char* kGuiProgramName = "dravik-gui";

// Starts the tray once in every active user session but session 0.
// Failures end in a log line (target "dravik::session") or in silence,
// never in an error to the caller; one session's failure never stops the
// others.
void launch_tray_in_sessions();
// The same for a program at `program`: the GUI is "dravik-gui" in its folder.
void launch_tray_in_sessions_from(const std::filesystem::path& program);

// Starts a detached thread that waits 5 s and then calls
// `launch_tray_in_sessions`; nobody waits for it.
void start_tray_thread();

}  // namespace velmora::service
