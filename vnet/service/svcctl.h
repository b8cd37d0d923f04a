#pragma once
// Installing, removing, starting, stopping and querying the service
// "ZudiduvIzi" from outside it, through the service control manager. Both
// dravik and dravik-gui carry these. Every call opens its own handles and
// blocks the calling thread; `stop_service` and `uninstall_service` may take
// up to 15 s.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/svcmgr.h"
#include "rt/result.h"

namespace velmora::service {

inline constexpr const char* kServiceName = "ZudiduvIzi";
inline constexpr const char* kServiceDisplayName = "Velmora Сеть";

// "Виртуальная сеть Velmora: адаптер «Velmora» и связь с участниками
// напрямую или через {host of the built-in relay}."
std::string service_description();
// The host of a relay URL ("https://host:port/..." → "host").
std::string relay_host(std::string_view url);
// Restart after 5, 10 and 30 s; the count starts again after a day.
platform::scm::FailureActions service_failure_actions();

// The manager with these rights, or "диспетчер служб: {}".
Result<platform::scm::ScManager> open_service_manager(std::uint32_t access);

// Creates the service, or updates it when it exists, with the command line
// `program` + `args`, then sets its description and failure actions.
Status install_service(const std::filesystem::path& program, const std::vector<std::string>& args);
// Stops the service and removes it. A service that does not stop is
// removed all the same (it goes once it stops) and the call fails with
// "служба помечена к удалению, но ещё работает: {}" and the stop's error.
// Success only when the service is gone or never existed.
Status uninstall_service();
// Starts the service unless it runs; does not wait for it to run.
Status start_service();
// Stops the service and waits up to 15 s for it to report STOPPED.
Status stop_service();
// "остановлена", "запускается", "останавливается", "работает",
// "приостановлена"; nothing when the manager or the service cannot be
// opened or queried (callers show "не установлена").
std::optional<std::string> query_service_state();
// The state word for a state code.
std::optional<std::string> service_state_word(std::uint32_t state);

// The arguments `dravik service install` registers: "service" "run", then
// "--data" and the folder made absolute when one was given.
std::vector<std::string> service_run_args(const std::optional<std::filesystem::path>& data);
// A warning text when the program's folder can be written by someone other
// than root (whoever can replace the program would run code as the service).
std::optional<std::string> program_folder_warning(const std::filesystem::path& program);

}  // namespace velmora::service
