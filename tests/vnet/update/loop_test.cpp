// The periodic update loop and the control command `update`.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/support/test_http_server.h"
#include "tests/vnet/update/update_fixture.h"
#include "tests/support/eventually.h"
#include "vnet/update/update_loop.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::ReleaseKeys;
using testing::TempDir;
using testing::TestHttpServer;

class UpdateLoopTest : public ::testing::Test {
 protected:
  TempDir data;
  TestHttpServer server;
  ReleaseKeys keys;
  std::shared_ptr<update::UpdateShelf> shelf;
  rt::Runtime runtime{2};

  void SetUp() override {
    shelf = update::new_update_shelf(server.url("/feed"), data.path());
    shelf->version = "0.3.5";
    shelf->release_key = keys.public_hex();
    const std::string m = testing::manifest_json("0.3.10", "bytes");
    server.set("/feed/manifest.json", m);
    server.set("/feed/manifest.sig", keys.sign(m));
  }

  // Polls (no time assertion) until `done` holds or a generous bound passes.
  template <class F>
  bool eventually(F done) {
    return test::eventually(done, 10s, 25ms);
  }
};

TEST_F(UpdateLoopTest, ChecksAgainAfterEachPeriodUntilAborted) {
  auto h = runtime.spawn(run_update_loop(shelf, false, 0ms, 10ms));
  EXPECT_TRUE(eventually([&] { return server.hits("/feed/manifest.json") >= 3; }));
  h.abort();
  runtime.block_on(h.join());
  // A check that was running when the loop was aborted runs to its end.
  EXPECT_TRUE(eventually([&] { return !shelf->busy; }));
  EXPECT_EQ(update_view(*shelf).text, "доступна версия 0.3.10");
  EXPECT_EQ(server.hits("/feed/Velmora-Set-0.3.10-setup.exe"), 0);  // install flag false
}

TEST_F(UpdateLoopTest, AbortedBeforeTheFirstDelayNeverChecks) {
  auto h = runtime.spawn(run_update_loop(shelf, true));
  h.abort();
  runtime.block_on(h.join());
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(update_view(*shelf).text, "обновления ещё не проверялись");
}

TEST_F(UpdateLoopTest, ControlCommandStartsCheckOnlyOnTheService) {
  auto refused = update_command(shelf, false, true);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "обновления ставит только служба");
  EXPECT_TRUE(server.requests().empty());

  std::weak_ptr<update::UpdateShelf> weak = shelf;
  auto started = update_command(shelf, true, false);
  EXPECT_TRUE(started.ok);
  EXPECT_EQ(started.error, "");
  shelf.reset();  // the check's thread keeps its own reference
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
  EXPECT_EQ(server.hits("/feed/manifest.json"), 1);
}

}  // namespace
}  // namespace velmora
