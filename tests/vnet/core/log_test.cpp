// The log facade core and the program's logging set-up: directive filter,
// line layout, escaping, the file output, the set-aside at start and while
// running, and the limiter for lines that outside input can repeat.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "rt/log.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "vnet/core/logging.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using log::Level;
using velmora::test::read_file;
using velmora::test::TempDir;

struct FilterCase {
  const char* filter;
  const char* target;
  Level level;
  bool passes;
};

TEST(LogFilter, DirectiveTable) {
  const FilterCase cases[] = {
      // the default filter
      {"dravik=info,wintun=off,error", "dravik::node", Level::Info, true},
      {"dravik=info,wintun=off,error", "dravik::node", Level::Debug, false},
      {"dravik=info,wintun=off,error", "dravik::api", Level::Warn, true},
      {"dravik=info,wintun=off,error", "wintun::log", Level::Error, false},
      {"dravik=info,wintun=off,error", "wintun::log", Level::Trace, false},
      {"dravik=info,wintun=off,error", "ngtcp2", Level::Warn, false},
      {"dravik=info,wintun=off,error", "ngtcp2", Level::Error, true},
      // the longest matching target wins, whatever the order
      {"dravik=warn,dravik::mesh=trace", "dravik::mesh", Level::Trace, true},
      {"dravik::mesh=trace,dravik=warn", "dravik::mesh", Level::Trace, true},
      {"dravik::mesh=trace,dravik=warn", "dravik::node", Level::Info, false},
      {"dravik=trace,dravik::mesh=error", "dravik::mesh", Level::Warn, false},
      // a later directive for the same target replaces the earlier one
      {"dravik=trace,dravik=error", "dravik::node", Level::Info, false},
      // a bare level alone covers every target
      {"debug", "anything", Level::Debug, true},
      {"debug", "anything", Level::Trace, false},
      // without a bare level, unmatched targets are off
      {"dravik=info", "ngtcp2", Level::Error, false},
      // "off" lets nothing through
      {"off", "dravik::node", Level::Error, false},
      {"dravik=off,info", "dravik::node", Level::Error, false},
      {"dravik=off,info", "ngtcp2", Level::Info, true},
      // levels in any letter case, blanks around directives
      {" dravik = DEBUG , Error ", "dravik::node", Level::Debug, true},
  };
  for (const auto& c : cases) {
    auto f = log::Filter::parse(c.filter);
    ASSERT_TRUE(f.has_value()) << c.filter;
    EXPECT_EQ(f->enabled(c.level, c.target), c.passes) << c.filter << " / " << c.target << " / " << int(c.level);
  }
}

TEST(LogFilter, InvalidTextsFallBackToTheDefault) {
  for (const char* bad : {"", " , ", "dravik=verbose", "=info", "loud", "dravik=info,bogus", "dravik[span]=info"}) {
    EXPECT_FALSE(log::Filter::parse(bad).has_value()) << bad;
    // choose_log_filter falls back to the default without a word.
    const auto f = core::choose_log_filter(bad);
    EXPECT_TRUE(f.enabled(Level::Info, "dravik::node")) << bad;
    EXPECT_FALSE(f.enabled(Level::Debug, "dravik::node")) << bad;
    EXPECT_FALSE(f.enabled(Level::Warn, "other")) << bad;
  }
  EXPECT_FALSE(core::choose_log_filter(nullptr).enabled(Level::Error, "wintun::log"));
  // A valid text wins over the default.
  const auto trace = core::choose_log_filter("trace");
  EXPECT_TRUE(trace.enabled(Level::Trace, "wintun::log"));
  EXPECT_EQ(trace.max_level(), Level::Trace);
}

TEST(LogLine, LayoutAndLevelColumns) {
  using namespace std::chrono;
  // 2026-03-04T05:06:07.089012Z
  const sys_time<microseconds> when = sys_days{year{2026} / 3 / 4} + 5h + 6min + 7s + 89012us;
  const std::pair<Level, const char*> levels[] = {
      {Level::Trace, "TRACE"}, {Level::Debug, "DEBUG"}, {Level::Info, " INFO"},
      {Level::Warn, " WARN"},  {Level::Error, "ERROR"},
  };
  for (const auto& [level, name] : levels) {
    EXPECT_EQ(log::format_line(when, level, "готово"), std::string("2026-03-04T05:06:07.089012Z ") + name + " готово\n");
  }
  // A whole second shows six zeros.
  EXPECT_EQ(log::format_line(sys_days{year{1999} / 12 / 31} + 23h + 59min + 59s, Level::Info, "x"),
            "1999-12-31T23:59:59.000000Z  INFO x\n");
}

TEST(LogLine, ControlCharactersAreEscaped) {
  // A name from another device trying to start a forged line and colour the terminal.
  const std::string hostile = "bob\n2026-01-01T00:00:00.000000Z ERROR fake\r\x1b[31m\t\x7f\xc2\x9b\xff";
  EXPECT_EQ(log::escape_controls(hostile),
            "bob\\n2026-01-01T00:00:00.000000Z ERROR fake\\r\\x1b[31m\\t\\x7f\\u{9b}\\xff");
  // Cyrillic, other non-ASCII text and backslashes stay as they are.
  EXPECT_EQ(log::escape_controls("Ноутбук C:\\Users ✓"), "Ноутбук C:\\Users ✓");
  // A truncated UTF-8 sequence at the end is escaped byte by byte.
  EXPECT_EQ(log::escape_controls("ok\xd0"), "ok\\xd0");
}

TEST(LogPipeline, FilteredEventsReachTheFileAsOneLineEach) {
  TempDir dir;
  const auto file = dir.path() / "dravik.log";
  auto sink = core::open_log_output(file);
  ASSERT_NE(sink, log::stdout_sink());
  log::replace(*log::Filter::parse(core::kDefaultLogFilter), sink);

  VLOG_INFO("dravik::node", "участник {} на связи", "evil\nname");
  VLOG_DEBUG("dravik::node", "not written");
  VLOG_ERROR("wintun::log", "not written");
  VLOG_WARN("ngtcp2", "not written");
  VLOG_ERROR("ngtcp2", "written {}", 2);

  const std::string text = read_file(file);
  const std::regex shape(
      "\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{6}Z  INFO участник evil\\\\nname на связи\n"
      "\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{6}Z ERROR written 2\n");
  EXPECT_TRUE(std::regex_match(text, shape)) << text;
  log::replace(*log::Filter::parse("off"), log::stderr_sink());
}

TEST(LogSetAside, OnlyAboveFiveMebibytesAtStart) {
  struct Case {
    std::uintmax_t size;
    bool set_aside;
  };
  for (const Case c : {Case{5'242'880, false}, Case{5'242'881, true}, Case{0, false}}) {
    TempDir dir;
    const auto file = dir.path() / "dravik.log";
    const auto old = dir.path() / "dravik.old.log";
    EXPECT_EQ(core::old_log_path(file), old);
    { std::ofstream(old) << "older copy"; }
    { std::ofstream touch(file); }
    fs::resize_file(file, c.size);

    auto sink = core::open_log_output(file);
    if (c.set_aside) {
      EXPECT_EQ(fs::file_size(old), c.size) << "the older copy is replaced";
      EXPECT_EQ(fs::file_size(file), 0u);
    } else {
      ASSERT_EQ(fs::file_size(old), 10u);
      EXPECT_EQ(read_file(old), "older copy");
      EXPECT_EQ(fs::file_size(file), c.size) << "kept";
    }

    // A file at the cap is set aside at the first line that would pass it.
    sink->write_line("new line\n");
    if (c.size > 0) EXPECT_EQ(fs::file_size(old), c.size);
    ASSERT_EQ(fs::file_size(file), 9u);
    EXPECT_EQ(read_file(file), "new line\n");
  }
}

TEST(LogSetAside, WhileRunningTheFileNeverPassesTheCap) {
  TempDir dir;
  const auto file = dir.path() / "dravik.log";
  const auto old = dir.path() / "dravik.old.log";
  { std::ofstream(old) << "older copy"; }
  log::replace(*log::Filter::parse(core::kDefaultLogFilter), core::open_log_output(file));

  // About 6.5 MiB of lines through the program's own logging.
  const std::string filler(200, 'x');
  int lines = 0;
  std::uintmax_t written = 0;
  while (written < core::kLogSizeCap + core::kLogSizeCap / 4) {
    VLOG_INFO("dravik::node", "строка {:06} {}", lines++, filler);
    written = fs::file_size(file) + (fs::exists(old) ? fs::file_size(old) : 0);
    ASSERT_LE(fs::file_size(file), core::kLogSizeCap) << "after line " << lines;
  }
  log::replace(*log::Filter::parse("off"), log::stderr_sink());

  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"dravik.log", "dravik.old.log"}));
  const std::string before = read_file(old), after = read_file(file);
  ASSERT_NE(before.find('\n'), std::string::npos);
  // The older copy was replaced by a full file of whole lines; no line was lost.
  const std::size_t line_size = before.find('\n') + 1;
  EXPECT_LE(before.size(), core::kLogSizeCap);
  EXPECT_GT(before.size() + line_size, core::kLogSizeCap);
  EXPECT_EQ(before.size() % line_size, 0u);
  EXPECT_EQ(after.size() % line_size, 0u);
  EXPECT_EQ((before.size() + after.size()) / line_size, std::size_t(lines));
  const std::size_t first_new = before.size() / line_size;
  EXPECT_NE(after.find(fmt::format("строка {:06} ", first_new)), std::string::npos);
  EXPECT_EQ(after.find(fmt::format("строка {:06} ", first_new)), after.find("строка"));
}

TEST(LogSetAside, MissingFoldersAreCreatedAndAnUnopenableFileFallsBackToStdout) {
  TempDir dir;
  const auto deep = dir.path() / "a" / "b" / "dravik.log";
  auto sink = core::open_log_output(deep);
  EXPECT_NE(sink, log::stdout_sink());
  EXPECT_TRUE(fs::exists(deep));

  const auto folder = dir.path() / "dravik.log";  // a folder where the file should be
  fs::create_directory(folder);
  EXPECT_EQ(core::open_log_output(folder), log::stdout_sink());
  EXPECT_EQ(core::open_log_output(std::nullopt), log::stdout_sink());
}

TEST(LogRateLimiter, BurstThenOneLinePerIntervalWithTheHeldCount) {
  using namespace std::chrono_literals;
  const auto start = std::chrono::steady_clock::time_point{} + 1h;
  auto now = start;
  log::RateLimiter limiter(5, 1min, [&] { return now; });
  using Admit = std::optional<std::uint64_t>;

  for (int i = 0; i < 5; ++i) EXPECT_EQ(limiter.admit("pairing"), Admit(0)) << i;
  for (int i = 0; i < 75; ++i) {
    now += 100ms;
    EXPECT_EQ(limiter.admit("pairing"), std::nullopt) << i;
  }
  EXPECT_EQ(limiter.admit("stranger"), Admit(0));  // each kind on its own

  now = start + 1min;  // a minute after the last line written: one more, with the count
  EXPECT_EQ(limiter.admit("pairing"), Admit(75));
  now += 30s;
  EXPECT_EQ(limiter.admit("pairing"), std::nullopt);
  now += 30s;
  EXPECT_EQ(limiter.admit("pairing"), Admit(1));

  // After a whole quiet minute a kind starts with a fresh burst.
  now += 1min;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(limiter.admit("pairing"), Admit(0)) << i;
  EXPECT_EQ(limiter.admit("pairing"), std::nullopt);
  // Lines held back before a quiet minute are still counted at the next one.
  now += 2min;
  EXPECT_EQ(limiter.admit("pairing"), Admit(1));
}

TEST(LogRateLimiter, LimitedLinesSayHowManyWereHeldBack) {
  using namespace std::chrono_literals;
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  log::RateLimiter limiter(2, 1min, [&] { return now; });
  auto capture = std::make_shared<test::LogCapture>();
  log::replace(*log::Filter::parse(core::kDefaultLogFilter), capture);
  for (int i = 0; i < 10; ++i) VLOG_WARN_LIMITED(limiter, "k", "dravik::mesh", "ключ {} отклонён", i);
  VLOG_DEBUG("dravik::mesh", "filtered out before the limiter");
  now += 1min;
  VLOG_WARN_LIMITED(limiter, "k", "dravik::mesh", "ключ {} отклонён", 10);
  // Events the filter drops are not counted.
  VLOG_INFO_LIMITED(limiter, "k", "ngtcp2", "not written");
  log::replace(*log::Filter::parse("off"), log::stderr_sink());

  const auto lines = capture->lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(" WARN ключ 0 отклонён\n"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" WARN ключ 1 отклонён\n"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(" WARN ключ 10 отклонён (пропущено таких же строк: 8)\n"), std::string::npos) << lines[2];
}

TEST(LogSetup, InstallsOnlyOnce) {
  ASSERT_TRUE(core::init_logging(std::nullopt));
  auto again = core::init_logging(std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.message(), "Unable to install global subscriber");
}

}  // namespace
}  // namespace velmora
