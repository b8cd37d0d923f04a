#pragma once
// Logging facade: structured events with a level and a target named after
// the source module ("dravik::mesh", "velmora_net", ...). The directive
// filter and the output are set up once by the program (see log.cpp).
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

namespace velmora::log {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// True when an event of this level and target passes the active filter.
bool enabled(Level level, std::string_view target);
// Writes one event (the message's control characters are escaped).
void write(Level level, std::string_view target, std::string_view message);

template <class... A>
void emit(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (enabled(level, target)) write(level, target, fmt::format(f, std::forward<A>(args)...));
}

}  // namespace velmora::log

#define VLOG_ERROR(target, ...) ::velmora::log::emit(::velmora::log::Level::Error, target, __VA_ARGS__)
#define VLOG_WARN(target, ...) ::velmora::log::emit(::velmora::log::Level::Warn, target, __VA_ARGS__)
#define VLOG_INFO(target, ...) ::velmora::log::emit(::velmora::log::Level::Info, target, __VA_ARGS__)
#define VLOG_DEBUG(target, ...) ::velmora::log::emit(::velmora::log::Level::Debug, target, __VA_ARGS__)
#define VLOG_TRACE(target, ...) ::velmora::log::emit(::velmora::log::Level::Trace, target, __VA_ARGS__)
