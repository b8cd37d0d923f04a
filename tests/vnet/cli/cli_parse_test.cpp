// The dravik command line as a user meets it: help, version, refusals and
// exit codes, checked on the real binary.
#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_dravik.h"
#include "vnet/cli/cli.h"
#include "velmora/build_config.h"

namespace velmora::test {
namespace {

using Args = std::vector<std::string>;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Character column (not byte column) at which `part` starts in the line of
// `text` that begins with `row`.
std::size_t column_of(const std::string& text, const std::string& row, const std::string& part) {
  const auto start = text.find("\n" + row);
  if (start == std::string::npos) return std::string::npos;
  const auto line_end = text.find('\n', start + 1);
  const std::string line = text.substr(start + 1, line_end - start - 1);
  const auto at = line.find(part);
  if (at == std::string::npos) return std::string::npos;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < at; ++i) chars += (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80;
  return chars;
}

TEST(CliParse, NoArgumentsShowsTheTopHelpOnStderrWithCode2) {
  const auto r = run_dravik({});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(contains(r.err, "Velmora Сеть — ")) << r.err;
  EXPECT_TRUE(contains(r.err, "Использование: dravik [ПАРАМЕТРЫ] <КОМАНДА>")) << r.err;
}

TEST(CliParse, VersionOnlyAtTheTop) {
  for (const char* flag : {"--version", "-V"}) {
    const auto r = run_dravik({flag});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "dravik 0.3.5\n");
    EXPECT_EQ(r.err, "");
  }
  const auto r = run_dravik({"id", "--version"});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(contains(r.err, "--version")) << r.err;
}

TEST(CliParse, TopHelpListsTheCommandsInOrderWithAlignedColumns) {
  const auto r = run_dravik({"--help"});
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"  id ", "Ключ и адрес этого компьютера"},
      {"  up ", "Поднять адаптер и работать в этом окне (Ctrl+C — выход)"},
      {"  service ", "Служба Windows"},
      {"  ctl ", "Управление работающим узлом (службой или `up`)"},
      {"  update ", "Полка обновлений: проверить и скачать (без установки — ставит служба)"},
      {"  echo ", "Участник без адаптера, отвечает на ping (проверка на одной машине)"},
      {"  help ", "Показать"},
      {"      --data <DATA> ", "Папка ключа и участников (по умолчанию %ProgramData%\\Velmora-Set)"},
      {"  -h, --help ", "Показать справку"},
      {"  -V, --version ", "Показать версию"},
  };
  std::size_t last_pos = 0;
  const std::size_t column = column_of(r.out, rows[0].first, rows[0].second);
  ASSERT_NE(column, std::string::npos) << r.out;
  for (const auto& [row, help] : rows) {
    const auto pos = r.out.find("\n" + row);
    ASSERT_NE(pos, std::string::npos) << row << "\n" << r.out;
    EXPECT_GT(pos, last_pos) << row << " is out of order";
    last_pos = pos;
    EXPECT_EQ(column_of(r.out, row, help), column) << row;
  }
  // `help` gives the same page.
  EXPECT_EQ(run_dravik({"help"}).out, r.out);
}

struct HelpCase {
  Args command;
  std::vector<std::string> expected;  // fragments, in this order
};

TEST(CliParse, EachCommandsHelpShowsItsTextsValueNamesAndDefaults) {
  const std::string data = "      --data <DATA>";
  const std::vector<HelpCase> cases = {
      {{"id"}, {"Ключ и адрес этого компьютера", "Использование: dravik id [ПАРАМЕТРЫ]", "--key <KEY>",
                "Файл ключа (по умолчанию — ключ службы)", data}},
      {{"up"},
       {"Поднять адаптер и работать в этом окне (Ctrl+C — выход)", "--relay-url <RELAY_URL>",
        "Посредник на случай, когда напрямую не пробилось [по умолчанию: " VELMORA_DEFAULT_RELAY_URL "]",
        "--no-relay", "Без посредника: только прямые соединения", "--peer <PEERS>",
        "Добавить участника (сохраняется в список)", "--adapter <ADAPTER>",
        "Имя адаптера в Windows [по умолчанию: Velmora]", "--api <API>",
        "Адрес управления [по умолчанию: 127.0.0.1:47310]", "--wintun <WINTUN>",
        "Путь к wintun.dll (по умолчанию — рядом с программой)", data}},
      {{"service"},
       {"Служба Windows", "dravik service [ПАРАМЕТРЫ] <КОМАНДА>", "  run ",
        "Работа под диспетчером служб (так запускает Windows)", "  install\n", "  uninstall\n", "  start\n",
        "  stop\n", "  status\n", "  help "}},
      {{"service", "run"}, {"Работа под диспетчером служб (так запускает Windows)", "dravik service run", data}},
      {{"ctl"},
       {"Управление работающим узлом (службой или `up`)", "dravik ctl [ПАРАМЕТРЫ] <КОМАНДА>", "  status\n",
        "  add\n", "  remove\n", "  update ", "Проверить полку обновлений сейчас (служба), с --install — и поставить",
        "  invite ", "Ссылка-приглашение для другого устройства (10 минут, один раз)", "  join ",
        "Подключиться по ссылке-приглашению другого устройства", "--api <API>", "[по умолчанию: 127.0.0.1:47310]",
        data}},
      {{"ctl", "add"}, {"dravik ctl add [ПАРАМЕТРЫ] <KEY>", "  <KEY>\n", "      --name <NAME>\n", data}},
      {{"ctl", "remove"}, {"dravik ctl remove [ПАРАМЕТРЫ] <KEY>", "  <KEY>\n"}},
      {{"ctl", "update"}, {"Проверить полку обновлений сейчас", "      --install\n"}},
      {{"ctl", "join"}, {"Подключиться по ссылке-приглашению другого устройства", "<LINK>"}},
      {{"update"},
       {"Полка обновлений: проверить и скачать (без установки — ставит служба)", "--feed <FEED>",
        "Другая полка (для проверки)", "--download", "Скачать установщик и сверить с манифестом", data}},
      {{"echo"},
       {"Участник без адаптера, отвечает на ping (проверка на одной машине)", "      --key <KEY>\n",
        "      --peer <PEERS>\n", "--join <JOIN>", "Подключиться по ссылке-приглашению (проверка приглашений)",
        "--relay-url <RELAY_URL>", "--no-relay", data}},
  };
  for (const auto& c : cases) {
    Args args = c.command;
    args.push_back("--help");
    const auto r = run_dravik(args);
    std::string name;
    for (const auto& w : c.command) name += w + " ";
    EXPECT_EQ(r.code, 0) << name;
    EXPECT_EQ(r.err, "") << name;
    std::size_t from = 0;
    for (const auto& part : c.expected) {
      const auto at = r.out.find(part, from);
      EXPECT_NE(at, std::string::npos) << name << "lacks (in order) " << part << "\n" << r.out;
      if (at != std::string::npos) from = at + part.size();
    }
    // The `help` subcommand gives the same page, at the top and inside the parent.
    Args via_help{"help"};
    via_help.insert(via_help.end(), c.command.begin(), c.command.end());
    EXPECT_EQ(run_dravik(via_help).out, r.out) << name;
    if (c.command.size() == 2) {
      EXPECT_EQ(run_dravik({c.command[0], "help", c.command[1]}).out, r.out) << name;
    }
  }
}

TEST(CliParse, CommandsThatNeedASubcommand) {
  // Nothing after the name: that command's help, on stderr, code 2.
  for (const Args& args : {Args{"ctl"}, Args{"service"}, Args{"--data", "/tmp/x", "ctl"}}) {
    const auto r = run_dravik(args);
    EXPECT_EQ(r.code, 2) << args.back();
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(contains(r.err, "Использование: dravik " + args.back() + " [ПАРАМЕТРЫ] <КОМАНДА>")) << r.err;
    EXPECT_FALSE(contains(r.err, "ошибка")) << r.err;
  }
  // Options but no subcommand: an error.
  for (const Args& args : {Args{"ctl", "--api", "127.0.0.1:47310"}, Args{"--data", "/tmp/x"}}) {
    const auto r = run_dravik(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_TRUE(contains(r.err, "ошибка в командной строке: A subcommand is required")) << r.err;
  }
}

TEST(CliParse, RefusedCommandLinesEndWithCode2) {
  const std::vector<std::pair<Args, std::string>> cases = {
      {{"ctl", "add"}, "key is required"},
      {{"ctl", "add", "KEY", "second"}, "not expected: second"},
      {{"ctl", "remove"}, "key is required"},
      {{"ctl", "join"}, "link is required"},
      {{"ctl", "status", "--api", "127.0.0.1:1"}, "not expected: --api 127.0.0.1:1"},
      {{"up", "--peer", "a", "b"}, "not expected: b"},
      {{"up", "--adapter"}, "--adapter"},
      {{"echo"}, "--key is required"},
      {{"bogus"}, "not expected: bogus"},
      {{"ctl", "bogus"}, "not expected: bogus"},
      {{"id", "up"}, "not expected: up"},
      {{"help", "bogus"}, "unrecognized subcommand 'bogus'"},
      {{"--data", "/a", "ctl", "--data", "/b", "status"}, "--data"},
      {{"--data", "/a", "--data", "/b", "id"}, "--data"},
  };
  for (const auto& [args, message] : cases) {
    const auto r = run_dravik(args);
    std::string name;
    for (const auto& w : args) name += w + " ";
    EXPECT_EQ(r.code, 2) << name;
    EXPECT_EQ(r.out, "") << name;
    EXPECT_TRUE(r.err.starts_with("ошибка в командной строке: ")) << name << r.err;
    EXPECT_TRUE(contains(r.err, message)) << name << r.err;
    EXPECT_TRUE(contains(r.err, "Использование: dravik")) << name << r.err;
  }
}


// What a parsed command line is read into (the records the subcommands get).
cli::Cli parsed(const Args& words) {
  Args args{"dravik"};
  args.insert(args.end(), words.begin(), words.end());
  auto outcome = cli::parse_command_line(args);
  EXPECT_TRUE(outcome.cli.has_value()) << outcome.err;
  return outcome.cli.value_or(cli::Cli{});
}

TEST(CliRead, DefaultsListsAndTheGlobalDataFolder) {
  auto c = parsed({"up"});
  auto* up = std::get_if<cli::UpArgs>(&c.command);
  ASSERT_NE(up, nullptr);
  EXPECT_EQ(up->adapter, "Velmora");
  EXPECT_EQ(up->api, "127.0.0.1:47310");
  EXPECT_EQ(up->net.relay_url, VELMORA_DEFAULT_RELAY_URL);
  EXPECT_FALSE(up->net.no_relay);
  EXPECT_FALSE(up->wintun.has_value());
  EXPECT_TRUE(up->peers.empty());
  EXPECT_FALSE(c.data.has_value());

  c = parsed({"up", "--peer", "k1,k2", "--no-relay", "--relay-url", "http://127.0.0.1:9", "--peer", "k3"});
  up = std::get_if<cli::UpArgs>(&c.command);
  ASSERT_NE(up, nullptr);
  EXPECT_EQ(up->peers, (std::vector<std::string>{"k1,k2", "k3"}));
  EXPECT_TRUE(up->net.no_relay);
  EXPECT_EQ(up->net.relay_url, "http://127.0.0.1:9");

  c = parsed({"echo", "--key", "e.key"});
  auto* echo = std::get_if<cli::EchoArgs>(&c.command);
  ASSERT_NE(echo, nullptr);
  EXPECT_EQ(echo->key, "e.key");
  EXPECT_TRUE(echo->peers.empty());
  EXPECT_FALSE(echo->join.has_value());
  EXPECT_EQ(echo->net.relay_url, VELMORA_DEFAULT_RELAY_URL);

  // "--data" at any depth fills the one field.
  for (const Args& words : {Args{"--data", "rel/dir", "service", "run"}, Args{"service", "--data", "rel/dir", "run"},
                            Args{"service", "run", "--data", "rel/dir"}}) {
    c = parsed(words);
    ASSERT_TRUE(c.data.has_value());
    EXPECT_EQ(*c.data, "rel/dir");
    auto* service = std::get_if<cli::ServiceArgs>(&c.command);
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->command, cli::ServiceCommand::run);
  }

  c = parsed({"ctl", "--api", "[::1]:5", "add", "KEY"});
  auto* ctl = std::get_if<cli::CtlArgs>(&c.command);
  ASSERT_NE(ctl, nullptr);
  EXPECT_EQ(ctl->api, "[::1]:5");
  auto* add = std::get_if<cli::CtlAdd>(&ctl->command);
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add->key, "KEY");
  EXPECT_EQ(add->name, "");
}

TEST(CliRead, ReadingAgainstADefinitionThatLacksAnArgument) {
  CLI::App bare("bare", "bare");
  auto net = cli::read_net_args(bare);
  ASSERT_FALSE(net);
  EXPECT_EQ(net.message(), "the following required argument was not provided: relay_url");
  const std::string rendered = cli::format_cli_error(net.message(), {"up"});
  EXPECT_TRUE(rendered.starts_with("ошибка в командной строке: the following required argument")) << rendered;
  EXPECT_TRUE(contains(rendered, "Использование: dravik up [ПАРАМЕТРЫ]")) << rendered;
}

}  // namespace
}  // namespace velmora::test
