#include "rt/log.h"
#include "rt/time_stamp.h"
#include "rt/utf8.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "rt/ascii.h"

namespace velmora::log {

namespace {

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<Level> parse_level(std::string_view s) {
  const std::string lower = ascii::lower(s);
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn") return Level::Warn;
  if (lower == "error") return Level::Error;
  if (lower == "off") return Level::Off;
  return std::nullopt;
}

// A comma can't reach this check, because parse splits on it first. Reading through unsigned char
// lets bytes from 0x80 up pass; as negative chars they would count as <= 0x20.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (unsigned char c : t) {
    if (c <= 0x20 || c == 0x7f || c == '=' || c == '[' || c == ']' || c == '{' || c == '}' || c == '"') {
      return false;
    }
  }
  return true;
}

struct Pipeline {
  Filter filter;
  std::shared_ptr<Sink> sink;
};

// The active pipeline. Replaced pipelines are kept (never freed) so that a
// thread still holding the old pointer stays safe.
class Registry {
 public:
  // The dereference relies on "warn" being a level that parse_level knows. With a pipeline in
  // place from the start, current() has no null case for callers to handle.
  Registry() {
    Filter warn = *Filter::parse("warn");
    auto* p = new Pipeline{std::move(warn), stderr_sink()};
    kept_.push_back(std::unique_ptr<Pipeline>(p));
    current_.store(p, std::memory_order_release);
  }
  const Pipeline* current() const { return current_.load(std::memory_order_acquire); }
  // Serialises writers; readers take no lock. installed_ is set only by an only_once call, so an
  // install after a replace still succeeds, while a second install returns false and leaves the
  // pipeline alone.
  bool set(Filter f, std::shared_ptr<Sink> s, bool only_once) {
    std::lock_guard lock(mu_);
    if (only_once && installed_) return false;
    auto* p = new Pipeline{std::move(f), std::move(s)};
    kept_.push_back(std::unique_ptr<Pipeline>(p));
    // Release here pairs with acquire in current(), so a thread that sees the new pointer also
    // sees the finished Pipeline.
    current_.store(p, std::memory_order_release);
    if (only_once) installed_ = true;
    return true;
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<Pipeline>> kept_;
  std::atomic<const Pipeline*> current_{nullptr};
  bool installed_ = false;
};

Registry& registry() {
  static Registry* r = new Registry();  // lives until the process ends
  return *r;
}

class StdioSink final : public Sink {
 public:
  explicit StdioSink(std::FILE* f) : f_(f) {}
  void write_line(std::string_view line) override {
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), f_);
    std::fflush(f_);
  }

 private:
  std::FILE* f_;
  std::mutex mu_;
};

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  bool any = false;
  while (true) {
    const auto comma = text.find(',');
    // Without a comma, substr(0, npos) takes all the remaining text. Blank pieces are skipped, so
    // "info,,net=debug" parses, while text of only blanks and commas leaves any false and is
    // refused.
    const std::string_view piece = trim(text.substr(0, comma));
    if (!piece.empty()) {
      any = true;
      const auto eq = piece.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_level(piece);
        if (!level) return std::nullopt;
        f.fallback_ = *level;
      } else {
        const std::string_view target = trim(piece.substr(0, eq));
        auto level = parse_level(trim(piece.substr(eq + 1)));
        if (!level || !valid_target(target)) return std::nullopt;
        // A later directive for the same target replaces the earlier one.
        auto same = std::find_if(f.directives_.begin(), f.directives_.end(),
                                 [&](const Directive& d) { return d.target == target; });
        if (same != f.directives_.end()) {
          same->level = *level;
        } else {
          f.directives_.push_back(Directive{std::string(target), *level});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  // level_for returns the first prefix match, so longer targets must come first: with
  // "net=warn,net::peer=trace", "net::peer::x" gets Trace and "net::x" gets Warn.
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  // An upper bound over the fallback and the directives, which lets enabled turn down a level
  // without scanning targets.
  f.max_level_ = f.fallback_;
  for (const auto& d : f.directives_) f.max_level_ = std::max(f.max_level_, d.level);
  return f;
}

Level Filter::level_for(std::string_view target) const {
  for (const auto& d : directives_) {  // longest first
    // This is a plain text prefix, not a module boundary: "net" also matches "network".
    if (target.starts_with(d.target)) return d.level;
  }
  return fallback_;
}

std::shared_ptr<Sink> stdout_sink() {
  static auto s = std::make_shared<StdioSink>(stdout);
  return s;
}

std::shared_ptr<Sink> stderr_sink() {
  static auto s = std::make_shared<StdioSink>(stderr);
  return s;
}


bool install(Filter filter, std::shared_ptr<Sink> sink) {
  return registry().set(std::move(filter), std::move(sink), true);
}

void replace(Filter filter, std::shared_ptr<Sink> sink) {
  (void)registry().set(std::move(filter), std::move(sink), false);
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    char32_t cp = 0;
    const std::size_t len = utf8::sequence_at(text, 0, cp);
    if (len == 0) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    if (cp < 0x20 || cp == 0x7F) {
      switch (cp) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: fmt::format_to(std::back_inserter(out), "\\x{:02x}", unsigned(cp));
      }
    } else if (cp >= 0x80 && cp <= 0x9F) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", unsigned(cp));
    } else {
      out.append(text.substr(0, len));
    }
    text.remove_prefix(len);
  }
  return out;
}

std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view message) {
  const char* name = "ERROR";
  switch (level) {
    case Level::Trace: name = "TRACE"; break;
    case Level::Debug: name = "DEBUG"; break;
    case Level::Info: name = " INFO"; break;
    case Level::Warn: name = " WARN"; break;
    case Level::Error:
    case Level::Off: name = "ERROR"; break;
  }
  std::string line = rt::time_stamp(when, rt::StampForm::Utc) + ' ' + name + ' ';
  line += escape_controls(message);
  line += '\n';
  return line;
}

bool enabled(Level level, std::string_view target) {
  return registry().current()->filter.enabled(level, target);
}

// The target serves only the filter and isn't printed. The pipeline is loaded once, and stays
// valid if replace runs meanwhile because old ones are kept.
void write(Level level, std::string_view, std::string_view message) {
  const Pipeline* p = registry().current();
  p->sink->write_line(format_line(std::chrono::system_clock::now(), level, message));
}

RateLimiter::RateLimiter(unsigned burst, std::chrono::steady_clock::duration interval, Clock clock)
    : burst_(burst), interval_(interval), clock_(std::move(clock)) {}

// With a burst of 5, a one-minute interval and an event every 10 s, those at 0 to 40 s pass and
// the five from 50 to 90 s are held. The one at 100 s passes, 60 s after the last written line,
// and returns 5.
std::optional<std::uint64_t> RateLimiter::admit(std::string_view kind) {
  const auto now = clock_();
  std::lock_guard lock(mu_);
  auto it = kinds_.find(kind);
  if (it == kinds_.end()) {
    // Kinds are fixed names; should a caller make them up from values all
    // the same, the table still stays small.
    if (kinds_.size() >= 1024) kinds_.clear();
    it = kinds_.emplace(std::string(kind), Entry{}).first;
  } else if (now - it->second.last_event >= interval_) {
    // held is left as it is, so the first line of the new burst still reports lines held before
    // the pause.
    it->second.passed = 0;  // quiet for a whole interval: a fresh burst
  }
  Entry& e = it->second;
  // Updated for held lines too, so a kind that keeps firing at gaps shorter than interval_ doesn't
  // count as quiet and earns no fresh burst.
  e.last_event = now;
  const bool in_burst = e.passed < burst_;
  if (!in_burst && now - e.last_written < interval_) {
    ++e.held;
    return std::nullopt;
  }
  if (in_burst) ++e.passed;
  e.last_written = now;
  return std::exchange(e.held, 0);
}

RateLimiter& shared_limiter() {
  static RateLimiter* limiter = new RateLimiter();  // lives until the process ends
  return *limiter;
}

std::string with_held_count(std::string message, std::uint64_t held) {
  if (held > 0) message += fmt::format(" (пропущено таких же строк: {})", held);
  return message;
}

}  // namespace velmora::log
