#pragma once
// The handlers of the main window's seven callbacks, the worker that joins
// another device's invite, and the key finder of the key input.
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "gui/app_state.h"
#include "gui/app_window.h"

namespace velmora::gui {

// Every handler reports in the window's status line, each message replacing
// the previous one. They run on the UI thread and block it for their
// service calls, except the join, which runs on a worker thread.
void on_add_peer(GuiState& state, AppWindow& window, const std::string& text, const std::string& name);
void on_remove_peer(GuiState& state, AppWindow& window, const std::string& key);
void on_copy_text(Clipboard& clipboard, AppWindow& window, const std::string& text);
void on_paste(Clipboard& clipboard, AppWindow& window);
void on_restart_service(GuiState& state, AppWindow& window);
void on_check_update(GuiState& state, AppWindow& window);
void on_new_invite(GuiState& state, AppWindow& window);

// Installs the seven handlers on the window (copy, paste, invite, add,
// remove, update, restart). Each holds a weak handle of the window and does
// nothing once the window is gone or off the UI thread.
void bind_window_handlers(AppWindow& window, const std::shared_ptr<GuiState>& state);

// True when the text, its ASCII letters lower-cased, holds
// "zudiduvizi://pair?": an invite link rather than a key.
bool is_invite_text(std::string_view text);

// The first run of 64 hexadecimal digits in the text, lower-cased; when
// there is none, the text trimmed of white space.
std::string extract_key(std::string_view text);

// What the join worker takes with it: copies only.
struct PairingJob {
  std::string api_address;
  std::string token;
  platform::user::Id token_owner = 0;
  std::string link;
  WeakAppWindow window;
  std::shared_ptr<UiDispatcher> dispatcher;
};

struct PairingSuccess {
  std::string addr;
};
struct PairingFailure {
  std::string error;
};
using PairingOutcome = std::variant<PairingSuccess, PairingFailure>;

// The worker's body: one `join` exchange, its outcome posted to the UI
// thread (dropped when the window's side is gone).
void run_pairing_worker(PairingJob job);
// On the UI thread: ends the busy state and reports the outcome.
void show_pairing_result(AppWindow& window, const PairingOutcome& outcome);

}  // namespace velmora::gui
