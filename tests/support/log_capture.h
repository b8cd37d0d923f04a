#pragma once
// A log sink that keeps the lines written while it is installed.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rt/log.h"

namespace velmora::test {

class LogCapture : public log::Sink {
 public:
  // Installs a capture for the "dravik" targets at debug level.
  static std::shared_ptr<LogCapture> install() {
    auto c = std::make_shared<LogCapture>();
    log::replace(*log::Filter::parse("dravik=debug"), c);
    return c;
  }
  void write_line(std::string_view line) override {
    {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    }
    cv_.notify_all();
  }
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // The lines so far, leaving none behind.
  std::vector<std::string> take() {
    std::lock_guard lk(mu_);
    return std::exchange(lines_, {});
  }
  // Lines that contain `part`.
  std::vector<std::string> matching(std::string_view part) {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }
  // Waits until at least `n` lines contain `part`.
  bool wait_for(std::string_view part, std::size_t n = 1,
                std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      std::size_t k = 0;
      for (auto& l : lines_) k += l.find(part) != std::string::npos;
      return k >= n;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace velmora::test
