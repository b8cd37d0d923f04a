#pragma once
// The service manager's own pieces shared by the calls (svcmgr.cpp), the
// service side (svcmgr_service.cpp) and the supervisor ("velmora-scm"): the
// registry's files, their text forms and the messages on the sockets.
//
// Registry layout (root-owned):
//   <registry>/               0711  service names cannot be listed by others
//   <registry>/<name>/        0711
//     config                  0600  stored configuration
//     status                  0644  last status report (the service exists
//                                   once this file does)
//     status.log              0600  every status report, one line each
//     control.sock            0666  the supervisor's socket; it checks the
//                                   caller's credentials itself
//     supervisor.lock         0600  held by the running supervisor
//     deleted                 0600  marks a service to be removed when it stops
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/svcmgr.h"
#include "rt/result.h"

namespace velmora::platform::scm::store {

inline constexpr const char* kRegistryVariable = "VELMORA_SCM_DIR";
inline constexpr const char* kDefaultRegistry = "/var/lib/velmora-scm";
// The service process finds its channel to the supervisor in this variable.
inline constexpr const char* kChannelVariable = "VELMORA_SCM_CHANNEL";
inline constexpr const char* kHelperName = "velmora-scm";
// How long the manager waits for a service to connect or to answer a control.
inline constexpr int kRequestTimeoutMs = 30000;

std::filesystem::path config_file(const std::filesystem::path& folder);
std::filesystem::path status_file(const std::filesystem::path& folder);
std::filesystem::path status_log_file(const std::filesystem::path& folder);
std::filesystem::path socket_file(const std::filesystem::path& folder);
std::filesystem::path lock_file(const std::filesystem::path& folder);
std::filesystem::path deleted_marker(const std::filesystem::path& folder);

// A service name is 1..256 bytes without '/', '\\', NUL or line ends and
// is neither "." nor "..".
bool valid_service_name(std::string_view name);

// Sets the calling thread's last error and returns the failure.
Error fail(std::uint32_t code);
void set_last_error(std::uint32_t code);

// ---- files ----

std::string config_to_text(const ServiceConfig& config);
std::optional<ServiceConfig> config_from_text(std::string_view text);
std::string status_to_text(const ServiceStatusProcess& status);
std::optional<ServiceStatusProcess> status_from_text(std::string_view text);

// Writes through a temporary file and a rename.
bool write_file_atomic(const std::filesystem::path& path, std::string_view data, unsigned mode);
std::optional<std::string> read_file(const std::filesystem::path& path);

// ---- messages: a type and text fields, one datagram each ----

struct Message {
  std::string type;
  std::vector<std::string> fields;
};

std::string encode_message(const Message& m);
std::optional<Message> decode_message(std::string_view bytes);
// One datagram on a SOCK_SEQPACKET socket; false when it could not be sent.
bool send_message(int fd, const Message& m);
// Waits up to `timeout_ms` (-1: no limit); nullopt on time-out, end or error.
std::optional<Message> recv_message(int fd, int timeout_ms);

std::vector<std::string> status_fields(const ServiceStatus& s);
std::optional<ServiceStatus> status_from_fields(const std::vector<std::string>& f, std::size_t first);
std::optional<std::uint32_t> parse_u32(std::string_view s);

}  // namespace velmora::platform::scm::store
