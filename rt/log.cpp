#include "rt/log.h"

#include <cstdio>
#include <mutex>

namespace velmora::log {

// Provisional output until the command line sets up the filter and sink:
// warnings and errors to standard error.
bool enabled(Level level, std::string_view) { return level <= Level::Warn && level != Level::Off; }

void write(Level level, std::string_view target, std::string_view message) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  const char* name = level == Level::Error ? "ERROR" : level == Level::Warn ? " WARN" : " INFO";
  std::fprintf(stderr, "%s %.*s: %.*s\n", name, int(target.size()), target.data(), int(message.size()),
               message.data());
}

}  // namespace velmora::log
