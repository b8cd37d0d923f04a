#pragma once
// The dravik-gui command line and the arguments with which the tray starts
// the window later.
#include <optional>
#include <string>
#include <vector>

namespace velmora::gui {

inline constexpr const char* kDefaultApiAddress = "127.0.0.1:47310";

struct GuiOptions {
  std::string api_address = kDefaultApiAddress;
  std::optional<std::string> data_dir;  // as typed
  bool tray = false;
};

// Reads the arguments after the program name from left to right: "--api X",
// "--data X", "--tray"; everything else is skipped. "--api" without a value
// keeps the address, "--data" without one forgets an earlier folder.
GuiOptions parse_gui_options(const std::vector<std::string>& args);

// The options that the window started from the tray receives: "--data" and
// the folder when one was given, then "--api" and the address when it is
// not the default one. Never "--tray". Handed to the new process as an
// argument vector, so a folder with blanks or quotes arrives unchanged.
std::vector<std::string> window_arguments(const GuiOptions& o);

}  // namespace velmora::gui
