#include "vnet/service/svcctl.h"

#include <fmt/format.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "platform/file_status.h"
#include "velmora/build_config.h"

namespace velmora::service {

namespace scm = platform::scm;

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kInstallManagerRights = scm::SC_MANAGER_CONNECT | scm::SC_MANAGER_CREATE_SERVICE;
// Installing starts nothing, yet SERVICE_START is needed: Windows demands it of a handle that sets
// restart as a failure action.
constexpr std::uint32_t kInstallServiceRights = scm::SERVICE_START | scm::SERVICE_QUERY_STATUS | scm::SERVICE_CHANGE_CONFIG;
constexpr int kStopPolls = 150;

}  // namespace

std::string relay_host(std::string_view url) {
  if (auto p = url.find("://"); p != std::string_view::npos) url.remove_prefix(p + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  // An IPv6 host has colons of its own, so the brackets delimit it and not the first colon: in
  // "[::1]:443" the closing bracket is at index 4, and the 3 characters from index 1 give "::1".
  if (url.starts_with('[')) {
    auto close = url.find(']');
    return std::string(url.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return std::string(url.substr(0, url.find(':')));
}

std::string service_description() {
  return "Виртуальная сеть Velmora: адаптер «Velmora» и связь с участниками напрямую или через " +
         relay_host(VELMORA_DEFAULT_RELAY_URL) + ".";
}

// The period is in seconds and the delays in milliseconds. After the third failure within the
// period Windows repeats the last action, so later restarts also come after 30 s.
scm::FailureActions service_failure_actions() {
  scm::FailureActions fa;
  fa.reset_period_s = 86400;
  fa.actions = {{scm::SC_ACTION_RESTART, 5000}, {scm::SC_ACTION_RESTART, 10000}, {scm::SC_ACTION_RESTART, 30000}};
  return fa;
}

std::optional<std::string> service_state_word(std::uint32_t state) {
  switch (state) {
    case scm::SERVICE_STOPPED: return "остановлена";
    case scm::SERVICE_START_PENDING: return "запускается";
    case scm::SERVICE_STOP_PENDING: return "останавливается";
    case scm::SERVICE_RUNNING: return "работает";
    // The three pause-related states share one word; a code outside the list gives no value.
    case scm::SERVICE_CONTINUE_PENDING:
    case scm::SERVICE_PAUSE_PENDING:
    case scm::SERVICE_PAUSED: return "приостановлена";
    default: return std::nullopt;
  }
}

Result<scm::ScManager> open_service_manager(std::uint32_t access) {
  auto m = scm::open_sc_manager(access);
  if (!m) return m.error().prefixed("диспетчер служб");
  return m;
}

// Can be repeated: an existing service gets the new command line, type and start mode instead of a
// second entry. A failure after that point leaves the service registered, since nothing is rolled
// back.
Status install_service(const fs::path& program, const std::vector<std::string>& args) {
  auto manager = open_service_manager(kInstallManagerRights);
  if (!manager) return manager.error();
  const std::string binary_path = scm::build_command_line(program.string(), args);
  scm::ScService service;
  // Any failed open leads to create_service, not just a missing service; if that fails as well,
  // its error is the one returned.
  if (auto existing = scm::open_service(*manager, kServiceName, kInstallServiceRights)) {
    service = std::move(*existing);
    if (auto ok = scm::change_service_config(service, scm::SERVICE_WIN32_OWN_PROCESS, scm::SERVICE_AUTO_START,
                                             scm::SERVICE_ERROR_NORMAL, binary_path, kServiceDisplayName);
        !ok) {
      return ok.error().prefixed("обновление службы");
    }
  } else {
    auto created = scm::create_service(*manager, kServiceName, kServiceDisplayName, kInstallServiceRights,
                                       scm::SERVICE_WIN32_OWN_PROCESS, scm::SERVICE_AUTO_START,
                                       scm::SERVICE_ERROR_NORMAL, binary_path);
    if (!created) return created.error().prefixed("установка службы");
    service = std::move(*created);
  }
  (void)scm::change_service_description(service, service_description());
  if (auto ok = scm::change_service_failure_actions(service, service_failure_actions()); !ok) {
    return ok.error().prefixed("действия при сбое");
  }
  (void)scm::change_service_failure_actions_flag(service, true);
  return {};
}

Status uninstall_service() {
  // A service that does not stop is removed all the same (it goes once it
  // has stopped), but that is no success to report.
  const Status stopped = stop_service();
  // The stop's result is held back until the deletion is done. For a service that does not exist
  // the stop fails too, but the return below drops that error and reports success.
  auto manager = open_service_manager(scm::SC_MANAGER_CONNECT);
  if (!manager) return manager.error();
  auto service = scm::open_service(*manager, kServiceName, scm::DELETE);
  if (!service) {
    // Nothing to remove only when there is no such service; a refusal is
    // a failure, not a success.
    if (scm::last_error() == scm::ERROR_SERVICE_DOES_NOT_EXIST) return {};
    return service.error().prefixed("удаление службы");
  }
  if (auto ok = scm::delete_service(*service); !ok) {
    // A service already marked for deletion by an earlier call counts as deleted, so repeating the
    // removal is no error.
    if (scm::last_error() != scm::ERROR_SERVICE_MARKED_FOR_DELETE) return ok.error().prefixed("удаление службы");
  }
  if (!stopped) return stopped.error().prefixed("служба помечена к удалению, но ещё работает");
  return {};
}

Status start_service() {
  auto manager = open_service_manager(scm::SC_MANAGER_CONNECT);
  if (!manager) return manager.error();
  auto service = scm::open_service(*manager, kServiceName, scm::SERVICE_START | scm::SERVICE_QUERY_STATUS);
  if (!service) return service.error().prefixed("служба не установлена");
  // Only RUNNING skips the start; in another state, or when the query fails, the start request is
  // sent and its result decides.
  if (auto st = scm::query_service_status(*service); st && st->status.current_state == scm::SERVICE_RUNNING) {
    return {};
  }
  if (auto ok = scm::start_service(*service); !ok) return ok.error().prefixed("запуск службы");
  return {};
}

Status stop_service() {
  auto manager = open_service_manager(scm::SC_MANAGER_CONNECT);
  if (!manager) return manager.error();
  auto service = scm::open_service(*manager, kServiceName, scm::SERVICE_STOP | scm::SERVICE_QUERY_STATUS);
  if (!service) return service.error().prefixed("служба не установлена");
  auto st = scm::query_service_status(*service);
  // A failed query ends the call as success here, just as STOPPED does, and the loop below treats
  // it the same way.
  if (!st || st->status.current_state == scm::SERVICE_STOPPED) return {};
  if (auto sent = scm::control_service(*service, scm::SERVICE_CONTROL_STOP); !sent) {
    return sent.error().prefixed("остановка службы");
  }
  // 150 polls with 100 ms between them make the 15 s of the error text. The state is read before
  // each sleep, so a service that stops quickly is noticed without waiting out the limit.
  for (int i = 0; i < kStopPolls; ++i) {
    auto now = scm::query_service_status(*service);
    if (!now || now->status.current_state == scm::SERVICE_STOPPED) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return make_error("служба не остановилась за 15 с");
}

std::optional<std::string> query_service_state() {
  auto manager = scm::open_sc_manager(scm::SC_MANAGER_CONNECT);
  if (!manager) return std::nullopt;
  auto service = scm::open_service(*manager, kServiceName, scm::SERVICE_QUERY_STATUS);
  if (!service) return std::nullopt;
  auto st = scm::query_service_status(*service);
  if (!st) return std::nullopt;
  return service_state_word(st->status.current_state);
}

std::vector<std::string> service_run_args(const std::optional<fs::path>& data) {
  std::vector<std::string> args = {"service", "run"};
  if (data) {
    // The service starts in another folder: a relative folder would name
    // a different place there.
    std::error_code ec;
    // Resolved against the caller's current folder: from "/srv/app", "../data" becomes
    // "/srv/app/../data" and, normalized, "/srv/data". If that fails, the folder is registered as
    // it was given.
    fs::path absolute = fs::absolute(*data, ec);
    args.push_back("--data");
    args.push_back(ec ? data->string() : absolute.lexically_normal().string());
  }
  return args;
}

std::optional<std::string> program_folder_warning(const fs::path& program) {
  const fs::path folder = program.parent_path();
  const auto st = platform::file_status::of_target(folder);
  if (!st) return std::nullopt;
  if (st->owned_by_admin && (st->mode & 0022) == 0) return std::nullopt;  // group and others may not write
  return fmt::format("предупреждение: папку программы {} могут менять не только администраторы — служба запустит "
                     "то, что в ней окажется",
                     folder.string());
}

}  // namespace velmora::service
