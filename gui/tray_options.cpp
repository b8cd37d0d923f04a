/*
 * Reads the GUI's argument vector into options and builds the shorter vector for a window started
 * later, which leaves out the tray flag.
 */
#include "gui/tray_options.h"

namespace velmora::gui {

GuiOptions parse_gui_options(const std::vector<std::string>& args) {
  GuiOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--api") {
      // The value is taken whatever it looks like: in "--api --tray" the second word becomes the
      // address and tray stays false.
      if (i + 1 < args.size()) o.api_address = args[++i];
    } else if (a == "--data") {
      if (i + 1 < args.size())
        o.data_dir = args[++i];
      else
        o.data_dir.reset();
    } else if (a == "--tray") {
      o.tray = true;
    }
  }
  return o;
}

std::vector<std::string> window_arguments(const GuiOptions& o) {
  std::vector<std::string> out;
  if (o.data_dir) {
    out.push_back("--data");
    out.push_back(*o.data_dir);
  }
  if (o.api_address != kDefaultApiAddress) {
    out.push_back("--api");
    out.push_back(o.api_address);
  }
  return out;
}

}  // namespace velmora::gui
