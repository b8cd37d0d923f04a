#include "guiapp_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QMetaObject>
#include <QQuickWindow>
#include <QThread>
#include <fstream>

#include "vnet/core/config.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/eventually.h"

namespace velmora::gui::testing {

namespace fs = std::filesystem;

// ---- ControlScript ----

ControlScript::ControlScript() {
  std::uint16_t port = 0;
  listen_fd_ = velmora::test::loopback_tcp_socket(port, 16, "control script");
  address_ = "127.0.0.1:" + std::to_string(port);
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("control script: pipe");
  thread_ = std::thread([this] { serve(); });
}

ControlScript::~ControlScript() {
  (void)!::write(stop_pipe_[1], "x", 1);
  thread_.join();
  std::vector<std::thread> handlers;
  {
    std::lock_guard lock(mutex_);
    handlers.swap(handlers_);
  }
  for (auto& t : handlers) t.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

void ControlScript::on(const std::string& cmd, std::string reply, std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  script_[cmd] = {std::move(reply), delay};
}

void ControlScript::on(const std::string& cmd, const core::api::Response& reply, std::chrono::milliseconds delay) {
  on(cmd, core::api::write_response_json(reply), delay);
}

std::vector<std::string> ControlScript::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> ControlScript::requests_of(const std::string& cmd) const {
  std::vector<std::string> out;
  for (const auto& r : requests()) {
    auto req = core::api::parse_control_request(r);
    if (req && core::api::cmd_name(req->cmd) == cmd) out.push_back(r);
  }
  return out;
}

void ControlScript::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void ControlScript::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    handlers_.emplace_back([this, fd] { handle(fd); });
  }
}

void ControlScript::handle(int fd) {
  std::string line;
  char c;
  while (line.size() < 65536 && ::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  std::string reply = R"({"ok":false,"error":"нет сценария"})";
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(line);
    if (auto req = core::api::parse_control_request(line)) {
      auto it = script_.find(std::string(core::api::cmd_name(req->cmd)));
      if (it != script_.end()) std::tie(reply, delay) = it->second;
    }
  }
  // Waits for the delay, but gives up at once when the script ends.
  pollfd p{stop_pipe_[0], POLLIN, 0};
  if (delay.count() > 0 && ::poll(&p, 1, static_cast<int>(delay.count())) != 0) {
    ::close(fd);
    return;
  }
  reply += "\n";
  (void)!::write(fd, reply.data(), reply.size());
  ::close(fd);
}

// ---- helpers ----

core::api::Response status_reply(const core::api::Status& s) {
  core::api::Response r;
  r.ok = true;
  r.status = s;
  return r;
}

core::api::Response ok_reply() {
  core::api::Response r;
  r.ok = true;
  return r;
}

core::api::Response error_reply(const std::string& error) {
  core::api::Response r;
  r.error = error;
  return r;
}

core::api::PeerStatus peer(const std::string& id, const std::string& name, const std::string& addr,
                           const std::string& path) {
  core::api::PeerStatus p;
  p.id = id;
  p.name = name;
  p.addr = addr;
  p.path = path;
  return p;
}

std::string key_of(char digit) { return std::string(64, digit); }

// ---- GuiAppTest ----

void GuiAppTest::SetUp() {
  // The program runs the window under a widget application (the tray's
  // kind); so do the tests.
  if (!QCoreApplication::instance()) {
    static int argc = 1;
    static char arg0[] = "guiapp_test";
    static char* argv[] = {arg0, nullptr};
    new QApplication(argc, argv);
  }
  options.api_address = server.address();
  options.data_dir = data.path().string();
  write_token();
}

void GuiAppTest::TearDown() {
  session.reset();
  process_events();
}

void GuiAppTest::open() {
  auto made = open_window(options, services, clipboard);
  ASSERT_TRUE(made.ok()) << made.message();
  session = std::move(made.value());
}

void GuiAppTest::write_token() {
  std::ofstream(core::token_file_path(data.path()), std::ios::binary | std::ios::trunc) << kToken << "\n";
}

void GuiAppTest::remove_token() { fs::remove(core::token_file_path(data.path())); }

void GuiAppTest::raise(const char* signal) {
  ASSERT_TRUE(QMetaObject::invokeMethod(win().quick_window(), signal)) << signal;
}

void GuiAppTest::raise(const char* signal, const std::string& a) {
  ASSERT_TRUE(QMetaObject::invokeMethod(win().quick_window(), signal, Q_ARG(QString, QString::fromStdString(a))))
      << signal;
}

void GuiAppTest::raise(const char* signal, const std::string& a, const std::string& b) {
  ASSERT_TRUE(QMetaObject::invokeMethod(win().quick_window(), signal, Q_ARG(QString, QString::fromStdString(a)),
                                        Q_ARG(QString, QString::fromStdString(b))))
      << signal;
}

bool GuiAppTest::wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  // The window's events are processed between checks, so the condition can
  // come from the event loop itself.
  return test::eventually(
      [&] {
        if (done()) return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return false;
      },
      timeout);
}

void GuiAppTest::process_events() {
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

}  // namespace velmora::gui::testing
