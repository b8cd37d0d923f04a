#pragma once
// Echo mode: a test participant without an adapter that answers every ping
// addressed to its own virtual address.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "keys/keys.h"
#include "rt/result.h"
#include "rt/runtime.h"
#include "vnet/cli/cli.h"
#include "vnet/mesh/mesh.h"

namespace velmora::cli {

// The ICMP echo reply to an IPv4 ICMP echo request: addresses swapped, time
// to live 64, type 0, both checksums computed anew, cut to the total length.
// Nothing for any other packet.
std::optional<std::vector<std::uint8_t>> answer_echo(std::span<const std::uint8_t> packet);

// Echo mode's packet sink: sends `answer_echo`'s reply back to the sender.
void echo_sink(mesh::Mesh& m, std::span<const std::uint8_t> packet);

// Runs the echo participant until Ctrl-C: its own key from `key_file`, an
// endpoint and mesh on `ex` (the runtime's executor) with `peers` as the
// first participants, an optional join by invite link, and the status line
// every 10 s. Ends with success after Ctrl-C, or with an error text.
rt::Task<Status> run_echo_session(rt::Executor ex, std::filesystem::path key_file, std::vector<PublicKey> peers,
                                  std::optional<std::string> join, cli::NetArgs net);

}  // namespace velmora::cli
