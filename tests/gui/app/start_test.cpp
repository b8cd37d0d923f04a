// dravik-gui as a program: the elevated re-launch of a non-root start
// (through a recording stand-in for the elevation helper), the tray road
// without any prompt, and how the window and the tray end when they cannot start.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "gui/app_start.h"
#include "guiapp_fixture.h"

namespace velmora::gui::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;

fs::path gui_path() {
  const char* build = std::getenv("VELMORA_BUILD_DIR");
  return fs::path(build != nullptr ? build : ".") / "gui" / "dravik-gui";
}

struct ProgramRun {
  int code = -1;
  std::string out, err;
};

// Runs the program with exactly `env`, as `uid` unless root.
ProgramRun run(const std::vector<std::string>& args, const std::vector<std::string>& env, uid_t uid) {
  std::vector<std::string> argv_s = {gui_path().string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = env;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(120);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(121);
  }
  ::close(out[1]);
  ::close(err[1]);
  ProgramRun r;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (open_fds > 0 && std::chrono::steady_clock::now() < end) {
    if (::poll(fds, 2, 1000) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

std::vector<std::string> base_env() {
  std::vector<std::string> env = {"HOME=/nonexistent"};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  return env;
}

// A stand-in for "pkexec" that records its arguments, NUL-separated.
class FakeElevationHelper {
 public:
  FakeElevationHelper() {
    fs::permissions(dir_.path(), fs::perms::all);
    const fs::path script = dir_.path() / "pkexec";
    std::ofstream(script) << "#!/bin/sh\n"
                             "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$VELMORA_TEST_RECORD.part\"\n"
                             "mv \"$VELMORA_TEST_RECORD.part\" \"$VELMORA_TEST_RECORD\"\n";
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  }
  std::vector<std::string> env() const {
    auto e = base_env();
    e.push_back("PATH=" + dir_.path().string() + ":/usr/bin:/bin");
    e.push_back("VELMORA_TEST_RECORD=" + record().string());
    return e;
  }
  fs::path record() const { return dir_.path() / "record"; }
  std::optional<std::vector<std::string>> wait_record(std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!fs::exists(record())) {
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
    std::ifstream in(record(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    std::vector<std::string> args;
    std::string all = s.str(), cur;
    for (char c : all) {
      if (c == '\0') {
        args.push_back(cur);
        cur.clear();
      } else {
        cur.push_back(c);
      }
    }
    return args;
  }

 private:
  TempFolder dir_;
};

TEST(GuiStart, NonRootStartHandsItsArgumentsToTheElevationHelperAndExitsZero) {
  FakeElevationHelper helper;
  auto env = helper.env();
  env.push_back("DISPLAY=:77");
  env.push_back("XAUTHORITY=/tmp/auth file");
  const std::vector<std::string> args = {"--data", "/tmp/папка с пробелом", "--api", "127.0.0.1:1", "bare word",
                                         "--help"};
  const ProgramRun r = run(args, env, kNobody);
  EXPECT_EQ(r.code, 0) << r.err;
  auto recorded = helper.wait_record(10s);
  ASSERT_TRUE(recorded.has_value()) << r.err;
  std::vector<std::string> want = {"/usr/bin/env", "DISPLAY=:77", "XAUTHORITY=/tmp/auth file",
                                   fs::canonical(gui_path()).string()};
  want.insert(want.end(), args.begin(), args.end());
  EXPECT_EQ(*recorded, want);
}

TEST(GuiStart, NonRootStartWithoutAUsableElevationHelperSaysSoAndFails) {
  // No helper in the search path at all, or one that may not be run: the
  // prompt cannot be shown, so the start is a failure with a message, shown
  // in a message box on the (offscreen) display and on the error stream.
  TempFolder dir;
  fs::permissions(dir.path(), fs::perms::all);
  const fs::path empty = dir.path() / "empty", unusable = dir.path() / "unusable";
  fs::create_directories(empty);
  fs::create_directories(unusable);
  fs::permissions(empty, fs::perms::all);
  fs::permissions(unusable, fs::perms::all);
  std::ofstream(unusable / "pkexec") << "#!/bin/sh\nexit 0\n";
  fs::permissions(unusable / "pkexec", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const std::string text = kNoElevationText;
  for (const fs::path& path : {empty, unusable}) {
    SCOPED_TRACE(path.string());
    auto env = base_env();
    env.push_back("PATH=" + path.string());
    env.push_back("QT_QPA_PLATFORM=offscreen");
    env.push_back("DRAVIK_GUI_TEST_HOOK=1");
    const ProgramRun r = run({"--data", "/nonexistent"}, env, kNobody);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.out.find("message: " + text + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("Error: " + text + "\n"), std::string::npos) << r.err;
  }
  // Without any display the error stream alone carries it.
  auto env = base_env();
  env.push_back("PATH=" + empty.string());
  const ProgramRun r = run({}, env, kNobody);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: " + text + "\n");
}

TEST(GuiStart, TrayRoadNeedsNoElevation) {
  FakeElevationHelper helper;
  const ProgramRun r = run({"--tray"}, helper.env(), kNobody);
  EXPECT_EQ(r.code, 0) << r.err;
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(helper.record()));
}

TEST(GuiStart, TrayWithoutAReachableDisplayEndsQuietly) {
  // A runtime folder of its own keeps the single-instance lock free, so the
  // tray gets as far as the display, which nobody serves.
  TempFolder runtime;
  auto env = base_env();
  env.push_back("DISPLAY=:987");
  env.push_back("QT_QPA_PLATFORM=xcb");
  env.push_back("XDG_RUNTIME_DIR=" + runtime.path().string());
  const ProgramRun r = run({"--tray", "--api", "127.0.0.1:1"}, env, 0);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST(GuiStart, WindowThatCannotStartEndsWithOne) {
  // Root, so the window road: no display of any kind, or one that nobody
  // serves.
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, std::vector<std::string>{"DISPLAY=:987", "QT_QPA_PLATFORM=xcb"}}) {
    auto env = base_env();
    env.insert(env.end(), extra.begin(), extra.end());
    const ProgramRun r = run({"--data", "/nonexistent"}, env, 0);
    EXPECT_EQ(r.code, 1) << r.err;
    // Qt may warn first; the program's own line is the last one.
    const std::string last = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
    EXPECT_TRUE(last.starts_with("Error: интерфейс: ")) << r.err;
    EXPECT_TRUE(last.ends_with("\n")) << r.err;
  }
}

TEST(GuiStart, ElevationCommandIsAnArgumentVector) {
  ::setenv("DISPLAY", ":5", 1);
  ::unsetenv("XAUTHORITY");
  ::setenv("WAYLAND_DISPLAY", "", 1);
  const auto cmd = elevation_command("/opt/dravik gui/dravik-gui", {"--data", "C:\\a \"b\""});
  EXPECT_EQ(cmd, (std::vector<std::string>{"pkexec", "/usr/bin/env", "DISPLAY=:5", "/opt/dravik gui/dravik-gui",
                                           "--data", "C:\\a \"b\""}));
}

}  // namespace
}  // namespace velmora::gui::testing
