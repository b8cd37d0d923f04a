#include "gui/tray.h"

#include <QApplication>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "gui/qt_start.h"
#include "gui/tray_qt.h"
#include "platform/paths.h"
#include "platform/single_instance.h"
#include "platform/user.h"
#include "vnet/control/api_client.h"

namespace velmora::gui {

namespace {

constexpr auto kPollInterval = std::chrono::seconds(3);
constexpr auto kStartPause = std::chrono::milliseconds(300);
constexpr int kRefreshMs = 2000;

// The tray's shared poll result, published before the poller starts and
// kept for the life of the process.
std::shared_ptr<BriefCell> g_shared;

bool have_window_system() {
  return !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") || !qEnvironmentVariableIsEmpty("DISPLAY") ||
         !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

void tray_start_failed(const QString&) { std::_Exit(0); }

}  // namespace

std::filesystem::path tray_lock_path() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && xdg[0] == '/') return std::filesystem::path(xdg) / "ZudiduvIziTray.lock";
  const std::filesystem::path run_user = "/run/user/" + std::to_string(platform::user::real_id());
  std::error_code ec;
  if (std::filesystem::is_directory(run_user, ec)) return run_user / "ZudiduvIziTray.lock";
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec || tmp.empty()) tmp = "/tmp";
  return tmp / ("ZudiduvIziTray-" + std::to_string(platform::user::real_id()) + ".lock");
}

bool hold_tray_instance_lock() {
  // The window started from the tray does not carry the lock.
  return platform::single_instance::hold_lock(tray_lock_path());
}

PollOutcome poll_brief_once(std::string_view api_address) {
  auto r = control::send_control_command(api_address, "", core::api::Cmd{core::api::cmd::Brief{}});
  if (!r.ok() || !r->ok || !r->brief) return std::nullopt;
  return std::move(*r->brief);
}

void poll_brief_status(std::string api_address, std::shared_ptr<BriefCell> cell) {
  for (;;) {
    cell->store(poll_brief_once(api_address));
    std::this_thread::sleep_for(kPollInterval);
  }
}

void run_tray(const std::string& api_address, std::vector<std::string> window_args) {
  if (!hold_tray_instance_lock()) return;

  auto cell = std::make_shared<BriefCell>();
  g_shared = cell;
  std::thread(poll_brief_status, api_address, std::move(cell)).detach();
  std::this_thread::sleep_for(kStartPause);

  if (!have_window_system()) return;
  std::unique_ptr<QApplication> owned;
  {
    // A window system that cannot be reached ends the tray quietly, as a
    // tray window that cannot be made does.
    QtStartGuard guard(tray_start_failed, true);
    owned = make_application();
  }
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
  // The tray has no window of its own; closing a dialog must not end it.
  QApplication::setQuitOnLastWindowClosed(false);

  {
    QtTrayShell shell(make_tray_icons());
    std::string program;
    if (auto exe = platform::current_exe_path()) program = exe->string();
    TrayController controller(shell, g_shared, std::move(program), std::move(window_args));
    shell.attach(&controller);
    controller.refresh_tray_icon(true);

    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&controller] { controller.refresh_tray_icon(false); });
    timer.start(kRefreshMs);
    QCoreApplication::exec();
  }
}

}  // namespace velmora::gui
