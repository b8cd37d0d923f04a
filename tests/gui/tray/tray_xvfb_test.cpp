// The real dravik-gui tray on an X server of its own (Xvfb) with a real
// notification area (trayer), polling a scripted control server on
// loopback. The tray runs with its test hook on, which reports its tooltip,
// menus and balloons on standard output and lets standard input pick menu
// entries through the real popup menu. Clicks on the icon are real pointer
// input (xdotool through the X test extension).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_listener.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ------------------------------------------------------------ processes

struct Child {
  pid_t pid = -1;
  int in = -1;   // its standard input, when piped
  int out = -1;  // its standard output and error, when piped
};

// Starts `argv` with the environment changed by `env` (an empty value
// removes the variable). `extra_fd`, when not -1, becomes the child's fd 3.
Child spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, bool pipes,
            int extra_fd = -1) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (!env.count(kv.substr(0, kv.find('=')))) envs.push_back(kv);
  }
  for (const auto& [k, v] : env)
    if (!v.empty()) envs.push_back(k + "=" + v);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (pipes) {
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  } else {
    posix_spawn_file_actions_adddup2(&fa, devnull, 0);
    posix_spawn_file_actions_adddup2(&fa, devnull, 1);
    posix_spawn_file_actions_adddup2(&fa, devnull, 2);
  }
  if (extra_fd >= 0) posix_spawn_file_actions_adddup2(&fa, extra_fd, 3);
  Child c;
  const int rc = posix_spawn(&c.pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(devnull);
  EXPECT_EQ(rc, 0) << argv[0];
  if (pipes) {
    ::close(in[0]);
    ::close(out[1]);
    c.in = in[1];
    c.out = out[0];
  }
  return c;
}

// The exit status once the child has ended within `limit`, else nothing.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (r < 0 || Clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(50ms);
  }
}

void stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (!wait_exit(pid, 5s)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  pid = -1;
}

// Collects a child's output lines.
class Lines {
 public:
  explicit Lines(int fd) : fd_(fd), thread_([this] { run(); }) {}
  // Stops reading even while a process started by the tray still holds the
  // pipe open.
  ~Lines() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  // Waits for a line (after those already matched by earlier waits) that
  // `pred` accepts.
  std::optional<std::string> wait(const std::function<bool(const std::string&)>& pred,
                                  std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    const auto end = Clock::now() + limit;
    for (;;) {
      for (; next_ < lines_.size(); ++next_)
        if (pred(lines_[next_])) return lines_[next_++];
      if (done_ || cv_.wait_until(lock, end) == std::cv_status::timeout) {
        for (; next_ < lines_.size(); ++next_)
          if (pred(lines_[next_])) return lines_[next_++];
        return std::nullopt;
      }
    }
  }
  std::optional<std::string> wait_for(const std::string& line, std::chrono::milliseconds limit) {
    return wait([&](const std::string& l) { return l == line; }, limit);
  }
  std::string all() {
    std::lock_guard lock(mu_);
    std::string s;
    for (const auto& l : lines_) s += l + "\n";
    return s;
  }

 private:
  void run() {
    std::string buf;
    char chunk[4096];
    for (;;) {
      pollfd pfd{fd_, POLLIN, 0};
      const int ready = ::poll(&pfd, 1, 100);
      if (stop_) break;
      if (ready <= 0) continue;
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::lock_guard lock(mu_);
        lines_.push_back(buf.substr(0, nl));
        buf.erase(0, nl + 1);
        cv_.notify_all();
      }
    }
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }

  int fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::size_t next_ = 0;
  bool done_ = false;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

// --------------------------------------------------------- control server

// Answers every connection on loopback with the reply of the moment and
// keeps the request lines it read.
class ScriptedServer {
 public:
  ScriptedServer() {
    std::uint16_t port = 0;
    fd_ = velmora::test::loopback_tcp_socket(port, 16, "scripted server");
    port_ = port;
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  void set_reply(std::string r) {
    std::lock_guard lock(mu_);
    reply_ = std::move(r) + "\n";
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void run() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string line;
      char ch;
      while (::read(c, &ch, 1) == 1 && ch != '\n') line += ch;
      std::string reply;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(line);
        reply = reply_;
      }
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::string reply_ = "{\"ok\":false,\"error\":\"x\"}\n";
  std::vector<std::string> requests_;
  std::thread thread_;
};

std::string brief_reply(const std::string& addr, const std::string& peers_json) {
  return R"({"ok":true,"brief":{"version":"0.3.5","addr":")" + addr + R"(","adapter_up":true,"peers":[)" +
         peers_json + "]}}";
}

// ------------------------------------------------------------- fixture

class TrayUnderXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* gui = std::getenv("DRAVIK_GUI");
    ASSERT_TRUE(gui) << "DRAVIK_GUI names the dravik-gui program";
    gui_ = gui;

    // Xvfb picks a free display itself and writes its number to fd 3. It
    // must not reset when its last client leaves: the window-tree polls come
    // and go, and a client connecting during a reset is refused.
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    xvfb_ = spawn({"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "640x480x24", "-nolisten", "tcp", "-noreset"},
                  {}, false, p[1])
                .pid;
    ::close(p[1]);
    std::string num;
    char ch;
    while (::read(p[0], &ch, 1) == 1 && ch != '\n') num += ch;
    ::close(p[0]);
    ASSERT_FALSE(num.empty()) << "Xvfb did not report its display";
    display_ = ":" + num;

    char tmpl[] = "/tmp/tray-xvfb-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    runtime_ = tmpl;  // 0700, as a runtime folder is

    ASSERT_TRUE(start_trayer()) << "trayer did not start: " << trayer_state();
  }

  // Starts trayer and waits for its panel; a trayer that ends before its
  // panel shows (its first connection to the display refused) is started
  // again.
  bool start_trayer() {
    const auto end = Clock::now() + 20s;
    for (;;) {
      trayer_out_.reset();
      Child t = spawn({"/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype", "request"},
                      {{"DISPLAY", display_}}, true);
      ::close(t.in);
      trayer_ = t.pid;
      trayer_out_ = std::make_unique<Lines>(t.out);
      while (Clock::now() < end) {
        if (window_tree().find("(\"panel\" \"trayer\")") != std::string::npos) return true;
        if ((trayer_exit_ = wait_exit(trayer_, 0ms))) {
          trayer_ = -1;
          break;
        }
        std::this_thread::sleep_for(200ms);
      }
      if (Clock::now() >= end) return false;
    }
  }
  // What to show when trayer did not come up.
  std::string trayer_state() {
    std::string s = "display " + display_ + "; trayer ";
    if (trayer_ > 0 && (trayer_exit_ = wait_exit(trayer_, 0ms))) trayer_ = -1;
    s += trayer_ > 0 ? "runs" : "ended with " + std::to_string(trayer_exit_.value_or(-1));
    return s + "; its output:\n" + (trayer_out_ ? trayer_out_->all() : "") + "windows:\n" + window_tree();
  }

  void TearDown() override {
    stop(trayer_);
    stop(xvfb_);
    std::error_code ec;
    if (!runtime_.empty()) std::filesystem::remove_all(runtime_, ec);
  }

  std::map<std::string, std::string> tray_env() const {
    return {{"DISPLAY", display_},
            {"XDG_RUNTIME_DIR", runtime_.string()},
            {"DRAVIK_GUI_TEST_HOOK", "1"},
            {"QT_QPA_PLATFORM", "xcb"},
            {"WAYLAND_DISPLAY", ""},
            {"DBUS_SESSION_BUS_ADDRESS", ""}};
  }

  std::string window_tree() const {
    const std::string cmd = "DISPLAY=" + display_ + " /usr/bin/xwininfo -root -tree 2>/dev/null";
    std::string out;
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
      ::pclose(f);
    }
    return out;
  }

  bool wait_x(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds limit) const {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (pred(window_tree())) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  // A window of dravik-gui inside trayer's panel: the icon has docked.
  static bool icon_docked(const std::string& tree) {
    const std::size_t panel = tree.find("(\"panel\" \"trayer\")");
    if (panel == std::string::npos) return false;
    const std::size_t line_start = tree.rfind('\n', panel) + 1;
    const std::size_t indent = tree.find_first_not_of(' ', line_start) - line_start;
    std::size_t pos = tree.find('\n', panel);
    while (pos != std::string::npos && pos + 1 < tree.size()) {
      const std::size_t start = pos + 1;
      const std::size_t end = tree.find('\n', start);
      const std::string line = tree.substr(start, end == std::string::npos ? std::string::npos : end - start);
      const std::size_t ind = line.find_first_not_of(' ');
      if (ind == std::string::npos || ind <= indent) {
        if (ind != std::string::npos) break;  // out of the panel's subtree
      } else if (line.find("(\"dravik-gui\" \"dravik-gui\")") != std::string::npos) {
        return true;
      }
      pos = end;
    }
    return false;
  }

  // The centre of dravik-gui's icon inside trayer's panel, in root
  // coordinates, from xwininfo's "WxH+x+y  +X+Y" columns.
  std::optional<std::pair<int, int>> icon_centre() const {
    const std::string tree = window_tree();
    if (!icon_docked(tree)) return std::nullopt;
    const std::size_t at = tree.find("(\"dravik-gui\" \"dravik-gui\")", tree.find("(\"panel\" \"trayer\")"));
    if (at == std::string::npos) return std::nullopt;
    const std::string line = tree.substr(at, tree.find('\n', at) - at);
    int w = 0, h = 0, x = 0, y = 0, ax = 0, ay = 0;
    const std::size_t geo = line.find(')') + 1;
    if (std::sscanf(line.c_str() + geo, " %dx%d+%d+%d +%d+%d", &w, &h, &x, &y, &ax, &ay) != 6) return std::nullopt;
    return std::make_pair(ax + w / 2, ay + h / 2);
  }

  // Real pointer and key input through the X server's test extension.
  void xdotool(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"/usr/bin/xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    Child c = spawn(argv, {{"DISPLAY", display_}}, false);
    EXPECT_EQ(wait_exit(c.pid, 10s), 0);
  }

  std::string gui_;
  pid_t xvfb_ = -1;
  pid_t trayer_ = -1;
  std::unique_ptr<Lines> trayer_out_;
  std::optional<int> trayer_exit_;
  std::string display_;
  std::filesystem::path runtime_;
};

TEST_F(TrayUnderXvfb, DocksFollowsTheServiceOpensTheWindowAndLeaves) {
  ScriptedServer server;
  server.set_reply(brief_reply("100.64.0.1", ""));
  const std::string data = "/tmp/Мои \"данные\" tray";  // never touched by the tray

  Child tray = spawn({gui_, "--tray", "--api", server.address(), "--data", data}, tray_env(), true);
  Lines out(tray.out);
  auto cleanup = [&] {
    if (tray.in >= 0) ::close(tray.in);
    tray.in = -1;
    stop(tray.pid);
  };

  // The icon docks in the panel with the service's state as its tooltip.
  EXPECT_TRUE(wait_x(icon_docked, 20s)) << window_tree();
  EXPECT_TRUE(out.wait_for("icon: colour Velmora Сеть 100.64.0.1 — участников нет", 15s)) << out.all();

  // The tooltip follows the service (a 3 s poll and a 2 s refresh apart).
  server.set_reply("{\"ok\":false,\"error\":\"нет\"}");
  EXPECT_TRUE(out.wait_for("icon: grey Velmora Сеть — служба не отвечает", 10s)) << out.all();
  server.set_reply(brief_reply("100.64.0.1", R"({"name":"R&D","addr":"100.64.0.7","path":"relay"},)"
                                             R"({"name":"","addr":"100.64.0.8","path":""})"));
  EXPECT_TRUE(out.wait_for("icon: colour Velmora Сеть 100.64.0.1 — на связи 1 из 2", 10s)) << out.all();

  // A restarted notification area gets the icon back.
  stop(trayer_);
  EXPECT_TRUE(wait_x([](const std::string& tree) { return !icon_docked(tree); }, 10s));
  ASSERT_TRUE(start_trayer()) << trayer_state();
  EXPECT_TRUE(wait_x(icon_docked, 20s)) << window_tree();

  // Every poll is a brief with the empty token.
  for (const auto& r : server.requests()) EXPECT_EQ(r, R"({"token":"","cmd":"brief"})");

  // A second tray of the same user ends at once, with 0 and without an icon.
  {
    Child second = spawn({gui_, "--tray", "--api", server.address()}, tray_env(), true);
    Lines second_out(second.out);
    ::close(second.in);
    EXPECT_EQ(wait_exit(second.pid, 30s), 0);
    EXPECT_EQ(second_out.all().find("icon:"), std::string::npos) << second_out.all();
  }

  // Copying a participant's address through the real menu and clipboard.
  const std::string choose_copy = "choose 200\n";
  ASSERT_EQ(::write(tray.in, choose_copy.data(), choose_copy.size()), static_cast<ssize_t>(choose_copy.size()));
  EXPECT_TRUE(out.wait_for("menu: 200 R&D · 100.64.0.7 · через сервер", 10s)) << out.all();
  EXPECT_TRUE(out.wait_for("balloon: Velmora Сеть | Скопирован IP-адрес: 100.64.0.7", 10s)) << out.all();

  // "Открыть Velmora Сеть" starts this program with the tray's own options.
  const std::string choose_open = "choose 1\n";
  ASSERT_EQ(::write(tray.in, choose_open.data(), choose_open.size()), static_cast<ssize_t>(choose_open.size()));
  EXPECT_TRUE(out.wait_for("argv: [--data] [" + data + "] [--api] [" + server.address() + "]", 20s)) << out.all();

  // "Убрать значок …" removes the icon and ends the tray with 0.
  const std::string choose_remove = "choose 2\n";
  ASSERT_EQ(::write(tray.in, choose_remove.data(), choose_remove.size()),
            static_cast<ssize_t>(choose_remove.size()));
  EXPECT_EQ(wait_exit(tray.pid, 30s), 0) << out.all();
  tray.pid = -1;
  EXPECT_FALSE(std::filesystem::exists(data));
  cleanup();
}

TEST_F(TrayUnderXvfb, ADoubleClickOnTheIconOpensTheWindowASingleClickTheMenu) {
  ScriptedServer server;
  server.set_reply(brief_reply("100.64.0.1", ""));
  Child tray = spawn({gui_, "--tray", "--api", server.address()}, tray_env(), true);
  Lines out(tray.out);
  ASSERT_TRUE(wait_x(icon_docked, 20s)) << window_tree();
  ASSERT_TRUE(out.wait_for("icon: colour Velmora Сеть 100.64.0.1 — участников нет", 15s)) << out.all();
  const auto centre = icon_centre();
  ASSERT_TRUE(centre) << window_tree();
  const std::string x = std::to_string(centre->first), y = std::to_string(centre->second);

  // One click: the menu, once the double-click interval has passed; Escape
  // closes it.
  xdotool({"mousemove", "--sync", x, y});
  xdotool({"click", "1"});
  EXPECT_TRUE(out.wait_for("menu: 1 Открыть Velmora Сеть", 10s)) << out.all();
  xdotool({"key", "Escape"});
  std::this_thread::sleep_for(1s);

  // Two clicks well inside the interval: the window starts with the tray's
  // options and no menu opens. (The window then covers the small screen.)
  const std::size_t menus = out.all().find("menu: end");
  xdotool({"click", "--repeat", "2", "--delay", "80", "1"});
  EXPECT_TRUE(out.wait_for("argv: [--api] [" + server.address() + "]", 20s)) << out.all();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(out.all().find("menu: end", menus + 1), std::string::npos) << out.all();

  ::close(tray.in);
  stop(tray.pid);
}

}  // namespace
