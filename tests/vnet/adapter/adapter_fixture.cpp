#include "adapter_fixture.h"

#include <cstring>

namespace velmora::test {

struct LogCapture::Lines final : log::Sink {
  mutable std::mutex mu;
  std::vector<std::string> lines;
  void write_line(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }
};

LogCapture::LogCapture(std::string_view filter) : lines_(std::make_shared<Lines>()) {
  log::replace(*log::Filter::parse(filter), lines_);
}

LogCapture::~LogCapture() { log::replace(*log::Filter::parse("warn"), log::stderr_sink()); }

std::size_t LogCapture::count(std::string_view text) const {
  std::lock_guard lock(lines_->mu);
  std::size_t n = 0;
  for (const auto& l : lines_->lines) n += l.find(text) != std::string::npos;
  return n;
}

std::string LogCapture::all() const {
  std::lock_guard lock(lines_->mu);
  std::string s;
  for (const auto& l : lines_->lines) s += l;
  return s;
}

std::uint16_t internet_checksum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += std::uint32_t(p[i] << 8 | p[i + 1]);
  if (n % 2) sum += std::uint32_t(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

AdapterRun::AdapterRun(const Netns& ns, std::string library, VirtualAddr addr, std::string name, bool stop_first,
                       std::shared_ptr<p2p::Endpoint> read_on) {
  if (stop_first) stop_flag->store(true);
  adapter::AdapterRoute route;
  route.own_addr = addr;
  route.read_on = std::move(read_on);
  // Records every IPv4 packet; when reflecting, answers echo requests
  // through the node's packet sink, as a participant would.
  route.route_outbound = [shared = shared_, slot = slot](std::span<const std::uint8_t> p) {
    if (p.size() < 20 || (p[0] >> 4) != 4) return;  // the kernel's own IPv6 traffic
    const std::size_t ihl = std::size_t(p[0] & 0x0F) * 4;
    SeenPacket s;
    std::memcpy(s.src.data(), &p[12], 4);
    std::memcpy(s.dst.data(), &p[16], 4);
    s.protocol = p[9];
    if (s.protocol == 1 && p.size() >= ihl + 8) s.icmp_type = p[ihl];
    {
      std::lock_guard lock(shared->mu);
      shared->seen.push_back(s);
    }
    if (shared->reflect && s.icmp_type == 8 && p.size() <= 2048) {
      std::uint8_t reply[2048];
      std::memcpy(reply, p.data(), p.size());
      std::memcpy(&reply[12], s.dst.data(), 4);  // swapping the addresses keeps the header sum
      std::memcpy(&reply[16], s.src.data(), 4);
      reply[ihl] = 0;  // echo reply
      reply[ihl + 2] = reply[ihl + 3] = 0;
      const std::uint16_t sum = internet_checksum(&reply[ihl], p.size() - ihl);
      reply[ihl + 2] = std::uint8_t(sum >> 8);
      reply[ihl + 3] = std::uint8_t(sum);
      adapter_packet_sink(*slot, std::span<const std::uint8_t>(reply, p.size()));
    }
  };
  auto done = std::make_shared<std::promise<void>>();
  done_ = done->get_future();
  thread_ = ns.thread([name, library, route = std::move(route), slot = slot, stop = stop_flag,
                       state = adapter_state, done]() mutable {
    run_adapter_loop(name, library, std::move(route), slot, stop, state);
    done->set_value();
  });
}

AdapterRun::~AdapterRun() {
  if (thread_.joinable()) {
    if (!stop()) thread_.detach();
  }
}

bool AdapterRun::wait_up() {
  return wait_until([this] { return state().first; });
}

bool AdapterRun::stop() {
  stop_flag->store(true);
  shutdown_adapter_session(*slot);
  if (!thread_.joinable()) return true;
  if (done_.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return false;
  thread_.join();
  return true;
}

std::pair<bool, std::string> AdapterRun::state() const {
  std::lock_guard lock(adapter_state->mutex);
  return {adapter_state->up, adapter_state->error};
}

std::vector<SeenPacket> AdapterRun::seen() const {
  std::lock_guard lock(shared_->mu);
  return shared_->seen;
}

}  // namespace velmora::test
