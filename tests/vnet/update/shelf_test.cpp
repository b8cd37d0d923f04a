// The update shelf against a real feed on loopback: checks, downloads, the
// installer start and the `update` subcommand.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <utility>
#include <set>
#include <sstream>
#include <thread>

#include "rt/log.h"
#include "tests/support/log_capture.h"
#include "tests/support/eventually.h"
#include "tests/support/test_http_server.h"
#include "tests/vnet/update/update_fixture.h"
#include "velmora/build_config.h"
#include "vnet/update/update.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::manifest_json;
using testing::ReleaseKeys;
using testing::TempDir;
using testing::TestHttpServer;
using velmora::test::read_file;
using velmora::test::write_file;
using velmora::test::LogCapture;

// Waits (without a time assertion) for a file that a started installer writes.
bool wait_for_file(const fs::path& p) {
  return velmora::test::eventually([&] { return fs::exists(p); }, std::chrono::seconds(30),
                                   std::chrono::milliseconds(50));
}

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class UpdateShelfTest : public ::testing::Test {
 protected:
  TempDir data;
  TempDir work;  // outside the shelf: where test installers report
  TestHttpServer server;
  ReleaseKeys keys;
  std::shared_ptr<update::UpdateShelf> shelf;

  void SetUp() override {
    shelf = update::new_update_shelf(server.url("/feed///"), data.path());
    shelf->version = "0.3.5";
    shelf->release_key = keys.public_hex();
  }

  // Publishes a signed manifest for `version` and its installer on the feed.
  core::api::Manifest publish(const std::string& version, const std::string& installer) {
    const std::string m = manifest_json(version, installer);
    server.set("/feed/manifest.json", m);
    server.set("/feed/manifest.sig", keys.sign(m) + "\n");
    server.set("/feed/Velmora-Set-" + version + "-setup.exe", installer);
    auto v = update::verify_manifest(testing::bytes_of(m), keys.sign(m), keys.public_hex());
    EXPECT_TRUE(v) << v.message();
    return *v;
  }

  // A shell installer that writes its arguments, its parent's pid, where its
  // standard output goes and its open descriptors into `report`.
  std::string script_installer(const fs::path& report) {
    return "#!/bin/sh\n"
           "out=$(readlink /proc/$$/fd/1)\n"
           "fds=$(ls /proc/$$/fd | tr '\\n' ' ')\n"
           "{ printf '%s\\n' \"$@\"; echo \"ppid=$PPID\"; echo \"stdout=$out\"; echo \"fds= $fds\"; } > '" +
           report.string() + ".tmp'\nmv '" + report.string() + ".tmp' '" + report.string() + "'\n";
  }

  std::string state_text() { return update_view(*shelf).text; }
};

TEST_F(UpdateShelfTest, NewShelfDefaults) {
  EXPECT_EQ(shelf->feed, server.url("/feed"));
  EXPECT_EQ(shelf->shelf, data.path() / "обновления");
  EXPECT_FALSE(fs::exists(shelf->shelf));
  auto view = update_view(*shelf);
  EXPECT_EQ(view.latest, "");
  EXPECT_FALSE(view.available);
  EXPECT_EQ(view.text, "обновления ещё не проверялись");
  EXPECT_FALSE(shelf->busy);

  auto builtin = update::new_update_shelf(std::nullopt, data.path());
  std::string want = VELMORA_UPDATE_FEED_URL;
  while (!want.empty() && want.back() == '/') want.pop_back();
  EXPECT_EQ(builtin->feed, want);
  EXPECT_EQ(builtin->version, VELMORA_VERSION);
  EXPECT_EQ(builtin->release_key, update::release_public_key());
  EXPECT_EQ(update::new_update_shelf(std::string(""), data.path())->feed, "");
  EXPECT_EQ(update::new_update_shelf(std::string("///"), data.path())->feed, "");
}

TEST_F(UpdateShelfTest, CheckComparesOfferedVersionWithOwn) {
  struct Case {
    const char* offered;
    bool newer;
    const char* text;
  } cases[] = {
      {"0.3.5", false, "установлена последняя версия"},
      {"0.3.4", false, "установлена последняя версия"},
      {"0.3.10", true, "доступна версия 0.3.10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    publish(c.offered, "bytes");
    auto r = check_shelf(*shelf);
    ASSERT_TRUE(r) << r.message();
    EXPECT_EQ(r->has_value(), c.newer);
    if (c.newer) {
      EXPECT_EQ((*r)->version, c.offered);
    }
    auto view = update_view(*shelf);
    EXPECT_EQ(view.latest, c.offered);
    EXPECT_EQ(view.available, c.newer);
    EXPECT_EQ(view.text, c.text);
  }
  // Exactly one "/" between the feed and the file names; nothing downloaded.
  for (const auto& req : server.requests()) {
    EXPECT_TRUE(req.target == "/feed/manifest.json" || req.target == "/feed/manifest.sig") << req.target;
  }
}

TEST_F(UpdateShelfTest, CheckErrorsLeaveStateAlone) {
  publish("0.3.4", "bytes");
  ASSERT_TRUE(check_shelf(*shelf));
  const auto before = update_view(*shelf);

  server.remove("/feed/manifest.sig");
  auto no_sig = check_shelf(*shelf);
  ASSERT_FALSE(no_sig);
  EXPECT_EQ(no_sig.message(), "127.0.0.1 ответил 404");  // no special text for the signature

  server.set("/feed/manifest.sig", std::string(128, 'a'));
  auto forged = check_shelf(*shelf);
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.message(), "подпись манифеста не сходится — обновление отклонено");

  server.remove("/feed/manifest.json");
  auto none = check_shelf(*shelf);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.message(), "на полке пока нет выпусков Velmora Сеть");

  server.set("/feed/manifest.json", std::string(65537, ' '));
  auto huge = check_shelf(*shelf);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.message(), "ответ 127.0.0.1 больше ожидаемого");

  EXPECT_EQ(update_view(*shelf), before);
}

// Only the feed's status 404 for the manifest means "no releases"; a "404"
// elsewhere in an error text (here in the host name) does not.
TEST_F(UpdateShelfTest, MissingManifestIsTheStatusNotTheWording) {
  const std::string no_releases = "на полке пока нет выпусков Velmora Сеть";
  // A label longer than 63 characters: the name look-up fails on this machine.
  const std::string unresolvable = "cdn404" + std::string(60, 'x') + ".example";
  std::uint16_t refused_port = 0;
  const int refused_fd = velmora::test::loopback_tcp_socket(refused_port, -1);
  // Names under ".localhost" are loopback without any look-up.
  const std::string local = "http://cdn404.localhost:" + std::to_string(server.port());
  server.set("/broken/manifest.json", TestHttpServer::Reply{500, "", "", TestHttpServer::Mode::Normal});
  server.set("/huge/manifest.json", std::string(65537, ' '));
  struct Case {
    std::string feed;
    std::string error;
  } cases[] = {
      {"http://" + unresolvable + "/feed", "нет связи с " + unresolvable + ": код 6"},
      {"http://cdn404.localhost:" + std::to_string(refused_port) + "/feed", "нет связи с cdn404.localhost: код 7"},
      {local + "/broken", "cdn404.localhost ответил 500"},
      {local + "/huge", "ответ cdn404.localhost больше ожидаемого"},
      {local + "/404", no_releases},
      {server.url("/feed"), no_releases},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.feed);
    shelf->feed = c.feed;
    auto r = check_shelf(*shelf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.message(), c.error);
  }
  ::close(refused_fd);
}

// A feed that keeps a transfer alive with a byte now and then is cut off at
// the overall deadline, for the manifest and for the installer.
TEST_F(UpdateShelfTest, TricklingFeedIsCutOffAtTheDeadline) {
  shelf->deadlines.feed_file = std::chrono::seconds(1);
  shelf->deadlines.download_floor = std::chrono::seconds(1);
  const auto m = publish("0.3.10", "installer");
  const std::string manifest = manifest_json("0.3.10", "installer");
  const auto trickle = [](std::string body, int pause_ms = 200) {
    return TestHttpServer::Reply{200, std::move(body), "", TestHttpServer::Mode::Normal,
                                 std::chrono::milliseconds(pause_ms)};
  };
  const std::string too_slow = "скачивание с 127.0.0.1 не уложилось в 1 с";

  // Each byte comes well within the idle time-out; the whole would take a minute.
  server.set("/feed/manifest.json", trickle(manifest));
  auto checked = check_shelf(*shelf);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.message(), too_slow);

  server.set("/feed/manifest.json", manifest);
  server.set("/feed/Velmora-Set-0.3.10-setup.exe", trickle(std::string(400, 'x')));
  auto downloaded = download_to_shelf(*shelf, m);
  ASSERT_FALSE(downloaded);
  EXPECT_EQ(downloaded.message(), too_slow);
  EXPECT_FALSE(fs::exists(shelf->shelf / m.file));

  run_update_check(*shelf, true);
  EXPECT_EQ(state_text(), "обновление не удалось: " + too_slow);
  EXPECT_FALSE(shelf->busy);

  // Within its deadline a slow feed is fine.
  shelf->deadlines.feed_file = std::chrono::seconds(60);
  server.set("/feed/manifest.sig", trickle(keys.sign(manifest), 10));
  EXPECT_TRUE(check_shelf(*shelf));
}

TEST(UpdateDeadlines, DownloadDeadlineFollowsTheSizeAboveAFloor) {
  const update::UpdateDeadlines d;  // 120 s floor, 128 KiB/s
  EXPECT_EQ(d.feed_file, std::chrono::seconds(120));
  struct Case {
    std::uint64_t size;
    std::chrono::milliseconds want;
  } cases[] = {
      {1, std::chrono::seconds(120)},
      {120ull * 128 * 1024, std::chrono::seconds(120)},
      {120ull * 128 * 1024 + 1, std::chrono::milliseconds(120001)},
      {104857600, std::chrono::seconds(800)},  // the largest installer a manifest may announce
  };
  for (const auto& c : cases) EXPECT_EQ(download_deadline(d, c.size), c.want) << c.size;
  const update::UpdateDeadlines fast{std::chrono::seconds(5), std::chrono::seconds(2), 1000};
  EXPECT_EQ(download_deadline(fast, 500), std::chrono::seconds(2));
  EXPECT_EQ(download_deadline(fast, 3000), std::chrono::seconds(3));
  EXPECT_EQ(new_update_shelf(std::nullopt, "/tmp", fast)->deadlines.download_floor, std::chrono::seconds(2));
}

TEST_F(UpdateShelfTest, CheckWithoutInstallOnlyReports) {
  publish("0.3.10", "bytes");
  run_update_check(*shelf, false);
  auto view = update_view(*shelf);
  EXPECT_EQ(view.text, "доступна версия 0.3.10");
  EXPECT_TRUE(view.available);
  EXPECT_EQ(server.hits("/feed/Velmora-Set-0.3.10-setup.exe"), 0);
  EXPECT_FALSE(fs::exists(shelf->shelf));
  EXPECT_FALSE(shelf->busy);

  server.remove("/feed/manifest.json");
  run_update_check(*shelf, true);
  view = update_view(*shelf);
  EXPECT_EQ(view.text, "обновление не удалось: на полке пока нет выпусков Velmora Сеть");
  EXPECT_EQ(view.latest, "0.3.10");  // kept from the earlier check
  EXPECT_TRUE(view.available);
  EXPECT_FALSE(shelf->busy);
}

TEST_F(UpdateShelfTest, CheckDoesNothingWhileAnotherRuns) {
  publish("0.3.10", "bytes");
  shelf->busy = true;
  run_update_check(*shelf, true);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(state_text(), "обновления ещё не проверялись");
  EXPECT_TRUE(shelf->busy);  // still owned by the other check
}

TEST_F(UpdateShelfTest, DownloadStoresCheckedInstallerAndClearsShelf) {
  const auto m = publish("0.3.10", "new installer");
  fs::create_directories(shelf->shelf / "folder");
  write_file(shelf->shelf / "Velmora-Set-0.3.9-setup.exe", "old");
  write_file(shelf->shelf / "Velmora-Set-0.3.8-setup.part", "left over");
  write_file(shelf->shelf / "установка.log", "log");
  ::chmod(shelf->shelf.c_str(), 0755);

  auto path = download_to_shelf(*shelf, m);
  ASSERT_TRUE(path) << path.message();
  EXPECT_EQ(*path, shelf->shelf / "Velmora-Set-0.3.10-setup.exe");
  EXPECT_EQ(read_file(*path), "new installer");
  EXPECT_EQ(state_text(), "скачиваю 0.3.10…");

  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(shelf->shelf)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"Velmora-Set-0.3.10-setup.exe", "установка.log", "folder"}));

  struct stat st {};
  ASSERT_EQ(::stat(shelf->shelf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);  // the shelf is closed to everyone else
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);

  // A valid copy is reused: not fetched again, no download text.
  write_file(shelf->shelf / "stray", "x");
  {
    std::lock_guard l(shelf->mu);
    shelf->text = "marker";
  }
  auto again = download_to_shelf(*shelf, m);
  ASSERT_TRUE(again) << again.message();
  EXPECT_EQ(server.hits("/feed/Velmora-Set-0.3.10-setup.exe"), 1);
  EXPECT_EQ(state_text(), "marker");
  EXPECT_FALSE(fs::exists(shelf->shelf / "stray"));

  // A damaged copy is replaced.
  write_file(*path, "new installes");
  ASSERT_TRUE(download_to_shelf(*shelf, m));
  EXPECT_EQ(server.hits("/feed/Velmora-Set-0.3.10-setup.exe"), 2);
  EXPECT_EQ(read_file(*path), "new installer");
}

TEST_F(UpdateShelfTest, DownloadRefusesBodiesThatDoNotMatch) {
  const auto m = publish("0.3.10", "installer");
  const std::string url = "/feed/Velmora-Set-0.3.10-setup.exe";
  fs::create_directories(shelf->shelf);
  write_file(shelf->shelf / "Velmora-Set-0.3.9-setup.exe", "old");
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"installer!", "скачанный файл не сходится с манифестом"},  // size + 1: fetched, then refused
      {"installer!!", "ответ 127.0.0.1 больше ожидаемого"},
      {"installes", "скачанный файл не сходится с манифестом"},
      {"", "скачанный файл не сходится с манифестом"},
  };
  for (const auto& c : cases) {
    server.set(url, c.body);
    auto r = download_to_shelf(*shelf, m);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.message(), c.error);
  }
  server.remove(url);
  auto missing = download_to_shelf(*shelf, m);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.message(), "127.0.0.1 ответил 404");
  // A failed download leaves the shelf as it was.
  EXPECT_EQ(read_file(shelf->shelf / "Velmora-Set-0.3.9-setup.exe"), "old");
  EXPECT_FALSE(fs::exists(shelf->shelf / "Velmora-Set-0.3.10-setup.exe"));
}

TEST_F(UpdateShelfTest, UpdateCheckInstallsNewerVersion) {
  const fs::path report = work.path() / "installer-ran";
  publish("0.3.10", script_installer(report));
  run_update_check(*shelf, true);
  EXPECT_EQ(state_text(), "устанавливаю 0.3.10… связь пропадёт на 10–20 секунд");
  EXPECT_FALSE(shelf->busy);
  ASSERT_TRUE(wait_for_file(report));
  const auto lines = lines_of(read_file(report));
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5),
            (std::vector<std::string>{"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/autoupdate=1",
                                      "/LOG=" + (shelf->shelf / "установка.log").string()}));
  // Handed over to the system: not our child; no console output.
  EXPECT_NE(lines[5], "ppid=" + std::to_string(::getpid()));
  EXPECT_EQ(lines[6], "stdout=/dev/null");
}

TEST_F(UpdateShelfTest, InstallerThatCannotStartFailsTheCheck) {
  publish("0.3.10", "not a program");
  run_update_check(*shelf, true);
  EXPECT_EQ(state_text(), "обновление не удалось: установщик: Exec format error (os error 8)");
  EXPECT_FALSE(shelf->busy);
}

TEST_F(UpdateShelfTest, UpdateCheckWritesItsLogLines) {
  auto capture = std::make_shared<LogCapture>();
  log::replace(*log::Filter::parse("dravik=info"), capture);
  auto ends_with = [](const std::string& line, const std::string& tail) {
    return line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
  };

  publish("0.3.5", "same");  // nothing newer: nothing logged
  run_update_check(*shelf, true);
  EXPECT_TRUE(capture->take().empty());

  const fs::path report = work.path() / "ran";
  publish("0.3.10", script_installer(report));
  run_update_check(*shelf, true);
  auto lines = capture->take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(ends_with(lines[0], " INFO на полке версия 0.3.10 (у нас 0.3.5)\n")) << lines[0];
  const std::string installer = (shelf->shelf / "Velmora-Set-0.3.10-setup.exe").string();
  EXPECT_TRUE(ends_with(lines[1], " INFO обновление: запускаю " + installer + "\n")) << lines[1];
  EXPECT_TRUE(wait_for_file(report));

  server.remove("/feed/manifest.json");
  run_update_check(*shelf, false);
  lines = capture->take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(ends_with(lines[0], " WARN обновление: на полке пока нет выпусков Velmora Сеть\n")) << lines[0];
  log::replace(*log::Filter::parse("warn"), log::stderr_sink());
}

TEST_F(UpdateShelfTest, StartInstallerRunsTheCheckedFileOnly) {
  const fs::path report = work.path() / "plain";
  const auto m = publish("0.3.10", script_installer(report));
  auto path = download_to_shelf(*shelf, m);
  ASSERT_TRUE(path) << path.message();

  // Without breakaway the installer stays our child, in a session of its own.
  // It inherits none of our descriptors.
  int leak[2];
  ASSERT_EQ(::pipe(leak), 0);
  auto started = update::start_installer(*path, "/LOG=x", update::kInstallerFlagsPlain, m);
  ASSERT_TRUE(started) << started.message();
  EXPECT_GT(started->pid, 0);
  ASSERT_TRUE(wait_for_file(report));
  auto lines = lines_of(read_file(report));
  ASSERT_GE(lines.size(), 8u);
  EXPECT_EQ(lines[4], "/LOG=x");
  EXPECT_EQ(lines[5], "ppid=" + std::to_string(::getpid()));
  EXPECT_EQ(lines[7].find(" " + std::to_string(leak[0]) + " "), std::string::npos) << lines[7];
  EXPECT_EQ(lines[7].find(" " + std::to_string(leak[1]) + " "), std::string::npos) << lines[7];
  ::close(leak[0]);
  ::close(leak[1]);

  // Bytes changed on the shelf after the download are not run.
  std::string changed = read_file(*path);
  changed[changed.size() - 2] = ' ';
  write_file(*path, changed);
  fs::remove(report);
  auto tampered = update::start_installer(*path, "/LOG=x", update::kInstallerFlagsBreakaway, m);
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.message(), "скачанный файл не сходится с манифестом");

  // Nor is anything in a folder others may write to.
  ASSERT_TRUE(download_to_shelf(*shelf, m));
  ::chmod(shelf->shelf.c_str(), 0777);
  auto open_folder = update::start_installer(*path, "/LOG=x", update::kInstallerFlagsBreakaway, m);
  ASSERT_FALSE(open_folder);
  EXPECT_EQ(open_folder.message(), shelf->shelf.string() + ": папка обновлений доступна не только администратору");
  ::chmod(shelf->shelf.c_str(), 0700);
}

TEST_F(UpdateShelfTest, UpdateSubcommandPrintsWhatTheFeedOffers) {
  std::ostringstream out;
  publish("0.3.5", "bytes");
  ASSERT_TRUE(run_update_subcommand(*shelf, true, out));
  EXPECT_EQ(out.str(), "установлена 0.3.5\nна полке 0.3.5 — новее нет\n");

  publish("0.3.10", "new bytes");
  out.str("");
  ASSERT_TRUE(run_update_subcommand(*shelf, false, out));
  EXPECT_EQ(out.str(), "установлена 0.3.5\nна полке 0.3.10 (9 байт): Исправления\n");
  EXPECT_FALSE(fs::exists(shelf->shelf));

  out.str("");
  ASSERT_TRUE(run_update_subcommand(*shelf, true, out));
  const fs::path installer = shelf->shelf / "Velmora-Set-0.3.10-setup.exe";
  EXPECT_EQ(out.str(), "установлена 0.3.5\nна полке 0.3.10 (9 байт): Исправления\nскачано и сверено: " +
                           installer.string() + "\n");
  EXPECT_EQ(read_file(installer), "new bytes");
}

TEST_F(UpdateShelfTest, UpdateCommandFailureIsExitCodeOne) {
  std::ostringstream out, err;
  const int code = update::run_update_command(data.path(), server.url("/empty/"), false, out, err);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out.str(), std::string("установлена ") + VELMORA_VERSION + "\n");
  EXPECT_EQ(err.str(), "ошибка: на полке пока нет выпусков Velmora Сеть\n");
  EXPECT_EQ(server.requests().at(0).target, "/empty/manifest.json");
}

}  // namespace
}  // namespace velmora
