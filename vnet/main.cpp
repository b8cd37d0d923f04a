// The dravik program: parse the command line, choose the data folder, set
// logging up and run one subcommand. Exit codes: 0 success (also help and
// version asked for), 1 a failed subcommand ("ошибка: {}" on standard
// error), 2 a command line the parser refused.
#include <cstdio>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "vnet/cli/cli.h"
#include "vnet/cli/cli_commands.h"
#include "vnet/core/config.h"
#include "vnet/core/logging.h"

namespace velmora {

namespace {

void write_all(std::FILE* f, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

// Dispatches on the type held in c.command. A type added to that variant needs its own line here,
// or its instantiation of the lambda would end without returning a Status.
Status run_command(const cli::Cli& c, const std::filesystem::path& data_dir) {
  return std::visit(
      [&](const auto& args) -> Status {
        using T = std::decay_t<decltype(args)>;
        if constexpr (std::is_same_v<T, cli::IdArgs>) return cli::run_id(args, data_dir);
        if constexpr (std::is_same_v<T, cli::UpArgs>) return cli::run_up(c, args, data_dir);
        if constexpr (std::is_same_v<T, cli::ServiceArgs>) return cli::run_service(c, args, data_dir);
        if constexpr (std::is_same_v<T, cli::CtlArgs>) return cli::run_ctl(args, data_dir);
        if constexpr (std::is_same_v<T, cli::UpdateArgs>) return cli::run_update(args, data_dir);
        if constexpr (std::is_same_v<T, cli::EchoArgs>) return cli::run_echo(args);
      },
      c.command);
}

}  // namespace

int run_cli(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (args.empty()) args.emplace_back(cli::kProgramName);
  auto parsed = cli::parse_command_line(args);
  if (!parsed.cli) {
    write_all(stdout, parsed.out);
    write_all(stderr, parsed.err);
    return parsed.exit_code;
  }
  const cli::Cli& c = *parsed.cli;
  const auto data_dir = core::data_dir_or_default(c.data);

  std::optional<std::filesystem::path> log_file;
  if (const auto* service = std::get_if<cli::ServiceArgs>(&c.command);
      service != nullptr && service->command == cli::ServiceCommand::run) {
    log_file = core::log_file_path(data_dir);
  }
  if (auto logging = core::init_logging(log_file); !logging) {
    write_all(stderr, logging.message() + "\n");
    return 1;
  }

  if (auto done = run_command(c, data_dir); !done) {
    write_all(stderr, "ошибка: " + done.message() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace velmora

int main(int argc, char** argv) { return velmora::run_cli(argc, argv); }
