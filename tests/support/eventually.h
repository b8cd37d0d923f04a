#pragma once
// Bounded waiting for a condition that another thread makes true.
#include <chrono>
#include <thread>

namespace velmora::test {

// Polls `pred` every 10 ms until it holds or `limit` passes.
template <class P>
bool eventually(P&& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace velmora::test
