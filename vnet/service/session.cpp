#include "vnet/service/session.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "platform/sessions.h"
#include "rt/log.h"

namespace velmora::service {

namespace {

constexpr const char* kTarget = "dravik::session";
constexpr auto kTrayDelay = std::chrono::seconds(5);

}  // namespace

void launch_tray_in_sessions_from(const std::filesystem::path& program) {
  const std::filesystem::path gui = program.parent_path() / kGuiProgramName;
  std::error_code ec;
  if (!std::filesystem::exists(gui, ec)) return;

  auto list = platform::sessions::enumerate_sessions();
  if (!list) {
    VLOG_WARN(kTarget, "значок в трее: список сеансов недоступен");
    return;
  }
  std::vector<std::uint32_t> ids;
  for (const auto& s : *list) {
    if (s.state == platform::sessions::SessionState::Active && s.id != 0) ids.push_back(s.id);
  }

  for (std::uint32_t id : ids) {
    int code = 0;
    auto token = platform::sessions::query_user_token(id, &code);
    if (!token) {
      VLOG_WARN(kTarget, "значок в трее, сеанс {}: {}", id, "нет маркера пользователя (" + token.message() + ")");
      continue;
    }
    auto env = platform::sessions::create_environment_block(*token, false);
    std::optional<std::vector<std::string>> environment;
    if (env) environment = std::move(*env);
    const std::vector<std::string> argv = {gui.string(), "--tray"};
    auto started = platform::sessions::create_process_as_user(*token, gui, argv, environment, gui.parent_path(), &code);
    if (!started) {
      VLOG_WARN(kTarget, "значок в трее, сеанс {}: {}", id, "запуск: " + started.message());
      continue;
    }
    VLOG_INFO(kTarget, "значок в трее запущен в сеансе {}", id);
  }
}

void launch_tray_in_sessions() {
  auto exe = platform::current_exe_path();
  if (!exe) return;
  launch_tray_in_sessions_from(*exe);
}

void start_tray_thread() {
  // An exception leaving a thread function would end the process, so the inner catch swallows it;
  // the outer one covers a thread that cannot be created.
  try {
    std::thread([] {
      try {
        std::this_thread::sleep_for(kTrayDelay);
        launch_tray_in_sessions();
      } catch (...) {
      }
    }).detach();
  } catch (...) {
  }
}

}  // namespace velmora::service
