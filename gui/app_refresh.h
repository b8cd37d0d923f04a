#pragma once
// The window's view of the service: the status refresh that runs at start,
// after actions and every 2 s, and the texts of the participant rows.
#include <chrono>
#include <cstdint>
#include <string>

#include "gui/app_state.h"
#include "gui/app_window.h"

namespace velmora::gui {

inline constexpr std::chrono::milliseconds kRefreshPeriod{2000};
// Ticks that show the service's update text after an update action.
inline constexpr std::uint32_t kUpdateTextTicks = 15;

// Asks the service manager for the service's state and the node for its
// status, and writes the outcome into the window. Never fails: every problem
// ends as a text of the window.
void refresh_status(GuiState& state, AppWindow& window);

// One participant as a row of the window's list.
PeerItem make_peer_item(const core::api::PeerStatus& peer);

// "{} Б", "{:.1} КБ", "{:.1} МБ", "{:.2} ГБ" in powers of 1024.
std::string format_bytes(std::uint64_t n);

// The body of the 2-second timer: a refresh, then the automatic closing of
// the connect dialog and the update text.
void on_refresh_tick(GuiState& state, AppWindow& window);

}  // namespace velmora::gui
