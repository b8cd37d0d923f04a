#include "gui/app_start.h"

#include <QApplication>
#include <QMessageBox>
#include <QObject>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "gui/app_actions.h"
#include "gui/app_refresh.h"
#include "gui/qt_start.h"
#include "gui/tray.h"
#include "gui/tray_qt.h"
#include "platform/elevation.h"
#include "platform/paths.h"
#include "platform/user.h"
#include "vnet/core/config.h"

namespace velmora::gui {
namespace {

constexpr const char* kElevationHelper = "pkexec";
constexpr const char* kEnvProgram = "/usr/bin/env";
// What the elevated copy needs to reach the user's display.
constexpr const char* kDisplayVariables[] = {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"};

bool have_display() {
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

// While the window is being created, a fatal error of the UI platform (a
// display that cannot be reached) ends the program as a failed start.
void window_start_failed(const QString& first_line) {
  std::fprintf(stderr, "Error: интерфейс: %s\n", first_line.toUtf8().constData());
  std::fflush(stderr);
  std::_Exit(1);
}

void message_start_failed(const QString&) { std::_Exit(1); }

// The prompt for administrator rights cannot even be shown: say so (on the
// error stream, and in a message box where there is a display) and end
// with 1, since no window will come.
int report_no_elevation() {
  const std::string text(kNoElevationText);
  std::fprintf(stderr, "Error: %s\n", text.c_str());
  std::fflush(stderr);
  if (!have_display()) return 1;
  std::unique_ptr<QApplication> app;
  {
    QtStartGuard guard(message_start_failed, true);
    app = make_application();
  }
  QMessageBox box(QMessageBox::Critical, QStringLiteral("Velmora Сеть"), QString::fromStdString(text),
                  QMessageBox::Ok);
  if (tray_test_hook_enabled()) {
    // Test-only: the box is shown, reported and closed at once.
    box.show();
    QApplication::processEvents();
    std::printf("message: %s\n", box.text().toUtf8().constData());
    std::fflush(stdout);
    box.close();
    return 1;
  }
  box.exec();
  return 1;
}

int run_window(const GuiOptions& options) {
  // The program's Qt application; without any display AppWindow::create
  // reports the missing platform instead.
  std::optional<QtStartGuard> guard;
  guard.emplace(window_start_failed, false);
  std::unique_ptr<QApplication> app;
  if (have_display()) app = make_application();
  auto session = open_window(options, system_service_control(), system_clipboard());
  guard.reset();
  if (!session) {
    std::fprintf(stderr, "Error: %s\n", session.message().c_str());
    return 1;
  }
  auto ran = session.value()->window->run();
  session.value().reset();
  if (!ran) {
    std::fprintf(stderr, "Error: %s\n", ran.message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

bool has_admin_rights() { return platform::user::is_admin(); }

std::vector<std::string> elevation_command(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kElevationHelper, kEnvProgram};
  for (const char* name : kDisplayVariables) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') argv.push_back(std::string(name) + "=" + v);
  }
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

bool relaunch_elevated(const std::vector<std::string>& args) {
  std::string program;
  if (auto exe = platform::current_exe_path()) program = exe->string();
  // The helper asks whether its parent may be elevated, so the parent must
  // outlive the prompt: a child of ours starts it and waits for it, while
  // this process ends at once.
  return platform::elevation::start_helper(elevation_command(program, args));
}

WindowSession::WindowSession() : anchor_(std::make_unique<QObject>()) {}

WindowSession::~WindowSession() {
  if (timer) timer->stop();
  // Join results that arrive from now on are dropped.
  if (state && state->dispatcher) state->dispatcher->close();
  timer.reset();
  window.reset();
  state.reset();
  anchor_.reset();
}

Result<std::unique_ptr<WindowSession>> open_window(const GuiOptions& options,
                                                   std::shared_ptr<ServiceControl> services,
                                                   std::shared_ptr<Clipboard> clipboard) {
  std::optional<std::filesystem::path> data;
  if (options.data_dir) data = std::filesystem::path(*options.data_dir);
  const std::filesystem::path data_dir = core::data_dir_or_default(data);

  auto made = AppWindow::create();
  if (!made) return made.error();

  std::unique_ptr<WindowSession> session(new WindowSession());
  session->window = std::move(made.value());
  AppWindow& window = *session->window;

  auto state = std::make_shared<GuiState>();
  state->data_dir = data_dir;
  state->api_address = options.api_address;
  state->peer_model = std::make_shared<PeerModel>();
  state->services = std::move(services);
  state->clipboard = std::move(clipboard);
  state->dispatcher = std::make_shared<UiDispatcher>(session->anchor_.get());
  session->state = state;
  window.set_peers(state->peer_model);

  refresh_status(*state, window);
  bind_window_handlers(window, state);

  session->timer = std::make_unique<QTimer>();
  session->timer->setInterval(kRefreshPeriod);
  session->timer->setSingleShot(false);
  QObject::connect(session->timer.get(), &QTimer::timeout, [weak = window.weak(), state] {
    if (auto w = weak.upgrade()) on_refresh_tick(*state, *w);
  });
  session->timer->start();
  return session;
}

int run_gui(const std::vector<std::string>& args) {
  const GuiOptions options = parse_gui_options(args);
  if (options.tray) {
    run_tray(options.api_address, window_arguments(options));
    return 0;
  }
  if (!has_admin_rights()) {
    // Whatever the person answers at the prompt, this copy ends with 0;
    // only a prompt that cannot be shown is an error.
    if (!relaunch_elevated(args)) return report_no_elevation();
    return 0;
  }
  return run_window(options);
}

}  // namespace velmora::gui
