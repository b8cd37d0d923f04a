// The adapter library itself, and loading it.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>

#include "adapter_fixture.h"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

TEST(AdapterLibrary, LoadFailuresNameThePathAndTheReason) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("velm-adp-lib-{}", getpid());
  fs::create_directories(dir);
  std::ofstream(dir / "wintun.dll") << "not a library\n";
  struct Case {
    std::string path;
    std::string reason;  // part of the loader's text
  } cases[] = {
      {"/nonexistent-velmora/wintun.dll", "No such file"},
      {(dir / "wintun.dll").string(), "wintun.dll"},
      {ADAPTER_PARTIAL_FIXTURE, "WintunSendPacket"},
      // A bare name is a file in the current folder, never a search for it.
      {"libc.so.6", "./libc.so.6"},
  };
  for (const auto& c : cases) {
    auto lib = adapter::WintunLibrary::load(c.path);
    ASSERT_FALSE(lib) << c.path;
    EXPECT_TRUE(lib.message().starts_with(fmt::format("не загрузилась {}: ", c.path))) << lib.message();
    EXPECT_NE(lib.message().find(c.reason), std::string::npos) << lib.message();
  }

  // ... and found there.
  fs::copy_file(ADAPTER_LIBRARY, dir / "wintun.dll", fs::copy_options::overwrite_existing);
  const fs::path cwd = fs::current_path();
  fs::current_path(dir);
  auto lib = adapter::WintunLibrary::load("wintun.dll");
  fs::current_path(cwd);
  EXPECT_TRUE(lib) << lib.message();
  fs::remove_all(dir);
}

TEST(AdapterLibrary, AdaptersSessionsAndPackets) {
  auto loaded = adapter::WintunLibrary::load(ADAPTER_LIBRARY);
  ASSERT_TRUE(loaded) << loaded.message();
  const adapter::WintunLibrary& w = **loaded;
  Netns ns;
  in_netns(ns, [&] {
    struct BadName {
      const char* name;
      int err;
    } bad[] = {{"", EINVAL},      {"sixteen-bytes-xx", ENAMETOOLONG},
               {"vt%d", EINVAL},  // the kernel would pick another name
               {"a/b", EINVAL},   {"a b", EINVAL}, {"a:b", EINVAL}, {"..", EINVAL}};
    for (const auto& b : bad) {
      errno = 0;
      EXPECT_EQ(w.CreateAdapter(b.name, "Velmora", nullptr), nullptr) << b.name;
      EXPECT_EQ(errno, b.err) << b.name;
    }
    errno = 0;
    EXPECT_EQ(w.OpenAdapter("vt0"), nullptr);  // opening never creates
    EXPECT_EQ(errno, ENODEV);

    WintunAdapterHandle a = w.CreateAdapter("vt0", "Velmora", nullptr);
    ASSERT_NE(a, nullptr) << strerror(errno);
    errno = 0;
    EXPECT_EQ(w.CreateAdapter("vt0", "Velmora", nullptr), nullptr);
    EXPECT_EQ(errno, EEXIST);
    std::uint64_t luid = 0;
    w.GetAdapterLUID(a, &luid);
    EXPECT_NE(luid, 0u);

    for (std::uint32_t capacity : {0x10000u, 0x30000u, 0x8000000u}) {
      errno = 0;
      EXPECT_EQ(w.StartSession(a, capacity), nullptr) << capacity;
      EXPECT_EQ(errno, EINVAL) << capacity;
    }
    WintunSessionHandle s = w.StartSession(a, WINTUN_MIN_RING_CAPACITY);  // room for one packet each way
    ASSERT_NE(s, nullptr) << strerror(errno);
    errno = 0;
    EXPECT_EQ(w.StartSession(a, WINTUN_MIN_RING_CAPACITY), nullptr);
    EXPECT_EQ(errno, EBUSY);

    // Whatever the kernel sent on its own (IPv6 neighbour discovery) comes
    // first; then the ring is empty.
    std::uint32_t size = 0;
    std::uint8_t* got = nullptr;
    for (int i = 0; i < 100 && (got = w.ReceivePacket(s, &size)) != nullptr; ++i) {
      EXPECT_GT(size, 0u);
      w.ReleaseReceivePacket(s, got);
    }
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(errno, EAGAIN);

    for (std::uint32_t n : {0u, 0x10000u}) {
      errno = 0;
      EXPECT_EQ(w.AllocateSendPacket(s, n), nullptr) << n;
      EXPECT_EQ(errno, EINVAL) << n;
    }
    std::uint8_t* p = w.AllocateSendPacket(s, 0xFFFF);
    ASSERT_NE(p, nullptr);
    errno = 0;
    EXPECT_EQ(w.AllocateSendPacket(s, 20), nullptr);  // the room is taken
    EXPECT_EQ(errno, ENOBUFS);
    std::memset(p, 0, 0xFFFF);
    w.SendPacket(s, p);
    w.SendPacket(s, p);  // a second send of the same reservation is ignored
    EXPECT_NE(w.AllocateSendPacket(s, 20), nullptr);  // the room is free again

    w.EndSession(s);
    w.CloseAdapter(a);
  });
  EXPECT_NE(ns.ip({"link", "show", "dev", "vt0"}).exit_code, 0);  // created here, so removed on close
}

TEST(AdapterBringUp, FailuresCarryTheirStep) {
  Netns ns;
  std::string error;
  in_netns(ns, [&] {
    auto made = adapter::create_adapter("name-too-long-for-linux", ADAPTER_LIBRARY, VirtualAddr{100, 64, 0, 1});
    if (!made) error = made.message();
  });
  EXPECT_TRUE(error.starts_with("адаптер не создан: ")) << error;
  EXPECT_TRUE(error.ends_with(" (нужны права администратора)")) << error;
  EXPECT_NE(error.find("(os error 36)"), std::string::npos) << error;
}

}  // namespace
}  // namespace velmora::test
