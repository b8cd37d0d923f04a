#pragma once
// The packets a mesh handed to its sink, kept for a test to wait on.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "vnet/mesh/mesh.h"

namespace velmora::test {

struct PacketInbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::uint8_t>> got;

  mesh::PacketSink sink() {
    return [this](mesh::Mesh&, std::span<const std::uint8_t> p) {
      {
        std::lock_guard lk(mu);
        got.emplace_back(p.begin(), p.end());
      }
      cv.notify_all();
    };
  }
  // Waits until `n` packets have come in all.
  bool wait_count(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return got.size() >= n; });
  }
  // Waits for a packet and takes the oldest one out.
  std::optional<std::vector<std::uint8_t>> wait_one(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, limit, [&] { return !got.empty(); })) return std::nullopt;
    auto p = std::move(got.front());
    got.erase(got.begin());
    return p;
  }
  std::vector<std::vector<std::uint8_t>> all() {
    std::lock_guard lk(mu);
    return got;
  }
};

}  // namespace velmora::test
