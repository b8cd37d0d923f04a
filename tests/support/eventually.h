#pragma once
// Bounded waiting for a condition that another thread or process makes true.
#include <chrono>
#include <thread>

namespace velmora::test {

// Polls `pred` every `step` until it holds or `limit` passes; `pred` is
// asked once more after the limit, so a condition met during the last sleep
// still counts. No time is asserted: the limit only bounds a hung test.
template <class P>
bool eventually(P&& pred, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace velmora::test
