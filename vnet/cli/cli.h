#pragma once
// The dravik command line: its command tree (CLI11) with our own rules on
// top (the global "--data" at any depth, the `help` subcommand, help output
// padded by characters, exit code 2 for every refusal), and the records a
// parsed command line is read into.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rt/result.h"

namespace CLI {
class App;
}

namespace velmora::cli {

inline constexpr const char* kProgramName = "dravik";

// Relay options shared by `up` and `echo`.
struct NetArgs {
  std::string relay_url;
  bool no_relay = false;
};

struct IdArgs {
  std::optional<std::filesystem::path> key;
};

struct UpArgs {
  NetArgs net;
  std::vector<std::string> peers;
  std::string adapter;
  std::string api;
  std::optional<std::filesystem::path> wintun;
};

enum class ServiceCommand { run, install, uninstall, start, stop, status };

struct ServiceArgs {
  ServiceCommand command = ServiceCommand::status;
};

struct CtlStatus {};
struct CtlAdd {
  std::string key;
  std::string name;
};
struct CtlRemove {
  std::string key;
};
struct CtlUpdate {
  bool install = false;
};
struct CtlInvite {};
struct CtlJoin {
  std::string link;
};
using CtlCommand = std::variant<CtlStatus, CtlAdd, CtlRemove, CtlUpdate, CtlInvite, CtlJoin>;

struct CtlArgs {
  std::string api;
  CtlCommand command;
};

struct UpdateArgs {
  std::optional<std::string> feed;
  bool download = false;
};

struct EchoArgs {
  std::filesystem::path key;
  std::vector<std::string> peers;
  std::optional<std::string> join;
  NetArgs net;
};

using CliCommand = std::variant<IdArgs, UpArgs, ServiceArgs, CtlArgs, UpdateArgs, EchoArgs>;

struct Cli {
  std::optional<std::filesystem::path> data;
  CliCommand command;
};

// ---- the definition ----

// The complete command tree: "dravik" with "--data", version, help and the
// six subcommands.
std::unique_ptr<CLI::App> define_cli_args();
// Appends `id`, `up`, `service`, `ctl`, `update` and `echo`, in this order.
CLI::App& define_subcommands(CLI::App& top);
// Appends "--relay-url" and "--no-relay".
CLI::App& define_net_args(CLI::App& cmd);

// ---- reading a parse outcome back ----

// The relay options of a parsed `up` or `echo`; fails with "the following
// required argument was not provided: {id}" when the definition lacks one.
Result<NetArgs> read_net_args(const CLI::App& cmd);
// The whole record from a parsed tree.
Result<Cli> read_cli(const CLI::App& top);
// A parser error rendered against a fresh definition: the message, the usage
// line of the command it concerns (given by its path of names below
// "dravik") and where to find more help.
std::string format_cli_error(std::string_view message, const std::vector<std::string>& command_path = {});

// The help page of one command of the tree.
std::string render_help(const CLI::App& cmd);

// ---- parsing the process arguments ----

struct ParseOutcome {
  std::optional<Cli> cli;  // set when a subcommand is to run
  int exit_code = 0;       // otherwise: end with this code...
  std::string out;         // ...after writing this to standard output
  std::string err;         // ...and this to standard error
};

// Parses the arguments (the first one is the program's own name). Help and
// version asked for give code 0 with the text on `out`; every refusal, and
// the help shown for a command that needs a subcommand and got nothing,
// gives code 2 with the text on `err`.
ParseOutcome parse_command_line(const std::vector<std::string>& args);

}  // namespace velmora::cli
