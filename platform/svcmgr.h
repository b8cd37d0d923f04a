#pragma once
// The service control manager, at the level of its calls: open the manager,
// create, change, open, start, control, query and delete a service, and on
// the service's side the dispatcher, the control handler registration and
// the status reports.
//
// Linux backend: a registry folder (VELMORA_SCM_DIR, else
// /var/lib/velmora-scm) with one folder per service holding its stored
// configuration and its last status report, and a supervisor process per
// running service (the helper program "velmora-scm") that starts the stored
// command line, carries controls to the service's handler and its answer
// back, records every status report and applies the failure actions.
//
// Every call returns a result; a failed call's error text is
// "IO error in winapi call", and `last_error()` gives the code of the most
// recent failure on the calling thread (the ERROR_* values below).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rt/result.h"

namespace velmora::platform::scm {

// ---- codes ----

// Error codes.
inline constexpr std::uint32_t NO_ERROR = 0;
inline constexpr std::uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr std::uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr std::uint32_t ERROR_INVALID_HANDLE = 6;
inline constexpr std::uint32_t ERROR_INVALID_DATA = 13;
inline constexpr std::uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr std::uint32_t ERROR_INVALID_NAME = 123;
inline constexpr std::uint32_t ERROR_CALL_NOT_IMPLEMENTED = 120;
inline constexpr std::uint32_t ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
inline constexpr std::uint32_t ERROR_SERVICE_NO_THREAD = 1054;
inline constexpr std::uint32_t ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr std::uint32_t ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr std::uint32_t ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
inline constexpr std::uint32_t ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr std::uint32_t ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
inline constexpr std::uint32_t ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
inline constexpr std::uint32_t ERROR_SERVICE_EXISTS = 1073;
inline constexpr std::uint32_t ERROR_INVALID_SERVICE_CONTROL = 1052;

// Service types, start types, error control.
inline constexpr std::uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr std::uint32_t SERVICE_AUTO_START = 2;
inline constexpr std::uint32_t SERVICE_DEMAND_START = 3;
inline constexpr std::uint32_t SERVICE_DISABLED = 4;
inline constexpr std::uint32_t SERVICE_ERROR_NORMAL = 1;
inline constexpr std::uint32_t SERVICE_NO_CHANGE = 0xffffffff;

// States.
inline constexpr std::uint32_t SERVICE_STOPPED = 1;
inline constexpr std::uint32_t SERVICE_START_PENDING = 2;
inline constexpr std::uint32_t SERVICE_STOP_PENDING = 3;
inline constexpr std::uint32_t SERVICE_RUNNING = 4;
inline constexpr std::uint32_t SERVICE_CONTINUE_PENDING = 5;
inline constexpr std::uint32_t SERVICE_PAUSE_PENDING = 6;
inline constexpr std::uint32_t SERVICE_PAUSED = 7;

// Controls accepted.
inline constexpr std::uint32_t SERVICE_ACCEPT_STOP = 0x1;
inline constexpr std::uint32_t SERVICE_ACCEPT_PAUSE_CONTINUE = 0x2;
inline constexpr std::uint32_t SERVICE_ACCEPT_SHUTDOWN = 0x4;
inline constexpr std::uint32_t SERVICE_ACCEPT_PARAMCHANGE = 0x8;
inline constexpr std::uint32_t SERVICE_ACCEPT_PRESHUTDOWN = 0x100;

// Controls.
inline constexpr std::uint32_t SERVICE_CONTROL_STOP = 1;
inline constexpr std::uint32_t SERVICE_CONTROL_PAUSE = 2;
inline constexpr std::uint32_t SERVICE_CONTROL_CONTINUE = 3;
inline constexpr std::uint32_t SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr std::uint32_t SERVICE_CONTROL_SHUTDOWN = 5;
inline constexpr std::uint32_t SERVICE_CONTROL_PARAMCHANGE = 6;
inline constexpr std::uint32_t SERVICE_CONTROL_PRESHUTDOWN = 0x0F;

// Manager rights.
inline constexpr std::uint32_t SC_MANAGER_CONNECT = 0x1;
inline constexpr std::uint32_t SC_MANAGER_CREATE_SERVICE = 0x2;
inline constexpr std::uint32_t SC_MANAGER_ENUMERATE_SERVICE = 0x4;
// Service rights.
inline constexpr std::uint32_t SERVICE_QUERY_CONFIG = 0x1;
inline constexpr std::uint32_t SERVICE_CHANGE_CONFIG = 0x2;
inline constexpr std::uint32_t SERVICE_QUERY_STATUS = 0x4;
inline constexpr std::uint32_t SERVICE_START = 0x10;
inline constexpr std::uint32_t SERVICE_STOP = 0x20;
inline constexpr std::uint32_t SERVICE_PAUSE_CONTINUE = 0x40;
inline constexpr std::uint32_t SERVICE_INTERROGATE = 0x80;
inline constexpr std::uint32_t SERVICE_USER_DEFINED_CONTROL = 0x100;
inline constexpr std::uint32_t DELETE = 0x10000;

// Failure action types.
inline constexpr std::uint32_t SC_ACTION_NONE = 0;
inline constexpr std::uint32_t SC_ACTION_RESTART = 1;

// The text of every failed call.
inline constexpr const char* kCallFailedText = "IO error in winapi call";

// The code of the most recent failed call on this thread.
std::uint32_t last_error();

// ---- records ----

struct ServiceStatus {
  std::uint32_t service_type = SERVICE_WIN32_OWN_PROCESS;
  std::uint32_t current_state = SERVICE_STOPPED;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_specific_exit_code = 0;
  std::uint32_t check_point = 0;
  std::uint32_t wait_hint = 0;
  bool operator==(const ServiceStatus&) const = default;
};

// QueryServiceStatusEx: the status and the service's process (0 when none).
struct ServiceStatusProcess {
  ServiceStatus status;
  std::uint32_t process_id = 0;
};

struct ScAction {
  std::uint32_t type = SC_ACTION_NONE;
  std::uint32_t delay_ms = 0;
  bool operator==(const ScAction&) const = default;
};

struct FailureActions {
  std::uint32_t reset_period_s = 0;
  std::string reboot_msg;
  std::string command;
  std::vector<ScAction> actions;
  bool operator==(const FailureActions&) const = default;
};

// The stored configuration of one service (QueryServiceConfig and
// QueryServiceConfig2 together).
struct ServiceConfig {
  std::uint32_t service_type = SERVICE_WIN32_OWN_PROCESS;
  std::uint32_t start_type = SERVICE_DEMAND_START;
  std::uint32_t error_control = SERVICE_ERROR_NORMAL;
  std::string binary_path;
  std::string display_name;
  std::string account = "LocalSystem";
  std::string description;
  FailureActions failure_actions;
  bool failure_actions_on_non_crash_failures = false;
  bool operator==(const ServiceConfig&) const = default;
};

// ---- handles ----

// A manager handle (OpenSCManager). Closing is the destructor.
class ScManager {
 public:
  ScManager() = default;
  const std::filesystem::path& registry() const { return registry_; }
  std::uint32_t access() const { return access_; }
  explicit operator bool() const { return !registry_.empty(); }

 private:
  friend Result<ScManager> open_sc_manager(std::uint32_t);
  std::filesystem::path registry_;
  std::uint32_t access_ = 0;
};

// A service handle (OpenService, CreateService).
class ScService {
 public:
  ScService() = default;
  const std::string& name() const { return name_; }
  std::uint32_t access() const { return access_; }
  const std::filesystem::path& folder() const { return folder_; }
  explicit operator bool() const { return !name_.empty(); }

 private:
  friend Result<ScService> open_service(const ScManager&, std::string_view, std::uint32_t);
  friend Result<ScService> create_service(const ScManager&, std::string_view, std::string_view, std::uint32_t,
                                          std::uint32_t, std::uint32_t, std::uint32_t, std::string_view);
  std::string name_;
  std::filesystem::path folder_;
  std::uint32_t access_ = 0;
};

// ---- manager side ----

// The registry folder: VELMORA_SCM_DIR when set, else /var/lib/velmora-scm.
std::filesystem::path registry_dir();

// OpenSCManager on the local computer. Rights beyond connecting and
// enumerating need root; the registry folder must belong to root and be
// closed to writes by others. Asking for CREATE_SERVICE creates the folder
// when it is missing.
Result<ScManager> open_sc_manager(std::uint32_t access);

// CreateServiceW (no load order group, dependencies or account: LocalSystem).
Result<ScService> create_service(const ScManager& manager, std::string_view name, std::string_view display_name,
                                 std::uint32_t access, std::uint32_t service_type, std::uint32_t start_type,
                                 std::uint32_t error_control, std::string_view binary_path);

// OpenServiceW.
Result<ScService> open_service(const ScManager& manager, std::string_view name, std::uint32_t access);

// ChangeServiceConfigW: SERVICE_NO_CHANGE for numbers and nullopt for texts
// leave a field as it is.
Status change_service_config(const ScService& service, std::uint32_t service_type, std::uint32_t start_type,
                             std::uint32_t error_control, std::optional<std::string_view> binary_path,
                             std::optional<std::string_view> display_name);
// ChangeServiceConfig2W with SERVICE_CONFIG_DESCRIPTION,
// SERVICE_CONFIG_FAILURE_ACTIONS and SERVICE_CONFIG_FAILURE_ACTIONS_FLAG.
Status change_service_description(const ScService& service, std::string_view description);
Status change_service_failure_actions(const ScService& service, const FailureActions& actions);
Status change_service_failure_actions_flag(const ScService& service, bool on_non_crash_failures);

// QueryServiceConfigW + QueryServiceConfig2W (needs SERVICE_QUERY_CONFIG).
Result<ServiceConfig> query_service_config(const ScService& service);

// StartServiceW: returns once the service process has connected to the
// dispatcher, without waiting for it to report RUNNING.
Status start_service(const ScService& service, std::span<const std::string> args = {});

// ControlService: the service's status after its handler has answered.
Result<ServiceStatus> control_service(const ScService& service, std::uint32_t control);

// QueryServiceStatusEx.
Result<ServiceStatusProcess> query_service_status(const ScService& service);

// The system's notice that it is going down: the service's supervisor
// sends it the Shutdown control (Stop where it accepts only that), starts it
// no more and ends once it has stopped. Needs SERVICE_STOP; fails with
// ERROR_SERVICE_NOT_ACTIVE when no supervisor runs.
Status notify_shutdown(const ScService& service);

// The names of the registry's services, in byte order.
Result<std::vector<std::string>> enum_services(const ScManager& manager);

// DeleteService: a stopped service is removed at once; a running one is
// marked and removed when it stops.
Status delete_service(const ScService& service);

// ---- service side ----

// The service's entry (ServiceMain): the start arguments, the service name
// first.
using ServiceMainFunction = void (*)(std::vector<std::string> args);
struct ServiceTableEntry {
  std::string name;
  ServiceMainFunction main = nullptr;
};

// HandlerEx: called on the dispatcher's (the main) thread.
using HandlerFunction = std::uint32_t (*)(std::uint32_t control, std::uint32_t event_type, void* event_data,
                                          void* context);

class StatusHandle {
 public:
  StatusHandle() = default;
  explicit StatusHandle(std::uint64_t id) : id_(id) {}
  std::uint64_t id() const { return id_; }
  explicit operator bool() const { return id_ != 0; }

 private:
  std::uint64_t id_ = 0;
};

// StartServiceCtrlDispatcherW: connects to the supervisor that started this
// process, runs the service's main function on a thread of its own,
// delivers controls to its handler on the calling thread, and returns once
// the service has stopped. Fails with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
// when the process was not started by the manager.
Status start_service_ctrl_dispatcher(std::span<const ServiceTableEntry> table);

// RegisterServiceCtrlHandlerExW.
Result<StatusHandle> register_service_ctrl_handler_ex(std::string_view name, HandlerFunction handler, void* context);

// SetServiceStatus.
Status set_service_status(StatusHandle handle, const ServiceStatus& status);

// ---- command lines ----

// One argument quoted by the usual Windows command-line rules (quoted when
// empty or holding blanks or quotes; backslashes before a quote doubled).
std::string quote_command_line_arg(std::string_view arg);
// The program and its arguments joined by blanks, each element quoted.
std::string build_command_line(std::string_view program, std::span<const std::string> args);
// Splits a command line by the same rules (the program is the first element).
std::vector<std::string> split_command_line(std::string_view line);

}  // namespace velmora::platform::scm
