#pragma once
// The shared namespace helpers, and waiting as the adapter tests do (one
// name of its own: tests/support/netns.h is the namespace helper).
#include <chrono>
#include <functional>

#include "tests/support/eventually.h"
#include "tests/support/netns.h"

namespace velmora::test {

// Polls `done` every 20 ms until it holds or `limit` passes.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return eventually(done, limit, std::chrono::milliseconds(20));
}

}  // namespace velmora::test
