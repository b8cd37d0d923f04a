#pragma once
// The tray shell on Qt: QSystemTrayIcon for the icon, tooltip and balloon,
// a QMenu built afresh for every click, the Qt clipboard and detached
// process start.
#include <QIcon>
#include <QSystemTrayIcon>
#include <QTimer>
#include <functional>
#include <memory>

#include "gui/tray_model.h"

class QMenu;
class QSocketNotifier;

namespace velmora::gui {

// The colour and the grey tray icon, drawn from the program's logo in the
// small sizes the notification area uses.
struct TrayIcons {
  QIcon colour;
  QIcon grey;
};
TrayIcons make_tray_icons();

// The popup menu for a menu model; every action carries its identifier as
// its data (the header and separators 0).
std::unique_ptr<QMenu> make_tray_qmenu(const TrayMenu& m);

// Test-only: set "DRAVIK_GUI_TEST_HOOK" to make the tray report its icon,
// tooltip, menus and balloons on standard output and accept "choose <id>"
// lines on standard input, which open the menu as a click does and pick
// the entry with that identifier. Nothing in the product sets it.
bool tray_test_hook_enabled();

// Tells a single left click on the icon from a double click. The menu that
// a first click opened at once would run its modal loop and take the second
// click, so a double click could never open the window: a left click opens
// the menu only once the double-click interval has passed without a double
// click; a double click opens the window alone. A right click opens the
// menu at once.
class TrayClickSorter {
 public:
  TrayClickSorter(std::function<void()> open_menu, std::function<void()> open_window, int interval_ms);
  void activated(QSystemTrayIcon::ActivationReason reason);

 private:
  std::function<void()> open_menu_;
  std::function<void()> open_window_;
  QTimer wait_;
};

class QtTrayShell final : public TrayShell {
 public:
  explicit QtTrayShell(TrayIcons icons);
  ~QtTrayShell() override;
  // Connects the icon's clicks to the controller; call once.
  void attach(TrayController* controller);

  void add_icon(bool colour, const std::string& tip) override;
  void modify_icon(bool colour, const std::string& tip) override;
  void show_balloon(const std::string& title, const std::string& text) override;
  void delete_icon() override;
  bool write_clipboard_text(const std::string& text) override;
  bool start_program(const std::string& program, const std::vector<std::string>& args) override;
  void quit() override;

 private:
  void on_activated(QSystemTrayIcon::ActivationReason reason);
  void popup_menu(int pick);  // pick: test hook's entry, or -1
  void on_hook_input();
  void report(const std::string& line) const;

  TrayIcons icons_;
  QSystemTrayIcon icon_;
  TrayController* controller_ = nullptr;
  std::unique_ptr<TrayClickSorter> clicks_;
  bool hook_ = false;
  std::unique_ptr<QSocketNotifier> hook_input_;
  std::string hook_buffer_;
};

}  // namespace velmora::gui
