#pragma once
// The mesh's status: rows per participant, the status line and its
// duration formats, the send-error count and the status printer.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rt/runtime.h"
#include "vnet/core/records.h"
#include "vnet/mesh/mesh.h"

namespace velmora::mesh {

std::vector<core::api::PeerStatus> peer_statuses(const Mesh& m);
std::string status_line(const Mesh& m);

// A duration as the log lines write it: "12.5ms", "1.204s", "850µs", "0ns".
std::string format_duration(std::chrono::nanoseconds d);
// "Some(12.5ms)" or "None".
std::string format_rtt(const std::optional<std::chrono::nanoseconds>& rtt);

// Packets that did not go out: refused by the connection at once, or taken
// and then dropped by a connection that could not send them.
std::uint64_t send_errors(const Mesh& m);

// Prints `status_line` to standard output every 10 s until aborted.
rt::Task<void> run_status_printer(MeshPtr m);

}  // namespace velmora::mesh
