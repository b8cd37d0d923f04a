#pragma once
// Where accepted inbound packets go: the packet sink and the lane that
// hands packets to it.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace velmora::mesh {

struct Mesh;

// Called once per accepted inbound packet, with no mesh lock held: on the
// endpoint's network thread when the packet arrived alone, else on the
// mesh's receive thread (see `SinkLane`). Calls never overlap and keep the
// order of arrival. The bytes are borrowed for the call only.
using PacketSink = std::function<void(Mesh&, std::span<const std::uint8_t>)>;

// Where received packets meet the packet sink. A packet that arrives alone
// while nothing waits goes to the sink at once, on the thread that
// received it; packets that arrive together (the network thread is busy)
// go to a thread of the mesh's own ("dravik-rx"), so that writing them to
// the adapter runs beside the receiving. Packets that came later never
// overtake earlier ones, and sink calls never overlap.
class SinkLane {
 public:
  explicit SinkLane(Mesh& m);
  ~SinkLane();  // stops it
  SinkLane(const SinkLane&) = delete;
  SinkLane& operator=(const SinkLane&) = delete;
  // Packets that passed the acceptance checks, in arrival order; `inline_ok`:
  // the caller may run the sink itself.
  void deliver(std::span<std::vector<std::uint8_t>> packets, bool inline_ok);
  // Drops what waits and ends the thread; the sink is not running when it
  // returns and is never called again. Not from inside the sink.
  void stop();

 private:
  void run();
  Mesh& m_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<std::uint8_t>> queue_;  // guarded by mu_
  // Buffers of written packets, handed back to the endpoint in place of the
  // packets taken (no allocation per received packet); guarded by mu_.
  static constexpr std::size_t kSpareBuffers = 512;
  std::vector<std::vector<std::uint8_t>> spare_;
  bool delivering_ = false;                       // guarded by mu_: the thread is at the sink
  bool stopped_ = false;                          // guarded by mu_
  std::mutex sink_mu_;                            // held while the sink runs
  std::thread thread_;
};

}  // namespace velmora::mesh
