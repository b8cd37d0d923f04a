#pragma once
// Logging facade: structured events with a level and a target named after
// the source module ("dravik::mesh", "velmora_net", ...). The program sets up
// the directive filter and the one output once (vnet/core/logging.h); until then
// warnings and errors go to standard error.
//
// Every written line has the form
//   2026-12-17T19:50:59.123456Z  INFO message
// and never carries a raw control character: a message that contains one
// (a participant name sent by another device, for example) has it escaped,
// so one event is always exactly one line.
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::log {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// A directive filter: comma-separated directives, each either "target=level"
// (applies to every target that begins with that text; the longest matching
// target wins) or a bare level (applies to every target no other directive
// matches). Levels: trace, debug, info, warn, error, off (any letter case).
// Without a bare level, unmatched targets are off.
class Filter {
 public:
  struct Directive {
    std::string target;  // empty for the bare level
    Level level = Level::Off;
  };

  Filter() = default;
  // The filter, or nothing when the text is not a valid directive list
  // (an unknown level, an empty target, a blank text, ...).
  static std::optional<Filter> parse(std::string_view text);

  // The level that applies to `target`.
  Level level_for(std::string_view target) const;
  bool enabled(Level level, std::string_view target) const {
    return level != Level::Off && level <= max_level_ && level <= level_for(target);
  }
  // The most verbose level any directive lets through.
  Level max_level() const { return max_level_; }

 private:
  std::vector<Directive> directives_;  // with a target, longest first
  Level fallback_ = Level::Off;
  Level max_level_ = Level::Off;
};

// Where written lines go. `write_line` gets one whole line (line end
// included) and must write it in one piece; it is called from any thread.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write_line(std::string_view line) = 0;
};

// The process's standard output: one write and a flush per line.
std::shared_ptr<Sink> stdout_sink();
// Standard error, the output before the program has set logging up.
std::shared_ptr<Sink> stderr_sink();

// Installs the filter and sink as the process-wide pipeline. Returns false,
// changing nothing, when `install` has already succeeded in this process.
bool install(Filter filter, std::shared_ptr<Sink> sink);
// Replaces the pipeline whether or not one was installed (for tests).
void replace(Filter filter, std::shared_ptr<Sink> sink);

// "U+0000..U+001F", DEL, U+0080..U+009F and bytes that are not UTF-8 become
// visible escapes ("\n", "\r", "\t", "\x1b", "\u{9b}", "\xff"); everything
// else, backslashes included, stays as it is.
std::string escape_controls(std::string_view text);
// One complete line: time (UTC, microseconds), level in five columns, the
// escaped message and a line end.
std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view message);

// True when an event of this level and target passes the active filter.
bool enabled(Level level, std::string_view target);
// Writes one event (the message's control characters are escaped).
void write(Level level, std::string_view target, std::string_view message);

template <class... A>
void emit(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (enabled(level, target)) write(level, target, fmt::format(f, std::forward<A>(args)...));
}

// Keeps lines that anyone outside can cause at will (a wrong pairing secret,
// a stranger's key, refused connections) from flooding the log. Per kind of
// line: the first `burst` pass, then at most one per `interval`, and a line
// that passes after others were held back says how many. A kind that has
// been quiet for a whole interval starts with a fresh burst.
//
// Kinds are a few fixed names per call site, not values from outside.
// Thread-safe.
class RateLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit RateLimiter(unsigned burst = 5, std::chrono::steady_clock::duration interval = std::chrono::minutes(1),
                       Clock clock = &std::chrono::steady_clock::now);

  // Whether a line of this kind is written now: nothing when it is held back,
  // else how many lines of the kind were held back since the last one written.
  std::optional<std::uint64_t> admit(std::string_view kind);

 private:
  struct Entry {
    unsigned passed = 0;  // lines written in the current burst
    std::chrono::steady_clock::time_point last_event{};
    std::chrono::steady_clock::time_point last_written{};
    std::uint64_t held = 0;
  };
  const unsigned burst_;
  const std::chrono::steady_clock::duration interval_;
  const Clock clock_;
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> kinds_;
};

// The process's limiter for call sites that have no owner to keep one.
RateLimiter& shared_limiter();

// " (пропущено таких же строк: {n})" after the message when lines were held back.
std::string with_held_count(std::string message, std::uint64_t held);

// Writes the event when it passes the filter and `limiter` lets this kind through.
template <class... A>
void emit_limited(RateLimiter& limiter, std::string_view kind, Level level, std::string_view target,
                  fmt::format_string<A...> f, A&&... args) {
  if (!enabled(level, target)) return;
  const auto admitted = limiter.admit(kind);
  if (!admitted) return;
  write(level, target, with_held_count(fmt::format(f, std::forward<A>(args)...), *admitted));
}

}  // namespace velmora::log

#define VLOG_ERROR(target, ...) ::velmora::log::emit(::velmora::log::Level::Error, target, __VA_ARGS__)
#define VLOG_WARN(target, ...) ::velmora::log::emit(::velmora::log::Level::Warn, target, __VA_ARGS__)
#define VLOG_INFO(target, ...) ::velmora::log::emit(::velmora::log::Level::Info, target, __VA_ARGS__)
#define VLOG_DEBUG(target, ...) ::velmora::log::emit(::velmora::log::Level::Debug, target, __VA_ARGS__)
#define VLOG_TRACE(target, ...) ::velmora::log::emit(::velmora::log::Level::Trace, target, __VA_ARGS__)
// A warning that outside input can repeat at will, through a RateLimiter.
#define VLOG_WARN_LIMITED(limiter, kind, target, ...) \
  ::velmora::log::emit_limited(limiter, kind, ::velmora::log::Level::Warn, target, __VA_ARGS__)
#define VLOG_INFO_LIMITED(limiter, kind, target, ...) \
  ::velmora::log::emit_limited(limiter, kind, ::velmora::log::Level::Info, target, __VA_ARGS__)
