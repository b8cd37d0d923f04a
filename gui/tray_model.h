#pragma once
// The tray's state and decisions, apart from the toolkit: the shared poll
// result, the status text and icon choice, the popup menu's entries, and the
// controller that turns ticks and menu choices into calls on the tray shell
// (icon, tooltip, balloon, clipboard, program start).
//
// Everything but BriefCell belongs to the tray's UI thread.
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vnet/core/records.h"

namespace velmora::gui {

// The outcome of one poll: the service's short status, or nothing when
// there is none (no answer, a refusal, or a reply without it).
using PollOutcome = std::optional<core::api::Brief>;

// The cell that the poller writes and the UI thread copies from. The lock is
// held only to replace or to copy the value.
class BriefCell {
 public:
  PollOutcome snapshot() const;
  void store(PollOutcome value);

 private:
  mutable std::mutex mu_;
  PollOutcome value_;  // a failure until the first poll has ended
};

struct TrayStatus {
  bool ok = false;  // colour icon when true, grey when false
  std::string text;
};
// The tooltip and menu header for a poll outcome.
TrayStatus tray_status_text(const PollOutcome& snapshot);

// Capacities, in UTF-16 units with the terminating 0, of the tooltip and of
// the balloon's text and title.
inline constexpr std::size_t kTipUnits = 128;
inline constexpr std::size_t kInfoUnits = 256;
inline constexpr std::size_t kInfoTitleUnits = 64;
// The longest start of `text` that takes at most capacity - 1 UTF-16 units.
// A character that needs two units is never split: it goes as a whole.
std::string cut_to_units(std::string_view text, std::size_t capacity);

// Menu command identifiers.
inline constexpr int kMenuNone = 0;
inline constexpr int kMenuOpen = 1;
inline constexpr int kMenuRemove = 2;
inline constexpr int kMenuCopyOwn = 100;
inline constexpr int kMenuCopyPeerFirst = 200;
inline constexpr std::size_t kMenuMaxPeers = 50;

struct MenuEntry {
  bool separator = false;
  std::string text;  // plain text, as shown
  int id = kMenuNone;
  bool grayed = false;
  bool is_default = false;
  bool operator==(const MenuEntry&) const = default;
};

struct TrayMenu {
  std::vector<MenuEntry> entries;
  // The addresses behind the copy entries: position 0 this computer's,
  // position i + 1 that of participant entry i.
  std::vector<std::string> ips;
};
TrayMenu build_tray_menu(const PollOutcome& snapshot);

// The address behind a copy entry of the menu whose addresses are `ips`.
std::optional<std::string> lookup_menu_ip(const std::vector<std::string>& ips, int id);

// A menu label for the toolkit, which reads "&" as a mnemonic marker: every
// "&" doubled, so texts from other devices show as they are.
std::string escape_menu_text(std::string_view text);

// What the controller needs of the notification area and the desktop.
class TrayShell {
 public:
  virtual ~TrayShell() = default;
  virtual void add_icon(bool colour, const std::string& tip) = 0;
  virtual void modify_icon(bool colour, const std::string& tip) = 0;
  virtual void show_balloon(const std::string& title, const std::string& text) = 0;
  virtual void delete_icon() = 0;
  virtual bool write_clipboard_text(const std::string& text) = 0;
  // Starts a program with an argument vector (no shell), without waiting;
  // false when it could not be started.
  virtual bool start_program(const std::string& program, const std::vector<std::string>& args) = 0;
  // Ends the tray's event loop.
  virtual void quit() = 0;
};

class TrayController {
 public:
  // `program`: the running program's own path (empty when unknown);
  // `window_args`: the options the window is started with.
  TrayController(TrayShell& shell, std::shared_ptr<const BriefCell> cell, std::string program,
                 std::vector<std::string> window_args);

  // Shows the latest poll outcome; `add` puts the icon (back) into the
  // notification area. Without `add`, an unchanged icon and text make no
  // shell call.
  void refresh_tray_icon(bool add);
  // The menu for the current poll outcome; remembers its addresses for the
  // copy entries, replacing those of the previous menu.
  TrayMenu open_menu();
  // Acts on the entry chosen in the last menu (kMenuNone: dismissed).
  void menu_chosen(int id);
  void open_main_window();

 private:
  void modify_tray_icon(bool add, bool ok, const std::string& text);

  TrayShell& shell_;
  std::shared_ptr<const BriefCell> cell_;
  std::string program_;
  std::vector<std::string> window_args_;
  std::string tooltip_;             // the text last handed to the shell, uncut
  std::optional<bool> status_;      // unset until the first refresh
  std::vector<std::string> menu_ips_;
};

}  // namespace velmora::gui
