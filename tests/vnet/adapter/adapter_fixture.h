#pragma once
// Shared pieces of the adapter tests: a log capture and an adapter thread
// running inside a test namespace, with a router that records what the
// adapter reads and can answer pings.
#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "keys/keys.h"
#include "adapter_wait.h"
#include "rt/log.h"
#include "vnet/adapter/tun.h"

namespace velmora::test {

// Collects every log line that the filter lets through.
class LogCapture {
 public:
  explicit LogCapture(std::string_view filter = "dravik=info,error");
  ~LogCapture();
  std::size_t count(std::string_view text) const;
  std::string all() const;

 private:
  struct Lines;
  std::shared_ptr<Lines> lines_;
};

struct SeenPacket {
  VirtualAddr src{};
  VirtualAddr dst{};
  std::uint8_t protocol = 0;
  std::uint8_t icmp_type = 0xFF;
};

class AdapterRun {
 public:
  // With `read_on`, that endpoint's network thread reads the adapter.
  AdapterRun(const Netns& ns, std::string library, VirtualAddr addr, std::string name = "Velmora",
             bool stop_first = false, std::shared_ptr<p2p::Endpoint> read_on = nullptr);
  ~AdapterRun();

  bool wait_up();
  // The stop sequence of the node: flag, then shut the stored session down.
  // True when the thread ended within a bound that only catches hangs.
  bool stop();
  std::pair<bool, std::string> state() const;
  std::vector<SeenPacket> seen() const;
  void reflect(bool on) { shared_->reflect = on; }

  std::shared_ptr<adapter::AdapterSessionSlot> slot = std::make_shared<adapter::AdapterSessionSlot>();
  std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<adapter::AdapterState> adapter_state = std::make_shared<adapter::AdapterState>();

 private:
  struct Shared {
    std::mutex mu;
    std::vector<SeenPacket> seen;
    std::atomic<bool> reflect{false};
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::future<void> done_;
  std::thread thread_;
};

std::uint16_t internet_checksum(const std::uint8_t* p, std::size_t n);

}  // namespace velmora::test
