#pragma once
// Where the running program lives, and this computer's name.
#include <filesystem>
#include <optional>
#include <string>

namespace velmora::platform {

// The running program's executable file, when it can be determined.
std::optional<std::filesystem::path> current_exe_path();

// "wintun.dll" in the folder of the running program; the bare relative
// path "wintun.dll" when that folder cannot be determined. Never fails.
std::filesystem::path default_wintun_path();

// This device's name: the "COMPUTERNAME" environment variable when it is
// present and valid UTF-8, else the host name; empty when neither exists.
std::string computer_name();

}  // namespace velmora::platform
