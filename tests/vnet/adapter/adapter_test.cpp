// The adapter thread on a real TUN device inside a namespace of the test's own.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <chrono>
#include <thread>

#include <shared_mutex>
#include <vector>

#include "adapter_fixture.h"
#include "net/address.h"
#include "tests/support/loopback_endpoint.h"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

VirtualAddr test_address() {
  PublicKey key{};
  key.fill(0x5A);
  return net::address_for_key(key);
}

// Another address in 100.64.0.0/10 than ours.
VirtualAddr other_address(const VirtualAddr& own) {
  VirtualAddr other{100, 64, 0, 9};
  if (other == own) other[3] = 10;
  return other;
}

bool device_exists(const Netns& ns, const std::string& name) {
  return ns.ip({"link", "show", "dev", name}).exit_code == 0;
}

std::string link_index(const Netns& ns, const std::string& name) {
  const auto out = ns.ip({"-o", "link", "show", "dev", name}).output;
  return out.substr(0, out.find(':'));
}

TEST(AdapterGuid, FromNameAlone) {
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"Velmora", "ed290a30-7285-8d5b-f022-07b646a3242c"},
  };
  for (const auto& c : cases) EXPECT_EQ(adapter::guid_to_string(adapter::adapter_guid(c.name)), c.text) << c.name;

  const WintunGuid g = adapter::adapter_guid("Velmora");
  EXPECT_EQ(g.Data1, 0xed290a30u);  // bytes 0..3 read big-endian
  EXPECT_EQ(g.Data2, 0x7285u);
  EXPECT_EQ(g.Data3, 0x8d5bu);
  EXPECT_EQ(g.Data4[0], 0xf0);
  EXPECT_EQ(g.Data4[7], 0x2c);

  EXPECT_NE(adapter::guid_to_string(adapter::adapter_guid("Velmora2")),
            adapter::guid_to_string(adapter::adapter_guid("Velmora")));
  EXPECT_NE(adapter::guid_to_string(adapter::adapter_guid("velmora")),
            adapter::guid_to_string(adapter::adapter_guid("Velmora")));
}

// The adapter's packets are read by the adapter thread itself, or (as in a
// node) by the network thread of the endpoint that carries them.
class AdapterReader : public ::testing::TestWithParam<bool> {
 protected:
  std::shared_ptr<p2p::Endpoint> read_on() {
    if (GetParam() && !ep_) ep_ = loopback_endpoint(fresh_key());
    return ep_;
  }

 private:
  std::shared_ptr<p2p::Endpoint> ep_;
};

INSTANTIATE_TEST_SUITE_P(AdapterThread, AdapterReader, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "OnEndpoint" : "OnAdapterThread"; });

TEST_P(AdapterReader, ComesUpRoutesPingsAndStopsClean) {
  Netns ns;
  LogCapture logs;
  const VirtualAddr own = test_address();
  const VirtualAddr peer = other_address(own);
  AdapterRun run(ns, ADAPTER_LIBRARY, own, "Velmora", false, read_on());
  ASSERT_TRUE(run.wait_up()) << run.state().second;
  EXPECT_EQ(run.state().second, "");
  EXPECT_EQ(logs.count(fmt::format("адаптер «Velmora» поднят: {}", net::addr_to_string(own))), 1u) << logs.all();

  const auto addr = ns.ip({"-o", "-4", "addr", "show", "dev", "Velmora"}).output;
  EXPECT_NE(addr.find(fmt::format("inet {}/10", net::addr_to_string(own))), std::string::npos) << addr;
  const auto link = ns.ip({"-o", "link", "show", "dev", "Velmora"}).output;
  EXPECT_NE(link.find("mtu 1150"), std::string::npos) << link;
  EXPECT_NE(link.find(",UP"), std::string::npos) << link;

  // Without an answer the ping fails, but the router saw its request.
  EXPECT_NE(ns.exec({"ping", "-n", "-c", "1", "-W", "1", net::addr_to_string(peer)}).exit_code, 0);
  bool saw_request = false;
  for (const auto& p : run.seen()) saw_request |= p.protocol == 1 && p.icmp_type == 8 && p.src == own && p.dst == peer;
  EXPECT_TRUE(saw_request);

  // Answers written through the packet sink reach the pinging program.
  run.reflect(true);
  const auto ping = ns.exec({"ping", "-n", "-c", "3", "-i", "0.2", "-W", "2", net::addr_to_string(peer)});
  EXPECT_EQ(ping.exit_code, 0) << ping.output;

  ASSERT_TRUE(run.stop());
  EXPECT_EQ(run.slot->session, nullptr);
  EXPECT_EQ(logs.count("адаптер перестал работать"), 0u) << logs.all();
  EXPECT_FALSE(device_exists(ns, "Velmora"));  // we created it, so closing removed it
  adapter_packet_sink(*run.slot, std::vector<std::uint8_t>(40, 0x45));  // no session: dropped
}

// A packet that finds the session's send ring full is dropped and counted
// in the slot; packets dropped for other reasons are not.
TEST(AdapterSink, CountsPacketsDroppedForAFullRing) {
  Netns ns;
  AdapterRun run(ns, ADAPTER_LIBRARY, test_address());
  ASSERT_TRUE(run.wait_up()) << run.state().second;
  std::shared_ptr<adapter::WintunSession> session;
  {
    std::shared_lock lock(run.slot->lock);
    session = run.slot->session;
  }
  ASSERT_NE(session, nullptr);
  const std::vector<std::uint8_t> packet(40, 0x45);

  // Room taken and not yet sent: nothing is left for the sink.
  std::vector<std::uint8_t*> held;
  while (std::uint8_t* room = session->allocate_send(static_cast<std::uint32_t>(packet.size()))) held.push_back(room);
  ASSERT_FALSE(held.empty());
  for (int i = 0; i < 3; ++i) adapter_packet_sink(*run.slot, packet);
  EXPECT_EQ(run.slot->ring_dropped.load(), 3u);
  adapter_packet_sink(*run.slot, std::vector<std::uint8_t>(adapter::kMaxAdapterPacket + 1, 0x45));  // too large
  EXPECT_EQ(run.slot->ring_dropped.load(), 3u);

  // Once the held packets have gone out (the library's writer frees their
  // room when it has written them), the sink's packets go out uncounted.
  for (std::uint8_t* room : held) session->send(room);
  held.clear();
  std::uint64_t dropped = run.slot->ring_dropped.load();
  bool went_out = false;
  for (auto deadline = std::chrono::steady_clock::now() + 10s; !went_out && std::chrono::steady_clock::now() < deadline;) {
    adapter_packet_sink(*run.slot, packet);
    went_out = run.slot->ring_dropped.load() == dropped;
    dropped = run.slot->ring_dropped.load();
    if (!went_out) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(went_out);

  session.reset();
  ASSERT_TRUE(run.stop());
  adapter_packet_sink(*run.slot, packet);  // no session: dropped, not counted
  EXPECT_EQ(run.slot->ring_dropped.load(), dropped);
}

TEST(AdapterThread, OpensAnExistingDeviceAndLeavesIt) {
  Netns ns;
  ASSERT_EQ(ns.ip({"tuntap", "add", "mode", "tun", "name", "Velmora"}).exit_code, 0);
  const std::string index = link_index(ns, "Velmora");
  const VirtualAddr own = test_address();
  AdapterRun run(ns, ADAPTER_LIBRARY, own);
  ASSERT_TRUE(run.wait_up()) << run.state().second;
  EXPECT_EQ(link_index(ns, "Velmora"), index);
  const auto addr = ns.ip({"-o", "-4", "addr", "show", "dev", "Velmora"}).output;
  EXPECT_NE(addr.find(fmt::format("inet {}/10", net::addr_to_string(own))), std::string::npos) << addr;
  EXPECT_NE(ns.ip({"-o", "link", "show", "dev", "Velmora"}).output.find("mtu 1150"), std::string::npos);
  ASSERT_TRUE(run.stop());
  EXPECT_TRUE(device_exists(ns, "Velmora"));
  EXPECT_EQ(link_index(ns, "Velmora"), index);
}

TEST(AdapterThread, MissingLibraryIsRetriedUntilStopped) {
  Netns ns;
  LogCapture logs;
  const std::string path = "/nonexistent-velmora/wintun.dll";
  AdapterRun run(ns, path, test_address());
  const std::string prefix = fmt::format("не загрузилась {}: ", path);
  ASSERT_TRUE(wait_until([&] { return run.state().second.starts_with(prefix); })) << run.state().second;
  EXPECT_FALSE(run.state().first);
  // A new attempt, and a new ERROR line, about every 5 s.
  ASSERT_TRUE(wait_until([&] { return logs.count("; повтор через 5 с") >= 2; }, std::chrono::seconds(12)))
      << logs.all();
  EXPECT_EQ(logs.count(" ERROR " + prefix), logs.count("; повтор через 5 с")) << logs.all();
  EXPECT_TRUE(run.stop());  // stopped during the pause
}

TEST_P(AdapterReader, DeletedDeviceIsRecreated) {
  Netns ns;
  LogCapture logs;
  const VirtualAddr own = test_address();
  AdapterRun run(ns, ADAPTER_LIBRARY, own, "Velmora", false, read_on());
  ASSERT_TRUE(run.wait_up()) << run.state().second;
  const std::string first_index = link_index(ns, "Velmora");

  ASSERT_EQ(ns.ip({"link", "del", "Velmora"}).exit_code, 0);
  ASSERT_TRUE(wait_until([&] { return !run.state().first; }));
  EXPECT_TRUE(run.state().second.starts_with("сбой адаптера: ")) << run.state().second;
  EXPECT_EQ(logs.count("адаптер перестал работать: "), 1u) << logs.all();
  EXPECT_EQ(logs.count("; пересоздаю через 5 с"), 1u) << logs.all();
  {
    std::shared_lock lock(run.slot->lock);  // the adapter thread writes it under this lock
    EXPECT_EQ(run.slot->session, nullptr);
  }

  ASSERT_TRUE(run.wait_up()) << run.state().second;
  EXPECT_EQ(run.state().second, "");
  EXPECT_NE(link_index(ns, "Velmora"), first_index);
  const auto addr = ns.ip({"-o", "-4", "addr", "show", "dev", "Velmora"}).output;
  EXPECT_NE(addr.find(fmt::format("inet {}/10", net::addr_to_string(own))), std::string::npos) << addr;
  EXPECT_TRUE(run.stop());
}

TEST(AdapterThread, StopWhileTheAdapterIsBeingCreated) {
  // A library that holds the session start until we let it go.
  void* gate = dlopen(ADAPTER_GATE_FIXTURE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(gate, nullptr) << dlerror();
  auto setup = reinterpret_cast<int (*)(const char*)>(dlsym(gate, "gate_setup"));
  auto hold = reinterpret_cast<void (*)()>(dlsym(gate, "gate_hold"));
  auto wait_entered = reinterpret_cast<int (*)(int)>(dlsym(gate, "gate_wait_entered"));
  auto release = reinterpret_cast<void (*)()>(dlsym(gate, "gate_release"));
  ASSERT_TRUE(setup(ADAPTER_LIBRARY));
  hold();

  Netns ns;
  LogCapture logs;
  AdapterRun run(ns, ADAPTER_GATE_FIXTURE, test_address());
  ASSERT_TRUE(wait_entered(10000));
  // The stop finds no session to shut down, then creation finishes.
  run.stop_flag->store(true);
  shutdown_adapter_session(*run.slot);
  release();
  EXPECT_TRUE(run.stop());
  EXPECT_EQ(run.slot->session, nullptr);
  EXPECT_FALSE(run.state().first);
  EXPECT_EQ(logs.count("поднят"), 0u) << logs.all();
  EXPECT_FALSE(device_exists(ns, "Velmora"));
  dlclose(gate);
}

TEST(AdapterThread, AlreadyStoppedThreadLoadsNothing) {
  Netns ns;
  LogCapture logs;
  AdapterRun run(ns, "/nonexistent-velmora/wintun.dll", test_address(), "Velmora", /*stop_first=*/true);
  EXPECT_TRUE(run.stop());
  EXPECT_EQ(run.state(), std::make_pair(false, std::string()));
  EXPECT_EQ(logs.all(), "");
}

}  // namespace
}  // namespace velmora::test
