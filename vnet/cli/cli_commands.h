#pragma once
// The dravik subcommands as the dispatcher runs them: each prints its
// normal output on standard output and returns success or the one error
// text that the dispatcher writes as "ошибка: {}" (exit code 1).
#include <filesystem>
#include <string_view>

#include "rt/result.h"
#include "vnet/cli/cli.h"

namespace velmora::cli {

// Writes one whole line (a line end is added) to standard output at once.
void print_line(std::string_view line);
// Writes "внимание: " and the line to standard error at once.
void print_warning(std::string_view line);

// `data_dir` is the chosen data folder (the "--data" folder or the default).
Status run_id(const IdArgs& args, const std::filesystem::path& data_dir);
Status run_up(const Cli& cli, const UpArgs& args, const std::filesystem::path& data_dir);
Status run_service(const Cli& cli, const ServiceArgs& args, const std::filesystem::path& data_dir);
Status run_ctl(const CtlArgs& args, const std::filesystem::path& data_dir);
Status run_update(const UpdateArgs& args, const std::filesystem::path& data_dir);
Status run_echo(const EchoArgs& args);

}  // namespace velmora::cli
