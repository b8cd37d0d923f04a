/*
 * Turns the process arguments into either a typed command or finished text with an exit code.
 * parse_command_line drives the work: it builds a CLI11 tree, parses into it, maps CLI11's
 * exceptions to help or error text, answers the help subcommand, and lastly calls read_cli. No
 * variables are bound to the options; the values stay inside the tree and are looked up by name
 * afterwards, so the defining half and the reading half must change together. Help and usage lines
 * are rendered from the same tree.
 */
#include "vnet/cli/cli.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "velmora/build_config.h"

namespace velmora::cli {

namespace {

constexpr const char* kAbout = "Velmora Сеть — виртуальная сеть поверх собственного однорангового QUIC-слоя";
// Printed as it stands: %ProgramData% is text for the user and is not expanded here.
constexpr const char* kDataHelp = "Папка ключа и участников (по умолчанию %ProgramData%\\Velmora-Set)";
// Shared by `up` and `ctl`, so the two agree on the control address when neither is given --api.
constexpr const char* kDefaultApi = "127.0.0.1:47310";
constexpr const char* kHelpSubcommand = "help";

// ---- help rendering ----

std::size_t display_width(std::string_view s) {
  // Help text is UTF-8 with Cyrillic letters of two bytes each, so size() would spoil the column
  // padding. Continuation bytes have the form 10xxxxxx and are skipped: "КЛЮЧ" is 8 bytes but 4
  // wide.
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;  // count characters, not bytes
  }
  return n;
}

// Walks up the parents and then reverses: for `add` under `ctl` it collects add, ctl, program name
// and returns them joined from the program name down.
std::string command_path(const CLI::App& cmd) {
  std::vector<std::string> names;
  for (const CLI::App* a = &cmd; a != nullptr; a = a->get_parent()) names.push_back(a->get_name());
  std::reverse(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ' ';
    out += n;
  }
  return out;
}

// The filter is what makes CLI11 return the defined subcommands; the overload without arguments,
// used by `chosen`, returns the parsed ones instead.
std::vector<const CLI::App*> all_subcommands(const CLI::App& cmd) {
  return cmd.get_subcommands([](const CLI::App*) { return true; });
}

bool is_standard_option(const CLI::App& cmd, const CLI::Option* o) {
  return o == cmd.get_help_ptr() || o == cmd.get_version_ptr();
}

// The options of a command as the help lists them: its own in definition
// order, then help and version.
std::vector<const CLI::Option*> listed_options(const CLI::App& cmd) {
  // Help and version are filtered out first so that they are not listed twice when appended below.
  // Either pointer can be null: the version flag, for one, is set on the top command alone.
  auto opts = cmd.get_options([&](const CLI::Option* o) { return o->nonpositional() && !is_standard_option(cmd, o); });
  if (cmd.get_help_ptr() != nullptr) opts.push_back(cmd.get_help_ptr());
  if (cmd.get_version_ptr() != nullptr) opts.push_back(cmd.get_version_ptr());
  return opts;
}

std::vector<const CLI::Option*> positionals(const CLI::App& cmd) {
  return cmd.get_options([](const CLI::Option* o) { return o->get_positional(); });
}

// A CLI11 flag expects zero values, so it fails the second test and is shown without a value
// placeholder.
bool takes_value(const CLI::Option* o) { return o->get_type_size_max() > 0 && o->get_expected_max() > 0; }

// The repeatable case is tested first: the help command's words print as "[КОМАНДА]...", while a
// required single value such as the key of `ctl add` prints as "<KEY>".
std::string positional_usage(const CLI::Option* o) {
  std::string name = o->get_type_name();
  if (o->get_expected_max() > 1) return "[" + name + "]...";
  return o->get_required() ? "<" + name + ">" : "[" + name + "]";
}

// A part appears only if the command has it: `ctl add` ends in "add [ПАРАМЕТРЫ] <KEY>", with no
// "<КОМАНДА>" because it has no subcommands.
std::string usage_line(const CLI::App& cmd) {
  std::string u = command_path(cmd);
  if (!listed_options(cmd).empty()) u += " [ПАРАМЕТРЫ]";
  for (const auto* p : positionals(cmd)) u += " " + positional_usage(p);
  if (!all_subcommands(cmd).empty()) u += " <КОМАНДА>";
  return u;
}

// One help line. `left` already contains its indent, so its measured width is the real column
// position; an empty `right` means the line ends after `left`.
struct Row {
  std::string left;
  std::string right;
};

// Four spaces replace a missing short name, the same width as "-h, ", so the long names start in
// one column. The option must have a long name, since front() on an empty list is undefined.
std::string option_left(const CLI::Option* o) {
  std::string left = "  ";
  const auto& shorts = o->get_snames();
  left += shorts.empty() ? std::string("    ") : "-" + shorts.front() + ", ";
  left += "--" + o->get_lnames().front();
  if (takes_value(o)) left += " <" + o->get_type_name() + ">";
  return left;
}

std::string option_right(const CLI::Option* o) {
  std::string right = o->get_description();
  if (!o->get_default_str().empty()) {
    if (!right.empty()) right += ' ';
    right += "[по умолчанию: " + o->get_default_str() + "]";
  }
  return right;
}

// Makes CLI11's own help() produce the same text as the direct render_help calls; the name and
// mode it passes are ignored.
class HelpFormatter final : public CLI::FormatterBase {
 public:
  std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override {
    return render_help(*app);
  }
};

// ---- the tree ----

CLI::Option* add_text(CLI::App& cmd, const std::string& name, const std::string& value_name,
                      const std::string& help = {}) {
  // No target variable is given, so the value remains in the option's results until
  // `optional_text`, `text` or `list` fetches it.
  return cmd.add_option(name)->type_name(value_name)->description(help);
}

CLI::Option* add_list(CLI::App& cmd, const std::string& name, const std::string& value_name,
                      const std::string& help = {}) {
  // One value per occurrence, repeatable, never split at commas.
  return add_text(cmd, name, value_name, help)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

// Recurses so that --data is accepted after any command name as well as before it. The top command
// is skipped because it defines the option itself and CLI11 throws on a duplicate name. `help` is
// left out.
void add_global_data(CLI::App& cmd) {
  if (cmd.get_name() == kHelpSubcommand) return;
  if (cmd.get_parent() != nullptr) add_text(cmd, "--data", "DATA", kDataHelp);
  for (CLI::App* sub : cmd.get_subcommands([](CLI::App*) { return true; })) add_global_data(*sub);
}

// The words after `help` are plain positional values, not parsed subcommands; parse_command_line
// resolves them later. A minimum of zero lets `help` stand alone, and the large maximum allows a
// path such as `help ctl add`.
void add_help_subcommand(CLI::App& cmd) {
  auto* help = cmd.add_subcommand(kHelpSubcommand, "Показать эту справку или справку указанной команды");
  help->add_option("command")
      ->type_name("КОМАНДА")
      ->expected(0, CLI::detail::expected_max_vector_size)
      ->allow_extra_args(true);
}

// ---- reading ----

Error missing(std::string_view id) {
  return make_error(fmt::format("the following required argument was not provided: {}", id));
}

// The dashes are part of the lookup: "--key" finds an option, "key" a positional. An unknown name
// gives null, not an exception.
const CLI::Option* find_option(const CLI::App& cmd, const std::string& name) {
  return cmd.get_option_no_throw(name);
}

// Tells three cases apart: an option the command does not define is an error, an option not given
// falls back to its default, and without a default the result is an empty optional. CLI11's
// default_str only records display text, so the default takes effect here and not during parsing.
Result<std::optional<std::string>> optional_text(const CLI::App& cmd, const std::string& name, std::string_view id) {
  const auto* o = find_option(cmd, name);
  if (o == nullptr) return missing(id);
  if (o->count() > 0 && !o->results().empty()) return std::optional<std::string>(o->results().back());
  if (!o->get_default_str().empty()) return std::optional<std::string>(o->get_default_str());
  return std::optional<std::string>();
}

// The first test catches a failed lookup, the second an option with neither a value nor a default;
// both end as an error.
Result<std::string> text(const CLI::App& cmd, const std::string& name, std::string_view id) {
  auto v = optional_text(cmd, name, id);
  if (!v) return v.error();
  if (!*v) return missing(id);
  return std::move(**v);
}

// Not given is a plain false; only a flag that the command does not define is an error.
Result<bool> flag(const CLI::App& cmd, const std::string& name, std::string_view id) {
  const auto* o = find_option(cmd, name);
  if (o == nullptr) return missing(id);
  return o->count() > 0;
}

// Defaults are not consulted here: an option that was not given yields an empty list.
Result<std::vector<std::string>> list(const CLI::App& cmd, const std::string& name, std::string_view id) {
  const auto* o = find_option(cmd, name);
  if (o == nullptr) return missing(id);
  return std::vector<std::string>(o->results().begin(), o->results().end());
}

std::optional<std::filesystem::path> as_path(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::filesystem::path(*s);
}

// The one parsed subcommand of `cmd`.
const CLI::App* chosen(const CLI::App& cmd) {
  // Without a filter, CLI11 returns what the last parse matched, so this is null before parsing or
  // when no subcommand was named.
  auto subs = cmd.get_subcommands();
  return subs.empty() ? nullptr : subs.front();
}

Error unknown_subcommand(const CLI::App* sub) {
  return make_error(fmt::format("unrecognized subcommand '{}'", sub == nullptr ? "" : sub->get_name()));
}

// Declares `var` from a Result, or returns its error from the enclosing function. It expands to
// several statements and a second local named var_r, so it needs a braced block and a name not yet
// used in that scope.
#define VTRY(var, expr)              \
  auto var##_r = (expr);             \
  if (!var##_r) return var##_r.error(); \
  auto var = std::move(*var##_r)

// Matches the names given in define_subcommands; a command added there but not here parses well
// and then fails as unrecognized. The help subcommand never gets this far from parse_command_line,
// which answers it first.
Result<CliCommand> read_command(const CLI::App& sub) {
  const std::string& name = sub.get_name();
  if (name == "id") {
    VTRY(key, optional_text(sub, "--key", "key"));
    return CliCommand(IdArgs{as_path(key)});
  }
  if (name == "up") {
    VTRY(net, read_net_args(sub));
    VTRY(peers, list(sub, "--peer", "peers"));
    VTRY(adapter, text(sub, "--adapter", "adapter"));
    VTRY(api, text(sub, "--api", "api"));
    VTRY(wintun, optional_text(sub, "--wintun", "wintun"));
    return CliCommand(UpArgs{std::move(net), std::move(peers), std::move(adapter), std::move(api), as_path(wintun)});
  }
  if (name == "service") {
    const CLI::App* nested = chosen(sub);
    static const std::pair<const char*, ServiceCommand> kinds[] = {
        {"run", ServiceCommand::run},     {"install", ServiceCommand::install}, {"uninstall", ServiceCommand::uninstall},
        {"start", ServiceCommand::start}, {"stop", ServiceCommand::stop},       {"status", ServiceCommand::status}};
    // The null test covers a tree read without a nested command; the loop then matches nothing and
    // the error carries an empty name.
    for (const auto& [word, kind] : kinds) {
      if (nested != nullptr && nested->get_name() == word) return CliCommand(ServiceArgs{kind});
    }
    return unknown_subcommand(nested);
  }
  if (name == "ctl") {
    VTRY(api, text(sub, "--api", "api"));
    const CLI::App* nested = chosen(sub);
    const std::string nested_name = nested == nullptr ? "" : nested->get_name();
    CtlCommand cmd;
    if (nested_name == "status") {
      cmd = CtlStatus{};
    } else if (nested_name == "add") {
      VTRY(key, text(*nested, "key", "key"));
      VTRY(peer_name, optional_text(*nested, "--name", "name"));
      // A name that was not given is passed on as an empty string, so the receiver cannot tell it
      // from an empty one.
      cmd = CtlAdd{std::move(key), peer_name.value_or("")};
    } else if (nested_name == "remove") {
      VTRY(key, text(*nested, "key", "key"));
      cmd = CtlRemove{std::move(key)};
    } else if (nested_name == "update") {
      VTRY(install, flag(*nested, "--install", "install"));
      cmd = CtlUpdate{install};
    } else if (nested_name == "invite") {
      cmd = CtlInvite{};
    } else if (nested_name == "join") {
      VTRY(link, text(*nested, "link", "link"));
      cmd = CtlJoin{std::move(link)};
    } else {
      return unknown_subcommand(nested);
    }
    return CliCommand(CtlArgs{std::move(api), std::move(cmd)});
  }
  if (name == "update") {
    VTRY(feed, optional_text(sub, "--feed", "feed"));
    VTRY(download, flag(sub, "--download", "download"));
    return CliCommand(UpdateArgs{std::move(feed), download});
  }
  if (name == "echo") {
    VTRY(key, text(sub, "--key", "key"));
    VTRY(peers, list(sub, "--peer", "peers"));
    VTRY(join, optional_text(sub, "--join", "join"));
    VTRY(net, read_net_args(sub));
    return CliCommand(EchoArgs{std::filesystem::path(key), std::move(peers), std::move(join), std::move(net)});
  }
  return unknown_subcommand(&sub);
}

// The chain of parsed commands, from the top level down.
std::vector<const CLI::App*> parsed_chain(const CLI::App& top) {
  // The chain starts with `top` and so is never empty, which keeps back() valid here and in
  // parse_command_line. For `ctl add K` it holds top, ctl and add.
  std::vector<const CLI::App*> chain{&top};
  while (const CLI::App* next = chosen(*chain.back())) chain.push_back(next);
  return chain;
}

std::vector<std::string> names_below_top(const std::vector<const CLI::App*>& chain) {
  std::vector<std::string> names;
  // Index 0 is the top command; it is left out because format_cli_error starts from a top of its
  // own.
  for (std::size_t i = 1; i < chain.size(); ++i) names.push_back(chain[i]->get_name());
  return names;
}

// The words no command took, in command-line order.
std::string extras_message(const std::vector<const CLI::App*>& chain) {
  std::vector<std::string> words;
  for (const CLI::App* cmd : chain) {
    // `false` asks for this command's own leftovers only. The chain already visits the nested
    // commands, so a recursive call would list their words twice.
    for (auto& w : cmd->remaining(false)) words.push_back(std::move(w));
  }
  std::string joined;
  for (const auto& w : words) joined += (joined.empty() ? "" : " ") + w;
  return fmt::format("{}: {}",
                     words.size() > 1 ? "The following arguments were not expected" : "The following argument was not expected",
                     joined);
}

// Positionals and the help flag count too, so zero means that nothing recognized followed the
// command name.
std::size_t options_given(const CLI::App& cmd) {
  std::size_t n = 0;
  for (const CLI::Option* o : cmd.get_options()) n += o->count();
  return n;
}

// Searches the defined subcommands, parsed or not, so help can be shown for commands that were not
// run.
const CLI::App* find_subcommand(const CLI::App& cmd, std::string_view name) {
  for (const CLI::App* sub : all_subcommands(cmd)) {
    if (sub->get_name() == name) return sub;
  }
  return nullptr;
}

}  // namespace

// ---- definition ----

CLI::App& define_net_args(CLI::App& cmd) {
  // read_net_args fetches this option with `text`, so the default is what lets a command line
  // without --relay-url through.
  add_text(cmd, "--relay-url", "RELAY_URL", "Посредник на случай, когда напрямую не пробилось")
      ->default_str(VELMORA_DEFAULT_RELAY_URL);
  cmd.add_flag("--no-relay")->description("Без посредника: только прямые соединения");
  return cmd;
}

// The order of definition is the order in the help. Command and option spellings are repeated as
// strings in read_command, so a rename has to be made in both places.
CLI::App& define_subcommands(CLI::App& top) {
  auto* id = top.add_subcommand("id", "Ключ и адрес этого компьютера");
  add_text(*id, "--key", "KEY", "Файл ключа (по умолчанию — ключ службы)");

  auto* up = top.add_subcommand("up", "Поднять адаптер и работать в этом окне (Ctrl+C — выход)");
  define_net_args(*up);
  add_list(*up, "--peer", "PEERS", "Добавить участника (сохраняется в список)");
  add_text(*up, "--adapter", "ADAPTER", "Имя адаптера в Windows")->default_str("Velmora");
  add_text(*up, "--api", "API", "Адрес управления")->default_str(kDefaultApi);
  add_text(*up, "--wintun", "WINTUN", "Путь к wintun.dll (по умолчанию — рядом с программой)");

  auto* service = top.add_subcommand("service", "Служба Windows");
  // Exactly one nested command is required; a bare `service` makes CLI11 throw RequiredError,
  // which parse_command_line answers with this command's help.
  service->require_subcommand(1);
  service->add_subcommand("run", "Работа под диспетчером служб (так запускает Windows)");
  for (const char* word : {"install", "uninstall", "start", "stop", "status"}) service->add_subcommand(word);
  add_help_subcommand(*service);

  auto* ctl = top.add_subcommand("ctl", "Управление работающим узлом (службой или `up`)");
  ctl->require_subcommand(1);
  add_text(*ctl, "--api", "API")->default_str(kDefaultApi);
  ctl->add_subcommand("status");
  auto* add = ctl->add_subcommand("add");
  add_text(*add, "key", "KEY")->required();
  add_text(*add, "--name", "NAME");
  auto* remove = ctl->add_subcommand("remove");
  add_text(*remove, "key", "KEY")->required();
  auto* update = ctl->add_subcommand("update", "Проверить полку обновлений сейчас (служба), с --install — и поставить");
  update->add_flag("--install");
  ctl->add_subcommand("invite", "Ссылка-приглашение для другого устройства (10 минут, один раз)");
  auto* join = ctl->add_subcommand("join", "Подключиться по ссылке-приглашению другого устройства");
  add_text(*join, "link", "LINK")->required();
  add_help_subcommand(*ctl);

  auto* upd = top.add_subcommand("update", "Полка обновлений: проверить и скачать (без установки — ставит служба)");
  add_text(*upd, "--feed", "FEED", "Другая полка (для проверки)");
  upd->add_flag("--download")->description("Скачать установщик и сверить с манифестом");

  auto* echo = top.add_subcommand("echo", "Участник без адаптера, отвечает на ping (проверка на одной машине)");
  add_text(*echo, "--key", "KEY")->required();
  add_list(*echo, "--peer", "PEERS");
  add_text(*echo, "--join", "JOIN", "Подключиться по ссылке-приглашению (проверка приглашений)");
  define_net_args(*echo);
  return top;
}

// Builds a new tree on each call. Parsing leaves its results inside the tree, so a caller that
// only needs the definitions, such as format_cli_error, gets one without traces of an earlier
// parse.
std::unique_ptr<CLI::App> define_cli_args() {
  auto top = std::make_unique<CLI::App>(kAbout, kProgramName);
  // The formatter and the help flag have to be set before define_subcommands, because CLI11 copies
  // them from the parent at the moment a subcommand is created.
  top->formatter(std::make_shared<HelpFormatter>());
  top->set_help_flag("-h,--help", "Показать справку");
  top->set_version_flag("-V,--version", fmt::format("{} {}", kProgramName, VELMORA_VERSION), "Показать версию");
  top->require_subcommand(1);
  add_text(*top, "--data", "DATA", kDataHelp);
  define_subcommands(*top);
  add_help_subcommand(*top);
  // Must come last: it visits only the subcommands that exist by now, and one added later would
  // not accept --data.
  add_global_data(*top);
  return top;
}

// ---- help ----

std::string render_help(const CLI::App& cmd) {
  // Sections are collected before anything is printed because the column width depends on all
  // their rows. Empty ones are not stored, so no heading appears without lines.
  std::vector<std::pair<std::string, std::vector<Row>>> sections;
  std::vector<Row> commands;
  for (const CLI::App* sub : all_subcommands(cmd)) commands.push_back({"  " + sub->get_name(), sub->get_description()});
  if (!commands.empty()) sections.emplace_back("Команды:", std::move(commands));
  std::vector<Row> args;
  for (const auto* p : positionals(cmd)) args.push_back({"  " + positional_usage(p), p->get_description()});
  if (!args.empty()) sections.emplace_back("Аргументы:", std::move(args));
  std::vector<Row> opts;
  for (const auto* o : listed_options(cmd)) opts.push_back({option_left(o), option_right(o)});
  if (!opts.empty()) sections.emplace_back("Параметры:", std::move(opts));

  // One width for all sections, so the descriptions line up down the whole page.
  std::size_t width = 0;
  for (const auto& [title, rows] : sections) {
    for (const auto& r : rows) width = std::max(width, display_width(r.left));
  }

  std::string out;
  if (!cmd.get_description().empty()) out += cmd.get_description() + "\n\n";
  out += "Использование: " + usage_line(cmd) + "\n";
  for (const auto& [title, rows] : sections) {
    out += "\n" + title + "\n";
    for (const auto& r : rows) {
      out += r.left;
      // Pads to the widest left part plus two: with width 20 and a left part of 8, that is 14
      // spaces. The subtraction cannot wrap, since width is the maximum over the same rows. Rows
      // without a description get no trailing spaces.
      if (!r.right.empty()) out += std::string(width - display_width(r.left) + 2, ' ') + r.right;
      out += '\n';
    }
  }
  return out;
}

// Finds the command by name in a tree of its own, so the caller need not hold one. An unknown name
// ends the walk, and the usage line is then that of the last command found.
std::string format_cli_error(std::string_view message, const std::vector<std::string>& command_path_names) {
  auto top = define_cli_args();
  const CLI::App* cmd = top.get();
  for (const auto& name : command_path_names) {
    const CLI::App* next = find_subcommand(*cmd, name);
    if (next == nullptr) break;
    cmd = next;
  }
  return fmt::format("ошибка в командной строке: {}\n\nИспользование: {}\n\nПодробнее: {} --help\n", message,
                     usage_line(*cmd), command_path(*cmd));
}

// ---- reading ----

Result<NetArgs> read_net_args(const CLI::App& cmd) {
  VTRY(relay_url, text(cmd, "--relay-url", "relay_url"));
  VTRY(no_relay, flag(cmd, "--no-relay", "no_relay"));
  return NetArgs{std::move(relay_url), no_relay};
}

Result<Cli> read_cli(const CLI::App& top) {
  Cli cli;
  // Goes from the top level down, so the deepest --data wins. parse_command_line refuses more than
  // one before calling, which leaves the order to matter for other callers only.
  for (const CLI::App* cmd : parsed_chain(top)) {
    const auto* o = find_option(*cmd, "--data");
    if (o != nullptr && o->count() > 0 && !o->results().empty()) cli.data = std::filesystem::path(o->results().back());
  }
  const CLI::App* sub = chosen(top);
  if (sub == nullptr) return make_error("a subcommand is required");
  VTRY(command, read_command(*sub));
  cli.command = std::move(command);
  return cli;
}

#undef VTRY

// ---- parsing ----

ParseOutcome parse_command_line(const std::vector<std::string>& args) {
  auto top = define_cli_args();
  ParseOutcome outcome;
  if (args.size() <= 1) {
    outcome.exit_code = 2;
    outcome.err = render_help(*top);
    return outcome;
  }
  // CLI11's vector overload takes the words from the back, so they must be reversed; rend() - 1
  // drops the program name. {"prog", "ctl", "status"} becomes {"status", "ctl"}.
  std::vector<std::string> reversed(args.rbegin(), args.rend() - 1);
  // Takes the command path from whatever was parsed before the failure, so the usage line shown
  // belongs to the deepest command reached.
  const auto refuse = [&](std::string_view message) {
    outcome.exit_code = 2;
    outcome.err = format_cli_error(message, names_below_top(parsed_chain(*top)));
    return outcome;
  };
  // The handlers run from specific to general: help, version, required and extras errors all
  // derive from ParseError, and would be swallowed by its handler if it came first.
  try {
    top->parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // The deepest command that received the flag wins, so `ctl add --help` describes `add`. The
    // top command is the fallback.
    const CLI::App* asked = top.get();
    for (const CLI::App* cmd : parsed_chain(*top)) {
      if (cmd->get_help_ptr() != nullptr && cmd->get_help_ptr()->count() > 0) asked = cmd;
    }
    outcome.out = render_help(*asked);
    return outcome;
  } catch (const CLI::CallForVersion& e) {
    outcome.out = std::string(e.what()) + "\n";
    return outcome;
  } catch (const CLI::RequiredError& e) {
    // A command that needs a subcommand: with nothing at all after its name
    // it shows its help instead; with only options it is an error.
    for (const CLI::App* cmd : parsed_chain(*top)) {
      // Looks for the command whose required subcommand is absent; those that have theirs are
      // passed over.
      if (cmd->get_require_subcommand_min() <= cmd->get_subcommands().size()) continue;
      // A mistyped word is the better explanation: `ctl foo` complains about foo, not about an
      // absent subcommand.
      if (cmd->remaining_size() > 0) return refuse(extras_message(parsed_chain(*top)));
      // A bare `service` gets its help, still with exit code 2 and on the error output, while `ctl
      // --api X` goes on to the error below. The top command is excluded by the parent test.
      if (cmd->get_parent() != nullptr && options_given(*cmd) == 0) {
        outcome.exit_code = 2;
        outcome.err = render_help(*cmd);
        return outcome;
      }
      break;
    }
    // Also reached when no subcommand is lacking but a required value is, as in `ctl add` without
    // a key.
    return refuse(e.what());
  } catch (const CLI::ExtrasError&) {
    return refuse(extras_message(parsed_chain(*top)));
  } catch (const CLI::ParseError& e) {
    return refuse(e.what());
  }

  const auto chain = parsed_chain(*top);
  // Every level has its own --data and CLI11 checks them separately, so repeats across levels are
  // summed here: `--data A up --data B` gives 1 + 1 = 2 and is refused.
  int data_given = 0;
  for (const CLI::App* cmd : chain) {
    const auto* o = find_option(*cmd, "--data");
    if (o != nullptr) data_given += int(o->count());
  }
  if (data_given > 1) return refuse("the argument '--data <DATA>' cannot be used multiple times");

  if (chain.back()->get_name() == kHelpSubcommand && chain.size() >= 2) {
    // Words are resolved from the command that owns this `help`: `help ctl add` starts at the top,
    // `ctl help add` at ctl, and both reach the same page. The size test above keeps this index in
    // range.
    const CLI::App* target = chain[chain.size() - 2];
    for (const auto& name : chain.back()->get_option_no_throw("command")->results()) {
      const CLI::App* next = find_subcommand(*target, name);
      if (next == nullptr) return refuse(fmt::format("unrecognized subcommand '{}'", name));
      target = next;
    }
    outcome.out = render_help(*target);
    return outcome;
  }

  auto cli = read_cli(*top);
  if (!cli) return refuse(cli.message());
  // The command is set on this path alone; the earlier returns leave only text and an exit code.
  outcome.cli = std::move(*cli);
  return outcome;
}

}  // namespace velmora::cli
