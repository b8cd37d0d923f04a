#pragma once
// One relay process and one runtime for a whole pairing test binary,
// stopped after its last test.
#include <gtest/gtest.h>

#include "tests/p2p/relay/relay_harness.h"
#include "rt/runtime.h"

namespace velmora::pair_test {

struct World {
  test::RelayProcess relay;
  rt::Runtime rt{4};
};
inline World* g_world = nullptr;
inline World& world() {
  if (!g_world) g_world = new World();
  return *g_world;
}
struct WorldCleanup : ::testing::Environment {
  void TearDown() override {
    delete g_world;
    g_world = nullptr;
  }
};
inline const auto* const kWorldCleanup = ::testing::AddGlobalTestEnvironment(new WorldCleanup);

}  // namespace velmora::pair_test
